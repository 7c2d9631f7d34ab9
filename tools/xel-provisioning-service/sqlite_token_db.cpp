/*
 * Keeps the provisioning service's tokens, activation codes, relying parties, settings and
 * activation-failure counts in one SQLite file. Open makes the file owner-only, opens it, then
 * creates the tables and adds any columns they lack; the other methods work on the connection it
 * opens. Each public method takes mutex_ and runs its SQL through statements cached per connection
 * by Use, which a SqliteStatement on the stack hands back reset and unbound when it goes out of
 * scope. Changes that touch several rows run inside BEGIN IMMEDIATE transactions and are rolled
 * back on any failed step, so each is written whole or not at all.
 */
#include "sqlite_token_db.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace xelprov {

// A statement made once for the connection and kept (SqliteTokenDb::Use);
// it is reset and its bindings cleared when the use ends, so that it holds
// no read open and no bound secret.
struct SqliteStatement {
  // The cached statement borrowed from statements_, or one this object owns when `owned` is set;
  // null when preparing failed, and then the destructor does nothing.
  sqlite3_stmt* stmt = nullptr;
  bool owned = false;  // made for one use only (PRAGMA table_info)
  // A cached statement is only reset and unbound, never finalized, because statements_ keeps it
  // for the next use and SqliteTokenDb's destructor finalizes it.
  ~SqliteStatement() {
    if (stmt == nullptr) return;
    if (owned) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

namespace {

// Prepares a statement outside the cache, for SQL built around a table name and run once; marking
// it owned makes the SqliteStatement finalize it instead of leaving it for statements_.
bool Prepare(sqlite3* db, const char* sql, SqliteStatement* statement, std::string* error) {
  statement->owned = true;
  if (sqlite3_prepare_v2(db, sql, -1, &statement->stmt, nullptr) == SQLITE_OK) return true;
  if (error != nullptr) *error = sqlite3_errmsg(db);
  return false;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the binding; the
// explicit length keeps any embedded NUL bytes.
void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The blob pointer is fetched before its size, the order SQLite asks for when a conversion may
// happen; a NULL or zero-length blob gives a null pointer and so an empty string.
std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                         : std::string();
}

// Column indices follow the order of kTokenColumns and kJoinedTokenColumns, so a column added to
// those selects must be read here at the same position.
IssuedToken ReadToken(sqlite3_stmt* stmt) {
  IssuedToken token;
  token.id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  token.secret = ColumnBytes(stmt, 1);
  token.timeBased = sqlite3_column_int(stmt, 2) != 0;
  token.counter = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 3));
  token.timeStep = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 4));
  token.lastStep = sqlite3_column_int64(stmt, 5);
  token.issuedAt = sqlite3_column_int64(stmt, 6);
  token.failures = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 7));
  token.lockedUntil = sqlite3_column_int64(stmt, 8);
  token.revoked = sqlite3_column_int(stmt, 9) != 0;
  token.drift = sqlite3_column_int64(stmt, 10);
  return token;
}

// Both selects list the same eleven columns in the same order, since ReadToken reads either of
// them by index.
constexpr char kTokenColumns[] =
    "SELECT id, secret, time_based, counter, time_step, last_step, issued_at, failures, "
    "locked_until, revoked, drift FROM tokens";
// The same columns of the tokens row `t` joined to an activation code `a`.
constexpr char kJoinedTokenColumns[] =
    "SELECT t.id, t.secret, t.time_based, t.counter, t.time_step, t.last_step, t.issued_at, "
    "t.failures, t.locked_until, t.revoked, t.drift "
    "FROM activation_codes a JOIN tokens t ON t.id = a.token_id";

}  // namespace

// The cached statements are finalized first because sqlite3_close will not close a connection that
// still has unfinalized statements.
SqliteTokenDb::~SqliteTokenDb() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close(db_);
}

// Prepares the SQL text only on its first use, with SQLITE_PREPARE_PERSISTENT because it is kept
// for the connection's life. Two SqliteStatement objects alive at once with the same SQL would
// share one sqlite3_stmt, so nested uses must use different SQL.
bool SqliteTokenDb::Use(const std::string& sql, SqliteStatement* statement, std::string* error) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      if (error != nullptr) *error = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      return false;
    }
    it = statements_.emplace(sql, stmt).first;
  }
  statement->stmt = it->second;
  return true;
}

