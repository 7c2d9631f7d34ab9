#include "platform/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace xel::platform {

enum class HiveKind { Machine, User };

// An open key: the hive it lives in and its path, both as given (for
// display) and folded (for comparison).
struct HKEY__ {
  HiveKind hive;
  std::string path;   // "SOFTWARE\Korvane\XEL Access Client"
  std::string lpath;  // ASCII-lower-cased path, the lookup key
};

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(lpath TEXT PRIMARY KEY, path TEXT NOT NULL,"
    " parent TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, lpath);"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, lpath TEXT NOT NULL,"
    " lname TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(lpath, lname));";

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ParentOf(const std::string& lpath) {
  auto pos = lpath.rfind('\\');
  return pos == std::string::npos ? std::string() : lpath.substr(0, pos);
}

DWORD MapSqlite(int rc);

// This process's ID, kept current across fork by an at-fork handler: a
// connection is checked against it on every use, which would otherwise
// cost a system call per registry call.
std::atomic<pid_t> g_processId{0};

void RememberProcessId() { g_processId.store(::getpid(), std::memory_order_relaxed); }

pid_t ProcessId() {
  static std::once_flag once;
  std::call_once(once, [] {
    RememberProcessId();
    ::pthread_atfork(nullptr, nullptr, RememberProcessId);
  });
  return g_processId.load(std::memory_order_relaxed);
}

// One SQLite connection per process and hive, reopened when the hive's
// location changes (tests point the roots elsewhere) or after a fork.
class Hive {
 public:
  explicit Hive(HiveKind kind) : kind_(kind) {}
  ~Hive() { Close(); }

  std::mutex& Mutex() { return mutex_; }

  // Makes sure the connection matches the current location. Returns false
  // with the error when the hive cannot be used: ERROR_FILE_NOT_FOUND for a
  // hive that does not exist yet (for a read: every key is then absent),
  // ERROR_ACCESS_DENIED or ERROR_BADDB for one that exists but cannot be
  // opened (an error, never an empty hive).
  bool Ready(bool forWrite, DWORD* error) {
    std::string path = kind_ == HiveKind::Machine ? MachineHivePath() : UserHivePath();
    const pid_t pid = ProcessId();
    if (db_ && (path != path_ || pid_ != pid)) {
      if (pid_ != pid) {
        // A connection must not be used or closed across fork: abandon it.
        db_ = nullptr;
        statements_.clear();
        CloseCounter();
      } else {
        Close();
      }
    }
    if (db_ && !SameFile(path)) {
      // Another process replaced or removed the hive file: the connection
      // still reads the file it opened, which no one else sees any more.
      Close();
    }
    if (db_ && (!forWrite || !readOnly_)) {
      SetWait(forWrite);
      return true;
    }
    if (db_ && forWrite && readOnly_) Close();
    path_ = path;
    pid_ = pid;
    readOnly_ = false;
    const bool machine = kind_ == HiveKind::Machine;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && !forWrite) {
      *error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    if (!exists) {
      // The user's hive and its folder are private; the machine's are
      // readable by every user and written by the administrator. SQLite
      // gives its side files the mode of the database file.
      const std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (machine) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
      } else if (CreatePrivateDirectories(folder) != ERROR_SUCCESS) {
        *error = ERROR_ACCESS_DENIED;
        return false;
      }
      const mode_t mode = machine ? 0644 : 0600;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        ::fchmod(fd, mode);
        ::close(fd);
      } else if (errno != EEXIST) {
        *error = ERROR_ACCESS_DENIED;
        return false;
      }
    } else if (!machine && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      // A hive made before it was kept private.
      ::chmod(path.c_str(), 0600);
      for (const char* side : {"-wal", "-shm", "-journal"}) ::chmod((path + side).c_str(), 0600);
    }
    // The file the connection is about to open, taken before the open: a
    // file put in its place in between reads as another file at the next
    // use, and the connection is made again then.
    struct stat opened {};
    if (::stat(path.c_str(), &opened) != 0) {
      *error = forWrite ? ERROR_CANTWRITE : ERROR_FILE_NOT_FOUND;
      return false;
    }
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    // A new connection may see another file than the last one did.
    ++epoch_;
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      if (db_) sqlite3_close(db_);
      db_ = nullptr;
      if (forWrite) {
        *error = ERROR_ACCESS_DENIED;
        return Unreadable(*error);
      }
      rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
      if (rc != SQLITE_OK) {
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        *error = ERROR_ACCESS_DENIED;
        return Unreadable(*error);
      }
      readOnly_ = true;
    }
    // SQLite opens a file it may not write read-only without saying so.
    if (!readOnly_ && sqlite3_db_readonly(db_, "main") == 1) readOnly_ = true;
    if (readOnly_ && forWrite) {
      Close();
      *error = ERROR_ACCESS_DENIED;
      return false;
    }
    SetWait(forWrite);
    if (!readOnly_) {
      // The user's hive is written by that user's processes only: WAL lets
      // them read while another writes. The machine hive keeps a rollback
      // journal: its readers are other accounts that cannot create WAL side
      // files in its folder, and a rollback-journal database needs nothing
      // but read access to the file.
      const char* mode = machine ? "PRAGMA journal_mode=DELETE;" : "PRAGMA journal_mode=WAL;";
      sqlite3_exec(db_, mode, nullptr, nullptr, nullptr);
      sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
      if (int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
          rc != SQLITE_OK) {
        *error = MapSqlite(rc);
        Close();
        return Unreadable(*error);
      }
      int schemaRc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
      sqlite3_exec(db_, schemaRc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
      if (schemaRc != SQLITE_OK) {
        *error = schemaRc == SQLITE_READONLY ? ERROR_ACCESS_DENIED : ERROR_BADDB;
        Close();
        return Unreadable(*error);
      }
    } else if (int rc = sqlite3_exec(db_, "SELECT 1 FROM keys LIMIT 1", nullptr, nullptr, nullptr);
               rc != SQLITE_OK) {
      // Opened, but its content cannot be read: not a hive or a damaged
      // file (ERROR_BADDB), a WAL hive whose side files this account may
      // not create (ERROR_ACCESS_DENIED).
      *error = MapSqlite(rc);
      Close();
      return Unreadable(*error);
    }
    // The machine hive keeps a rollback journal: its change counter can be
    // read from the file without a transaction.
    if (machine) {
      counterFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat counted {};
      if (counterFd_ >= 0 && (::fstat(counterFd_, &counted) != 0 || counted.st_dev != device_ ||
                              counted.st_ino != inode_)) {
        CloseCounter();
      }
    }
    return true;
  }

  // Whether `path` still names the file the connection opened.
  bool SameFile(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  // The change counter of a hive in rollback-journal mode, read from the
  // file's header. Each commit writes it with the first page, before any
  // other page, so an unchanged counter means no commit has touched the file
  // since it was last read. False for a file in WAL mode (whose commits
  // leave the counter alone) or when it cannot be read.
  bool ChangeCounter(std::uint32_t* counter) const {
    if (counterFd_ < 0) return false;
    unsigned char header[10];  // offsets 18-27
    if (::pread(counterFd_, header, sizeof header, 18) != static_cast<ssize_t>(sizeof header)) {
      return false;
    }
    if (header[0] != 1 || header[1] != 1) return false;
    *counter = static_cast<std::uint32_t>(header[6]) << 24 |
               static_cast<std::uint32_t>(header[7]) << 16 |
               static_cast<std::uint32_t>(header[8]) << 8 | header[9];
    return true;
  }

  bool ReadOnly() const { return readOnly_; }
  sqlite3* Db() { return db_; }

  // Counts the connections made and the writes of this process: the
  // database's own version moves only for other connections' commits.
  std::uint64_t Epoch() const { return epoch_; }
  void Wrote() { ++epoch_; }

  // A cached prepared statement, reset and cleared for reuse.
  sqlite3_stmt* Statement(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    statements_.emplace(sql, stmt);
    return stmt;
  }

 private:
  // A read waits briefly behind a writer (a commit takes milliseconds); a
  // write waits longer for its turn.
  void SetWait(bool forWrite) { sqlite3_busy_timeout(db_, forWrite ? 30000 : 5000); }

  // Reports, once per process and hive, that the hive exists but cannot be
  // used; returns false for the caller.
  bool Unreadable(DWORD error) {
    if (!reported_) {
      reported_ = true;
      std::u16string text = u"The registry hive " + FromPath(path_) + u" cannot be opened (error " +
                            Widen(std::to_string(error)) + u").";
      if (HANDLE source = RegisterEventSourceW(nullptr, u"XELAccess")) {
        const char16_t* strings[] = {text.c_str()};
        ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0001002u, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(source);
      }
    }
    return false;
  }

  void Close() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    // Only after the connection: closing a descriptor of the file drops
    // every lock this process holds on it.
    CloseCounter();
  }

  void CloseCounter() {
    if (counterFd_ >= 0) ::close(counterFd_);
    counterFd_ = -1;
  }

  HiveKind kind_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string path_;
  pid_t pid_ = 0;
  bool readOnly_ = false;
  bool reported_ = false;
  std::uint64_t epoch_ = 0;
  int counterFd_ = -1;
  dev_t device_ = 0;  // the file the connection opened
  ino_t inode_ = 0;
  std::map<const char*, sqlite3_stmt*> statements_;
};