// Runs a statement that returns no rows, such as BEGIN IMMEDIATE, COMMIT or ROLLBACK, through the
// cache; any result other than SQLITE_DONE counts as failure.
bool SqliteTokenDb::Step(const char* sql, std::string* error) {
  SqliteStatement s;
  if (!Use(sql, &s, error)) return false;
  if (sqlite3_step(s.stmt) == SQLITE_DONE) return true;
  if (error != nullptr) *error = sqlite3_errmsg(db_);
  return false;
}

// sqlite3_exec runs every statement in `sql` in turn, which the schema creation needs; SQLite
// allocates its message, which is freed here after being copied.
bool SqliteTokenDb::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = message != nullptr ? message : "SQLite error";
  sqlite3_free(message);
  return false;
}

bool SqliteTokenDb::Open(const std::string& path, std::string* error) {
  // The file holds token secrets and activation codes: it is created
  // private to the user before SQLite opens it.
  // A file made earlier with looser modes is made private too (its -wal
  // and -shm companions take the file's modes).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open or create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // Group and other permission bits are cleared and the owner's kept: a file at 0644 has 044 set,
  // so fchmod gives it 0600, while a file at 0600 is left untouched.
  const bool tightened =
      regular && ((info.st_mode & 077) == 0 || ::fchmod(fd, info.st_mode & 0700) == 0);
  // errno is saved before close, which could overwrite it, so the message reports why fstat or
  // fchmod failed.
  const int reason = errno;
  ::close(fd);
  if (!regular) {
    *error = path + " is not a regular file";
    return false;
  }
  if (!tightened) {
    *error = "cannot make " + path + " private to its owner: " + std::strerror(reason);
    return false;
  }
  // READWRITE without CREATE is enough because the open above has already made the file; FULLMUTEX
  // serializes SQLite's own use of the connection across threads.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot be opened");
    return false;
  }
  // Waits up to ten seconds (the figure is in milliseconds) for locks held by other connections to
  // the file before a statement reports SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 10000);
  if (!Exec("PRAGMA journal_mode=WAL;", nullptr)) {
    // A file that is not a database says so here.
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing file's tables as they are, so the columns
  // missing from these statements come through AddColumn, which adds each only when the table
  // lacks it and gives existing rows 0.
  if (!Exec("CREATE TABLE IF NOT EXISTS activation_codes ("
            "  code TEXT PRIMARY KEY, used INTEGER NOT NULL DEFAULT 0, token_id TEXT);"
            "CREATE TABLE IF NOT EXISTS tokens ("
            "  id TEXT PRIMARY KEY, secret BLOB NOT NULL, time_based INTEGER NOT NULL,"
            "  counter INTEGER NOT NULL, time_step INTEGER NOT NULL,"
            "  last_step INTEGER NOT NULL, issued_at INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS relying_parties ("
            "  name TEXT PRIMARY KEY, key_hash BLOB NOT NULL UNIQUE, added_at INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS activation_failures ("
            "  scope TEXT PRIMARY KEY, window_start INTEGER NOT NULL, failures INTEGER NOT NULL);",
            error) ||
      !AddColumn("tokens", "failures", "INTEGER NOT NULL DEFAULT 0", error) ||
      !AddColumn("tokens", "locked_until", "INTEGER NOT NULL DEFAULT 0", error) ||
      !AddColumn("tokens", "revoked", "INTEGER NOT NULL DEFAULT 0", error) ||
      !AddColumn("tokens", "drift", "INTEGER NOT NULL DEFAULT 0", error) ||
      !AddColumn("activation_codes", "used_at", "INTEGER NOT NULL DEFAULT 0", error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool SqliteTokenDb::AddColumn(const char* table, const char* column, const char* definition,
                              std::string* error) {
  SqliteStatement s;
  if (!Prepare(db_, (std::string("PRAGMA table_info(") + table + ")").c_str(), &s, error)) {
    return false;
  }
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(s.stmt, 1);
    if (name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), column) == 0) {
      return true;
    }
  }
  return Exec(
      (std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition + ";")
          .c_str(),
      error);
}

// `error` is written on a failed insert without a null check, so callers pass one. The whole batch
// is one transaction: a failure on any code leaves none of them added.
bool SqliteTokenDb::AddActivationCodes(const std::vector<std::string>& codes, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Step("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    Step("ROLLBACK", nullptr);
    return false;
  };
  SqliteStatement s;
  // INSERT OR IGNORE skips a code already present, so repeating a batch neither fails nor resets
  // an existing code's used flag or token.
  if (!Use("INSERT OR IGNORE INTO activation_codes (code) VALUES (?)", &s, error)) {
    return rollback();
  }
  for (const std::string& code : codes) {
    // A stepped statement must be reset before it can run again with new bindings.
    sqlite3_reset(s.stmt);
    BindText(s.stmt, 1, code);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      return rollback();
    }
  }
  // A failed COMMIT is rolled back, and the result is false with COMMIT's error.
  return Step("COMMIT", error) || rollback();
}

CodeState SqliteTokenDb::ActivationCodeState(const std::string& code) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use("SELECT used FROM activation_codes WHERE code = ?", &s, nullptr)) {
    return CodeState::kError;
  }
  BindText(s.stmt, 1, code);
  const int result = sqlite3_step(s.stmt);
  if (result == SQLITE_DONE) return CodeState::kUnknown;
  if (result != SQLITE_ROW) return CodeState::kError;
  return sqlite3_column_int(s.stmt, 0) != 0 ? CodeState::kUsed : CodeState::kFree;
}

bool SqliteTokenDb::TokenExists(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  // When the statement cannot be made, the ID is reported as existing, never as free.
  if (!Use("SELECT 1 FROM tokens WHERE id = ?", &s, nullptr)) return true;
  BindText(s.stmt, 1, id);
  return sqlite3_step(s.stmt) == SQLITE_ROW;
}

// The code is claimed and the token stored in one transaction, so a code is marked used only when
// its token row was written; a failed insert, such as one with a duplicate token ID, leaves the
// code free.
bool SqliteTokenDb::IssueToken(const std::string& code, const IssuedToken& token,
                               std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Step("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    Step("ROLLBACK", nullptr);
    return false;
  };
  SqliteStatement use;
  // The `used = 0` condition with the check of sqlite3_changes makes the claim one-shot: an
  // unknown or already used code updates no row and ends with kCodeNotFree, and of two requests
  // for one code the second, serialized by the write lock, finds it used.
  if (!Use("UPDATE activation_codes SET used = 1, token_id = ?, used_at = ? "
           "WHERE code = ? AND used = 0",
           &use, error)) {
    return rollback();
  }
  BindText(use.stmt, 1, token.id);
  sqlite3_bind_int64(use.stmt, 2, token.issuedAt);
  BindText(use.stmt, 3, code);
  if (sqlite3_step(use.stmt) != SQLITE_DONE || sqlite3_changes(db_) != 1) {
    *error = kCodeNotFree;
    return rollback();
  }
  if (!InsertToken(token, error)) return rollback();
  return Step("COMMIT", error) || rollback();
}

// Finds the token a code was used for, only when the code was used at or after `usedSince` and the
// token is unrevoked, still at counter 0 and last_step -1; a code used at 1000 matches with
// usedSince 900 but not with 1001.
bool SqliteTokenDb::UnverifiedTokenOfCode(const std::string& code, std::int64_t usedSince,
                                          IssuedToken* token) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use((std::string(kJoinedTokenColumns) +
            " WHERE a.code = ? AND a.used = 1 AND a.used_at >= ? AND t.counter = 0 AND "
            "t.last_step = -1 AND t.revoked = 0")
               .c_str(),
           &s, nullptr)) {
    return false;
  }
  BindText(s.stmt, 1, code);
  sqlite3_bind_int64(s.stmt, 2, usedSince);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return false;
  *token = ReadToken(s.stmt);
  return true;
}

// Stores a token that has no activation code; InsertToken otherwise runs inside IssueToken's
// transaction.
bool SqliteTokenDb::AddToken(const IssuedToken& token, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  return InsertToken(token, error);
}