Hive& GetHive(HiveKind kind) {
  // Never destroyed: handles may be used from static destructors.
  static Hive* machine = new Hive(HiveKind::Machine);
  static Hive* user = new Hive(HiveKind::User);
  return kind == HiveKind::Machine ? *machine : *user;
}

std::mutex& HandleMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<HKEY>& LiveHandles() {
  static std::set<HKEY>* handles = new std::set<HKEY>;
  return *handles;
}

bool IsPredefined(HKEY key) {
  auto v = reinterpret_cast<std::uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000003u;
}

HKEY NewHandle(HiveKind hive, std::string path) {
  HKEY h = new HKEY__{hive, path, FoldCase(path)};
  std::lock_guard lock(HandleMutex());
  LiveHandles().insert(h);
  return h;
}

// Resolves a handle to hive and path. Predefined keys resolve to their roots;
// HKEY_CLASSES_ROOT on its own resolves to the machine's classes key.
bool Resolve(HKEY key, HiveKind* hive, std::string* path) {
  if (key == HKEY_LOCAL_MACHINE) {
    *hive = HiveKind::Machine;
    path->clear();
    return true;
  }
  if (key == HKEY_CURRENT_USER) {
    *hive = HiveKind::User;
    path->clear();
    return true;
  }
  if (key == HKEY_CLASSES_ROOT) {
    *hive = HiveKind::Machine;
    *path = "SOFTWARE\\Classes";
    return true;
  }
  if (IsPredefined(key) || key == nullptr) return false;
  std::lock_guard lock(HandleMutex());
  if (!LiveHandles().count(key)) return false;
  *hive = key->hive;
  *path = key->path;
  return true;
}