// Writes only the seven issuing columns, so failures, locked_until, revoked and drift take their
// default 0. The caller holds mutex_.
bool SqliteTokenDb::InsertToken(const IssuedToken& token, std::string* error) {
  SqliteStatement add;
  if (!Use("INSERT INTO tokens (id, secret, time_based, counter, time_step, last_step, "
           "issued_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
           &add, error)) {
    return false;
  }
  BindText(add.stmt, 1, token.id);
  sqlite3_bind_blob(add.stmt, 2, token.secret.data(), static_cast<int>(token.secret.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int(add.stmt, 3, token.timeBased ? 1 : 0);
  sqlite3_bind_int64(add.stmt, 4, token.counter);
  sqlite3_bind_int64(add.stmt, 5, token.timeStep);
  sqlite3_bind_int64(add.stmt, 6, token.lastStep);
  sqlite3_bind_int64(add.stmt, 7, token.issuedAt);
  if (sqlite3_step(add.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool SqliteTokenDb::UpdateToken(const std::string& id,
                                const std::function<bool(IssuedToken*)>& change, bool* found,
                                std::string* error) {
  return Update(nullptr, nullptr, id, change, found, error);
}

bool SqliteTokenDb::UpdateTokenFor(const std::string& keyHash, std::string* party,
                                   const std::string& id,
                                   const std::function<bool(IssuedToken*)>& change, bool* found,
                                   std::string* error) {
  return Update(&keyHash, party, id, change, found, error);
}

// Read, change and write share one BEGIN IMMEDIATE transaction, which holds the write lock from
// the read on, so no other connection can change the row in between. `*found` tells a missing
// token from one whose change was declined or failed.
bool SqliteTokenDb::Update(const std::string* keyHash, std::string* party, const std::string& id,
                           const std::function<bool(IssuedToken*)>& change, bool* found,
                           std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  *found = false;
  if (!Step("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    Step("ROLLBACK", nullptr);
    return false;
  };
  // The key is looked up in the token's transaction: one transaction (and
  // its file locks) instead of two. An unknown key ends it with nothing
  // written.
  if (keyHash != nullptr) {
    *party = PartyOf(*keyHash);
    // PartyOf is called rather than RelyingPartyByKeyHash because mutex_ is already held here and
    // a std::mutex cannot be locked twice by one thread. An unknown key ends with `*found` false.
    if (party->empty()) return rollback();
  }
  SqliteStatement read;
  if (!Use((std::string(kTokenColumns) + " WHERE id = ?").c_str(), &read, error)) {
    return rollback();
  }
  BindText(read.stmt, 1, id);
  if (sqlite3_step(read.stmt) != SQLITE_ROW) return rollback();
  *found = true;
  IssuedToken token = ReadToken(read.stmt);
  // The callback may decline by returning false; nothing is written and the result is false with
  // `*found` true.
  if (!change(&token)) return rollback();
  SqliteStatement write;
  // Only the fields a change can affect are written; id, secret, time_based, time_step and
  // issued_at stay as stored.
  if (!Use("UPDATE tokens SET counter = ?, last_step = ?, failures = ?, locked_until = ?, "
           "revoked = ?, drift = ? WHERE id = ?",
           &write, error)) {
    return rollback();
  }
  sqlite3_bind_int64(write.stmt, 1, token.counter);
  sqlite3_bind_int64(write.stmt, 2, token.lastStep);
  sqlite3_bind_int64(write.stmt, 3, token.failures);
  sqlite3_bind_int64(write.stmt, 4, token.lockedUntil);
  sqlite3_bind_int(write.stmt, 5, token.revoked ? 1 : 0);
  sqlite3_bind_int64(write.stmt, 6, token.drift);
  BindText(write.stmt, 7, id);
  if (sqlite3_step(write.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return rollback();
  }
  return Step("COMMIT", error) || rollback();
}

// Ordered by issue time, with the ID breaking ties; empty also when the statement cannot be made.
std::vector<IssuedToken> SqliteTokenDb::Tokens() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<IssuedToken> tokens;
  SqliteStatement s;
  if (!Use((std::string(kTokenColumns) + " ORDER BY issued_at, id").c_str(), &s, nullptr)) {
    return tokens;
  }
  while (sqlite3_step(s.stmt) == SQLITE_ROW) tokens.push_back(ReadToken(s.stmt));
  return tokens;
}

// A row whose window started before `windowStart` counts as no failures, as does a missing row;
// std::nullopt only when the database cannot answer.
std::optional<std::uint32_t> SqliteTokenDb::ActivationFailures(const std::string& scope,
                                                               std::int64_t windowStart) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use("SELECT failures FROM activation_failures WHERE scope = ? AND window_start >= ?", &s,
           nullptr)) {
    return std::nullopt;
  }
  BindText(s.stmt, 1, scope);
  sqlite3_bind_int64(s.stmt, 2, windowStart);
  const int result = sqlite3_step(s.stmt);
  if (result == SQLITE_DONE) return 0;
  if (result != SQLITE_ROW) return std::nullopt;
  return static_cast<std::uint32_t>(sqlite3_column_int64(s.stmt, 0));
}

// All scopes are counted in one transaction, so each gets this failure or none does.
bool SqliteTokenDb::AddActivationFailure(const std::vector<std::string>& scopes, std::int64_t now,
                                         std::int64_t window, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Step("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    Step("ROLLBACK", nullptr);
    return false;
  };
  // Windows that ended are forgotten, so that the table holds no more rows
  // than addresses failed within one window.
  SqliteStatement forget;
  if (!Use("DELETE FROM activation_failures WHERE window_start <= ?", &forget, error)) {
    return rollback();
  }
  // With a window of 600, a row whose window started at 1000 is deleted from now = 1600 on, so the
  // next failure for that scope starts a new window.
  sqlite3_bind_int64(forget.stmt, 1, now - window);
  if (sqlite3_step(forget.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return rollback();
  }
  SqliteStatement add;
  // A new scope starts its window at `now` with one failure; an existing one only counts up and
  // keeps its start, so the window runs from the first failure and does not slide. Failures at
  // 1000 and 1300 leave (1000, 2).
  if (!Use("INSERT INTO activation_failures (scope, window_start, failures) VALUES (?, ?, 1) "
           "ON CONFLICT (scope) DO UPDATE SET failures = failures + 1",
           &add, error)) {
    return rollback();
  }
  for (const std::string& scope : scopes) {
    sqlite3_reset(add.stmt);
    BindText(add.stmt, 1, scope);
    sqlite3_bind_int64(add.stmt, 2, now);
    if (sqlite3_step(add.stmt) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      return rollback();
    }
  }
  return Step("COMMIT", error) || rollback();
}

bool SqliteTokenDb::AddRelyingParty(const std::string& name, const std::string& keyHash,
                                    std::int64_t now, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use("INSERT INTO relying_parties (name, key_hash, added_at) VALUES (?, ?, ?)", &s, error)) {
    return false;
  }
  BindText(s.stmt, 1, name);
  sqlite3_bind_blob(s.stmt, 2, keyHash.data(), static_cast<int>(keyHash.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.stmt, 3, now);
  const int result = sqlite3_step(s.stmt);
  // name and key_hash are both unique, so a clash on either ends here.
  if (result == SQLITE_CONSTRAINT) {
    *error = "a relying party called '" + name + "' exists already";
    return false;
  }
  if (result != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool SqliteTokenDb::RemoveRelyingParty(const std::string& name, bool* found, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use("DELETE FROM relying_parties WHERE name = ?", &s, error)) return false;
  BindText(s.stmt, 1, name);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  *found = sqlite3_changes(db_) == 1;
  return true;
}

std::string SqliteTokenDb::RelyingPartyByKeyHash(const std::string& keyHash) {
  std::lock_guard<std::mutex> guard(mutex_);
  return PartyOf(keyHash);
}

// Takes no lock, so Update can call it inside its locked transaction; RelyingPartyByKeyHash is the
// locked form. Empty both for an unknown key and when the query fails.
std::string SqliteTokenDb::PartyOf(const std::string& keyHash) {
  SqliteStatement s;
  if (!Use("SELECT name FROM relying_parties WHERE key_hash = ?", &s, nullptr)) return {};
  // The hash is bound as a blob because key_hash holds blobs and SQLite never counts a text value
  // equal to a blob.
  sqlite3_bind_blob(s.stmt, 1, keyHash.data(), static_cast<int>(keyHash.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return {};
  const unsigned char* name = sqlite3_column_text(s.stmt, 0);
  return name != nullptr ? reinterpret_cast<const char*>(name) : "";
}

std::vector<std::pair<std::string, std::int64_t>> SqliteTokenDb::RelyingParties() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::pair<std::string, std::int64_t>> parties;
  SqliteStatement s;
  if (!Use("SELECT name, added_at FROM relying_parties ORDER BY name", &s, nullptr)) {
    return parties;
  }
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(s.stmt, 0);
    parties.emplace_back(name != nullptr ? reinterpret_cast<const char*>(name) : "",
                         sqlite3_column_int64(s.stmt, 1));
  }
  return parties;
}

// INSERT OR REPLACE overwrites an existing setting of that name.
bool SqliteTokenDb::SetSetting(const std::string& name, const std::string& value,
                               std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use("INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)", &s, error)) {
    return false;
  }
  BindText(s.stmt, 1, name);
  BindText(s.stmt, 2, value);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// std::nullopt both for a missing setting and for a failed query.
std::optional<std::string> SqliteTokenDb::Setting(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement s;
  if (!Use("SELECT value FROM settings WHERE name = ?", &s, nullptr)) return std::nullopt;
  BindText(s.stmt, 1, name);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(s.stmt, 0);
  return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
}

}  // namespace xelprov