// Joins a parent path and a sub-key given by the caller, dropping empty
// components. Fails for a component longer than a key name may be.
bool JoinPath(const std::string& parent, std::u16string_view subKey, std::string* out) {
  std::string sub;
  if (!Utf16ToUtf8(subKey, &sub)) return false;
  std::string result = parent;
  size_t start = 0;
  while (start <= sub.size()) {
    size_t end = sub.find('\\', start);
    if (end == std::string::npos) end = sub.size();
    std::string part = sub.substr(start, end - start);
    if (!part.empty()) {
      std::u16string wide;
      if (!Utf8ToUtf16(part, &wide) || wide.size() > kMaxKeyNameLength) return false;
      if (!result.empty()) result += '\\';
      result += part;
    }
    start = end + 1;
  }
  *out = result;
  return true;
}

DWORD MapSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_CANTWRITE;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_BADDB;
  }
}

// Whether the key exists. A hive that cannot be queried (busy past the
// wait, damaged) is reported through `error` when given, and reads as "no
// key" only for callers that do not ask.
bool KeyExists(Hive& hive, const std::string& lpath, DWORD* error = nullptr) {
  if (lpath.empty()) return true;
  sqlite3_stmt* st = hive.Statement("SELECT 1 FROM keys WHERE lpath=?1");
  if (!st) {
    if (error) *error = MapSqlite(sqlite3_errcode(hive.Db()));
    return false;
  }
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && error) *error = MapSqlite(rc);
  return rc == SQLITE_ROW;
}

// The answer of a read on a hive that Ready refused: a hive that does not
// exist holds no keys; one that exists but cannot be read is an error.
LSTATUS NotReady(DWORD error, LSTATUS absent) {
  return static_cast<LSTATUS>(error == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(absent) : error);
}

// The path as stored (the spelling of its creator), or empty when absent.
std::string StoredPath(Hive& hive, const std::string& lpath, const std::string& fallback) {
  sqlite3_stmt* st = hive.Statement("SELECT path FROM keys WHERE lpath=?1");
  if (!st) return fallback;
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  std::string result = fallback;
  if (sqlite3_step(st) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_reset(st);
  return result;
}

// A write transaction that rolls back unless committed. Its three
// statements are prepared once per connection, like every other statement:
// compiling them on each write cost more than running them.
class WriteTransaction {
 public:
  explicit WriteTransaction(Hive& hive) : hive_(hive) {
    rc_ = Run("BEGIN IMMEDIATE");
    open_ = rc_ == SQLITE_OK;
  }
  ~WriteTransaction() {
    if (open_) Run("ROLLBACK");
  }
  DWORD Begun() const { return open_ ? ERROR_SUCCESS : MapSqlite(rc_); }
  DWORD Commit() {
    hive_.Wrote();
    int rc = Run("COMMIT");
    if (rc == SQLITE_OK) {
      open_ = false;
      return ERROR_SUCCESS;
    }
    return MapSqlite(rc);
  }

 private:
  // SQLITE_OK when the statement ran to its end, else its error.
  int Run(const char* sql) {
    sqlite3_stmt* st = hive_.Statement(sql);
    if (st == nullptr) return sqlite3_exec(hive_.Db(), sql, nullptr, nullptr, nullptr);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  Hive& hive_;
  int rc_;
  bool open_;
};

// A value name as stored; not ok when it is not valid text or longer than
// a value name may be.
std::string ValueName(const char16_t* valueName, bool* ok) {
  std::string name;
  *ok = valueName == nullptr || (WideLength(valueName) <= kMaxValueNameLength &&
                                 Utf16ToUtf8(std::u16string_view(valueName), &name));
  return name;
}

// Inserts every missing component of `path` from the top down, inside the
// caller's write transaction.
DWORD InsertKeyPath(Hive& hive, const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    partial = path.substr(0, end);
    std::string lpartial = FoldCase(partial);
    sqlite3_stmt* st =
        hive.Statement("INSERT OR IGNORE INTO keys(lpath, path, parent) VALUES(?1, ?2, ?3)");
    if (!st) return ERROR_BADDB;
    std::string parent = ParentOf(lpartial);
    sqlite3_bind_text(st, 1, lpartial.data(), static_cast<int>(lpartial.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, partial.data(), static_cast<int>(partial.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, parent.data(), static_cast<int>(parent.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Sets a value under a key that is already resolved, inside the caller's
// write transaction.
DWORD UpsertValue(Hive& hive, const std::string& lpath, const std::string& name, DWORD type,
                  const BYTE* data, DWORD dataSize) {
  const std::string lname = FoldCase(name);
  sqlite3_stmt* st = hive.Statement(
      "INSERT INTO vals(lpath, lname, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT(lpath, lname) DO UPDATE SET type=excluded.type, data=excluded.data");
  if (!st) return ERROR_BADDB;
  static const BYTE kEmpty = 0;
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 4, type);
  sqlite3_bind_blob(st, 5, data ? data : &kEmpty, static_cast<int>(dataSize), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

LSTATUS OpenOrCreate(HKEY key, std::u16string_view subKey, bool create, HKEY* result,
                     DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  HiveKind hiveKind;
  std::string base;
  if (!Resolve(key, &hiveKind, &base)) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!JoinPath(base, subKey, &path)) return ERROR_INVALID_PARAMETER;

  // Classes: the user's classes key comes first when it has the key, and
  // new keys go to the machine when the machine hive can be written.
  if (key == HKEY_CLASSES_ROOT) {
    std::string userPath;
    JoinPath("Software\\Classes", subKey, &userPath);
    Hive& user = GetHive(HiveKind::User);
    std::lock_guard lock(user.Mutex());
    DWORD err = ERROR_SUCCESS;
    if (user.Ready(false, &err) && KeyExists(user, FoldCase(userPath))) {
      *result = NewHandle(HiveKind::User, StoredPath(user, FoldCase(userPath), userPath));
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }
  }

  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  std::string lpath = FoldCase(path);
  if (!create) {
    if (!hive.Ready(false, &err)) return NotReady(err, ERROR_FILE_NOT_FOUND);
    DWORD lookup = ERROR_SUCCESS;
    if (!KeyExists(hive, lpath, &lookup)) {
      return static_cast<LSTATUS>(lookup != ERROR_SUCCESS ? lookup : ERROR_FILE_NOT_FOUND);
    }
    *result = NewHandle(hiveKind, StoredPath(hive, lpath, path));
    return ERROR_SUCCESS;
  }
  if (!hive.Ready(true, &err)) return err;
  WriteTransaction tx(hive);
  if (DWORD e = tx.Begun()) return e;
  // An open key that was deleted meanwhile cannot take sub-keys. The
  // classes root is no open key: its machine key is made with the rest.
  if (key != HKEY_CLASSES_ROOT && !KeyExists(hive, FoldCase(base))) return ERROR_KEY_DELETED;
  bool existed = KeyExists(hive, lpath);
  if (!existed) {
    if (DWORD e = InsertKeyPath(hive, path)) return e;
  }
  std::string stored = StoredPath(hive, lpath, path);
  if (DWORD e = tx.Commit()) return e;
  *result = NewHandle(hiveKind, stored);
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

}  // namespace

std::string MachineHivePath() { return (MachineRoot() / "var/lib/xelaccess/registry.db").string(); }

std::string UserHivePath() { return (UserConfigRoot() / "xelaccess/registry.db").string(); }

bool RegGetHiveMark(HKEY root, RegHiveMark* mark) {
  if (mark == nullptr || (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER)) return false;
  Hive& hive = GetHive(root == HKEY_LOCAL_MACHINE ? HiveKind::Machine : HiveKind::User);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(false, &err)) {
    if (err != ERROR_FILE_NOT_FOUND) return false;
    // No hive yet: every value is absent until one is made, which opens a
    // connection and so moves the epoch.
    *mark = RegHiveMark{hive.Epoch(), -1};
    return true;
  }
  std::uint32_t counter = 0;
  if (hive.ChangeCounter(&counter)) {
    *mark = RegHiveMark{hive.Epoch(), std::int64_t{1} << 32 | counter};
    return true;
  }
  // Begins and ends a read transaction: the version SQLite reports moves
  // whenever another connection committed since the last one.
  sqlite3_stmt* st = hive.Statement("PRAGMA data_version");
  if (!st) return false;
  const int rc = sqlite3_step(st);
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) return false;
  *mark = RegHiveMark{hive.Epoch(), version};
  return true;
}

LSTATUS RegOpenKeyExW(HKEY key, std::u16string_view subKey, DWORD, REGSAM, HKEY* result) {
  return static_cast<LSTATUS>(OpenOrCreate(key, subKey, false, result, nullptr));
}

LSTATUS RegCreateKeyExW(HKEY key, std::u16string_view subKey, DWORD, REGSAM, HKEY* result,
                        DWORD* disposition) {
  return static_cast<LSTATUS>(OpenOrCreate(key, subKey, true, result, disposition));
}

LSTATUS RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  {
    std::lock_guard lock(HandleMutex());
    if (!LiveHandles().erase(key)) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenCurrentUser(REGSAM, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = NewHandle(HiveKind::User, std::string());
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  HiveKind hiveKind;
  std::string path;
  if (!Resolve(key, &hiveKind, &path)) return ERROR_INVALID_HANDLE;
  bool ok;
  std::string lname = FoldCase(ValueName(valueName, &ok));
  if (!ok) return ERROR_FILE_NOT_FOUND;
  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(false, &err)) return NotReady(err, ERROR_FILE_NOT_FOUND);
  std::string lpath = FoldCase(path);
  sqlite3_stmt* st = hive.Statement("SELECT type, data FROM vals WHERE lpath=?1 AND lname=?2");
  if (!st) return static_cast<LSTATUS>(MapSqlite(sqlite3_errcode(hive.Db())));
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
    DWORD lookup = ERROR_SUCCESS;
    if (KeyExists(hive, lpath, &lookup)) return ERROR_FILE_NOT_FOUND;
    return static_cast<LSTATUS>(lookup != ERROR_SUCCESS ? lookup : ERROR_KEY_DELETED);
  }
  DWORD storedType = static_cast<DWORD>(sqlite3_column_int64(st, 0));
  const void* blob = sqlite3_column_blob(st, 1);
  DWORD size = static_cast<DWORD>(sqlite3_column_bytes(st, 1));
  LSTATUS status = ERROR_SUCCESS;
  if (type) *type = storedType;
  if (data != nullptr) {
    if (*dataSize < size) {
      status = ERROR_MORE_DATA;
    } else if (size > 0) {
      std::memcpy(data, blob, size);
    }
  }
  if (dataSize) *dataSize = size;
  sqlite3_reset(st);
  return status;
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  if (key == HKEY_CLASSES_ROOT) return ERROR_ACCESS_DENIED;
  HiveKind hiveKind;
  std::string path;
  if (!Resolve(key, &hiveKind, &path)) return ERROR_INVALID_HANDLE;
  bool ok;
  std::string name = ValueName(valueName, &ok);
  if (!ok) return ERROR_INVALID_PARAMETER;
  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(true, &err)) return static_cast<LSTATUS>(err);
  WriteTransaction tx(hive);
  if (DWORD e = tx.Begun()) return static_cast<LSTATUS>(e);
  std::string lpath = FoldCase(path);
  if (!KeyExists(hive, lpath)) return ERROR_KEY_DELETED;
  if (DWORD e = UpsertValue(hive, lpath, name, type, data, dataSize))
    return static_cast<LSTATUS>(e);
  return static_cast<LSTATUS>(tx.Commit());
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName) {
  HiveKind hiveKind;
  std::string path;
  if (!Resolve(key, &hiveKind, &path)) return ERROR_INVALID_HANDLE;
  bool ok;
  std::string lname = FoldCase(ValueName(valueName, &ok));
  if (!ok) return ERROR_FILE_NOT_FOUND;
  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(true, &err)) return static_cast<LSTATUS>(err);
  WriteTransaction tx(hive);
  if (DWORD e = tx.Begun()) return static_cast<LSTATUS>(e);
  std::string lpath = FoldCase(path);
  sqlite3_stmt* st = hive.Statement("DELETE FROM vals WHERE lpath=?1 AND lname=?2");
  if (!st) return ERROR_BADDB;
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
  if (sqlite3_changes(hive.Db()) == 0) return ERROR_FILE_NOT_FOUND;
  return static_cast<LSTATUS>(tx.Commit());
}

namespace {

LSTATUS DeleteKeys(HKEY key, std::u16string_view subKey, bool tree) {
  HiveKind hiveKind;
  std::string base;
  if (!Resolve(key, &hiveKind, &base)) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!JoinPath(base, subKey, &path)) return ERROR_INVALID_PARAMETER;
  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(true, &err)) return static_cast<LSTATUS>(err);
  WriteTransaction tx(hive);
  if (DWORD e = tx.Begun()) return static_cast<LSTATUS>(e);
  std::string lpath = FoldCase(path);
  if (!KeyExists(hive, lpath)) return ERROR_FILE_NOT_FOUND;
  // Everything strictly beneath: paths between "p\" and "p]" ("]" follows "\").
  std::string lo = lpath.empty() ? std::string() : lpath + "\\";
  std::string hi = lpath.empty() ? std::string("\xff") : lpath + "]";
  bool wholeKey = !subKey.empty() || !tree;
  if (!tree) {
    sqlite3_stmt* st = hive.Statement("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
    if (!st) return ERROR_BADDB;
    sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
    bool hasChildren = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_reset(st);
    if (hasChildren) return ERROR_ACCESS_DENIED;
    if (lpath.empty()) return ERROR_ACCESS_DENIED;
  }
  const char* sqls[] = {
      "DELETE FROM vals WHERE (lpath>=?1 AND lpath<?2) OR lpath=?3",
      "DELETE FROM keys WHERE (lpath>=?1 AND lpath<?2) OR (?4 AND lpath=?3)",
  };
  for (const char* sql : sqls) {
    sqlite3_stmt* st = hive.Statement(sql);
    if (!st) return ERROR_BADDB;
    sqlite3_bind_text(st, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, wholeKey && !lpath.empty() ? 1 : 0);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
  }
  return static_cast<LSTATUS>(tx.Commit());
}

}  // namespace

LSTATUS RegDeleteTreeW(HKEY key, std::u16string_view subKey) {
  return DeleteKeys(key, subKey, true);
}

LSTATUS RegDeleteKeyW(HKEY key, std::u16string_view subKey) {
  if (subKey.empty()) return ERROR_INVALID_PARAMETER;
  return DeleteKeys(key, subKey, false);
}

namespace {

// Copies a name into a caller's UTF-16 buffer with Windows' size rules:
// the size is in units and counts the terminator on input, not on output.
LSTATUS CopyName(const std::string& utf8, char16_t* name, DWORD* nameLength) {
  std::u16string wide = Widen(utf8);
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  if (*nameLength < wide.size() + 1) {
    *nameLength = static_cast<DWORD>(wide.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, wide.data(), wide.size() * sizeof(char16_t));
  name[wide.size()] = u'\0';
  *nameLength = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength) {
  HiveKind hiveKind;
  std::string path;
  if (!Resolve(key, &hiveKind, &path)) return ERROR_INVALID_HANDLE;
  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(false, &err)) return NotReady(err, ERROR_NO_MORE_ITEMS);
  std::string lpath = FoldCase(path);
  sqlite3_stmt* st =
      hive.Statement("SELECT path FROM keys WHERE parent=?1 ORDER BY lpath LIMIT 1 OFFSET ?2");
  if (!st) return ERROR_BADDB;
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, index);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
    return KeyExists(hive, lpath) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  }
  std::string child = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_reset(st);
  auto pos = child.rfind('\\');
  return CopyName(pos == std::string::npos ? child : child.substr(pos + 1), name, nameLength);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* type,
                      BYTE* data, DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  HiveKind hiveKind;
  std::string path;
  if (!Resolve(key, &hiveKind, &path)) return ERROR_INVALID_HANDLE;
  Hive& hive = GetHive(hiveKind);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(false, &err)) return NotReady(err, ERROR_NO_MORE_ITEMS);
  std::string lpath = FoldCase(path);
  sqlite3_stmt* st = hive.Statement(
      "SELECT name, type, data FROM vals WHERE lpath=?1 ORDER BY id LIMIT 1 OFFSET ?2");
  if (!st) return ERROR_BADDB;
  sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, index);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
    return ERROR_NO_MORE_ITEMS;
  }
  std::string valueName = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  DWORD storedType = static_cast<DWORD>(sqlite3_column_int64(st, 1));
  const void* blob = sqlite3_column_blob(st, 2);
  DWORD size = static_cast<DWORD>(sqlite3_column_bytes(st, 2));
  LSTATUS status = CopyName(valueName, name, nameLength);
  if (type) *type = storedType;
  if (status == ERROR_SUCCESS && data != nullptr) {
    if (*dataSize < size) {
      status = ERROR_MORE_DATA;
    } else if (size > 0) {
      std::memcpy(data, blob, size);
    }
  }
  if (dataSize) *dataSize = size;
  sqlite3_reset(st);
  return status;
}

// ---- whole-value helpers ----------------------------------------------------

namespace {

struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key) RegCloseKey(key);
  }
};

std::u16string Terminated(std::u16string_view name) { return std::u16string(name); }

}  // namespace

LSTATUS RegGetValue(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                    RegValue* value) {
  // One statement reads the value of a key of one hive: a single read
  // transaction, where opening the key and querying the value twice would
  // take four. The classes root, which merges two hives, goes the long way.
  HiveKind hiveKind;
  std::string base;
  std::string path;
  bool nameOk = false;
  const std::u16string name = Terminated(valueName);
  const std::string lname = FoldCase(ValueName(name.c_str(), &nameOk));
  if (key != HKEY_CLASSES_ROOT && nameOk && Resolve(key, &hiveKind, &base)) {
    if (!JoinPath(base, subKey, &path)) return ERROR_INVALID_PARAMETER;
    Hive& hive = GetHive(hiveKind);
    std::lock_guard lock(hive.Mutex());
    DWORD err = ERROR_SUCCESS;
    if (!hive.Ready(false, &err)) return NotReady(err, ERROR_FILE_NOT_FOUND);
    const std::string lpath = FoldCase(path);
    sqlite3_stmt* st = hive.Statement("SELECT type, data FROM vals WHERE lpath=?1 AND lname=?2");
    if (!st) return static_cast<LSTATUS>(MapSqlite(sqlite3_errcode(hive.Db())));
    sqlite3_bind_text(st, 1, lpath.data(), static_cast<int>(lpath.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const auto* blob = static_cast<const BYTE*>(sqlite3_column_blob(st, 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
      value->name = name;
      value->type = static_cast<DWORD>(sqlite3_column_int64(st, 0));
      value->data.assign(blob, blob + (blob ? size : 0));
      sqlite3_reset(st);
      return ERROR_SUCCESS;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
    // No such value, or no such key: both read as not found, unless the
    // hive cannot say.
    DWORD lookup = ERROR_SUCCESS;
    if (!KeyExists(hive, lpath, &lookup) && lookup != ERROR_SUCCESS) {
      return static_cast<LSTATUS>(lookup);
    }
    return ERROR_FILE_NOT_FOUND;
  }
  KeyCloser k;
  LSTATUS rc = RegOpenKeyExW(key, subKey, 0, KEY_READ, &k.key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    DWORD size = 0;
    DWORD type = 0;
    rc = RegQueryValueExW(k.key, name.c_str(), &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    value->name = name;
    value->type = type;
    value->data.assign(size, 0);
    rc = RegQueryValueExW(k.key, name.c_str(), &type, value->data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // changed in between: try again
    value->data.resize(size);
    value->type = type;
    return rc;
  }
}

namespace {

LSTATUS SetRaw(HKEY key, std::u16string_view subKey, std::u16string_view valueName, DWORD type,
               const BYTE* data, DWORD size) {
  // The key (with its missing parents) and the value in one write
  // transaction. The classes root, which merges two hives, goes the long way.
  HiveKind hiveKind;
  std::string base;
  std::string path;
  bool nameOk = false;
  const std::u16string name16 = Terminated(valueName);
  const std::string name = ValueName(name16.c_str(), &nameOk);
  if (key != HKEY_CLASSES_ROOT && nameOk && (data != nullptr || size == 0) &&
      Resolve(key, &hiveKind, &base)) {
    if (!JoinPath(base, subKey, &path)) return ERROR_INVALID_PARAMETER;
    Hive& hive = GetHive(hiveKind);
    std::lock_guard lock(hive.Mutex());
    DWORD err = ERROR_SUCCESS;
    if (!hive.Ready(true, &err)) return static_cast<LSTATUS>(err);
    WriteTransaction tx(hive);
    if (DWORD e = tx.Begun()) return static_cast<LSTATUS>(e);
    // An open key that was deleted meanwhile cannot take sub-keys.
    if (!KeyExists(hive, FoldCase(base))) return ERROR_KEY_DELETED;
    const std::string lpath = FoldCase(path);
    if (!KeyExists(hive, lpath)) {
      if (DWORD e = InsertKeyPath(hive, path)) return static_cast<LSTATUS>(e);
    }
    if (DWORD e = UpsertValue(hive, lpath, name, type, data, size)) {
      return static_cast<LSTATUS>(e);
    }
    return static_cast<LSTATUS>(tx.Commit());
  }
  KeyCloser k;
  LSTATUS rc = RegCreateKeyExW(key, subKey, 0, KEY_ALL_ACCESS, &k.key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueExW(k.key, name16.c_str(), type, data, size);
}

}  // namespace

LSTATUS RegSetString(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                     std::u16string_view text) {
  std::vector<BYTE> bytes = Utf16ToBytesLE(text, true);
  return SetRaw(key, subKey, valueName, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS RegSetDword(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                    DWORD number) {
  BYTE bytes[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                   static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
  return SetRaw(key, subKey, valueName, REG_DWORD, bytes, 4);
}

LSTATUS RegSetBinary(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                     const std::vector<BYTE>& bytes) {
  return SetRaw(key, subKey, valueName, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS RegListValues(HKEY key, std::u16string_view subKey, std::vector<RegValue>* values) {
  KeyCloser k;
  LSTATUS rc = RegOpenKeyExW(key, subKey, 0, KEY_READ, &k.key);
  if (rc != ERROR_SUCCESS) return rc;
  values->clear();
  for (DWORD i = 0;; ++i) {
    std::u16string name(kMaxValueNameLength + 1, u'\0');
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD size = 0;
    DWORD type = 0;
    rc = RegEnumValueW(k.key, i, name.data(), &nameLength, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    name.resize(nameLength);
    RegValue v;
    rc = RegGetValue(k.key, u"", name, &v);
    if (rc != ERROR_SUCCESS) return rc;
    v.name = name;
    values->push_back(std::move(v));
  }
}

LSTATUS RegListSubKeys(HKEY key, std::u16string_view subKey, std::vector<std::u16string>* names) {
  KeyCloser k;
  LSTATUS rc = RegOpenKeyExW(key, subKey, 0, KEY_READ, &k.key);
  if (rc != ERROR_SUCCESS) return rc;
  names->clear();
  for (DWORD i = 0;; ++i) {
    char16_t name[kMaxKeyNameLength * 3 + 1];
    DWORD length = static_cast<DWORD>(std::size(name));
    rc = RegEnumKeyExW(k.key, i, name, &length);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    names->emplace_back(name, length);
  }
}

}  // namespace xel::platform

// ---- the user's atom table ----------------------------------------------------

namespace xel::platform {

LSTATUS RegAddAtom(std::u16string_view name, DWORD* id) {
  constexpr DWORD kFirstAtom = 0xC000;
  constexpr DWORD kLastAtom = 0xFFFF;
  if (id == nullptr) return ERROR_INVALID_PARAMETER;
  *id = 0;
  std::string text;
  if (name.empty() || name.size() > 255 || !Utf16ToUtf8(name, &text)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string folded = FoldCase(text);
  Hive& hive = GetHive(HiveKind::User);
  std::lock_guard lock(hive.Mutex());
  DWORD err = ERROR_SUCCESS;
  if (!hive.Ready(true, &err)) return static_cast<LSTATUS>(err);
  WriteTransaction tx(hive);
  if (DWORD e = tx.Begun()) return static_cast<LSTATUS>(e);
  // The table lives beside the keys, in the same database and transaction.
  if (int rc = sqlite3_exec(hive.Db(),
                            "CREATE TABLE IF NOT EXISTS atoms(id INTEGER PRIMARY KEY,"
                            " lname TEXT NOT NULL UNIQUE, name TEXT NOT NULL)",
                            nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return static_cast<LSTATUS>(MapSqlite(rc));
  }
  sqlite3_stmt* st = hive.Statement("SELECT id FROM atoms WHERE lname=?1");
  if (!st) return ERROR_BADDB;
  sqlite3_bind_text(st, 1, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    *id = static_cast<DWORD>(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    return ERROR_SUCCESS;
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
  // The lowest identifier not yet taken: the first, or one past a taken one.
  st = hive.Statement(
      "SELECT MIN(c) FROM (SELECT ?1 AS c UNION ALL SELECT id + 1 FROM atoms)"
      " WHERE c <= ?2 AND c NOT IN (SELECT id FROM atoms)");
  if (!st) return ERROR_BADDB;
  sqlite3_bind_int64(st, 1, kFirstAtom);
  sqlite3_bind_int64(st, 2, kLastAtom);
  rc = sqlite3_step(st);
  const bool found = rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL;
  const DWORD next = found ? static_cast<DWORD>(sqlite3_column_int64(st, 0)) : 0;
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) return static_cast<LSTATUS>(MapSqlite(rc));
  if (!found) return ERROR_NOT_ENOUGH_MEMORY;
  st = hive.Statement("INSERT INTO atoms(id, lname, name) VALUES(?1, ?2, ?3)");
  if (!st) return ERROR_BADDB;
  sqlite3_bind_int64(st, 1, next);
  sqlite3_bind_text(st, 2, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return static_cast<LSTATUS>(MapSqlite(rc));
  if (DWORD e = tx.Commit()) return static_cast<LSTATUS>(e);
  *id = next;
  return ERROR_SUCCESS;
}

}  // namespace xel::platform
