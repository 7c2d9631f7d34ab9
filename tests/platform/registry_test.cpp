#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hermetic.h"
#include "platform/eventlog.h"
#include "platform/text.h"

namespace xel::platform {
namespace {

const std::u16string kProduct = u"SOFTWARE\\Korvane\\XEL Access Client";

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

TEST(Registry, CreateSetQueryAcrossHivesAndCase) {
  Key k;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, &k.h, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  auto text = Utf16ToBytesLE(u"0", true);
  ASSERT_EQ(RegSetValueExW(k.h, u"PolicyAutoFill", REG_SZ, text.data(), 4), ERROR_SUCCESS);

  // Names compare case-insensitively; the other hive does not see the value.
  Key r;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\KORVANE\\xel access client", 0, KEY_READ, &r.h),
      ERROR_SUCCESS);
  BYTE buf[16] = {};
  DWORD size = sizeof buf;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(r.h, u"policyautofill", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(BytesLEToUtf16(buf, size), u"0");
  Key u;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kProduct, 0, KEY_READ, &u.h), ERROR_FILE_NOT_FOUND);

  // The hive is a file under the machine root.
  EXPECT_TRUE(
      std::filesystem::exists(xel::test::MachineRootDir() / "var/lib/xelaccess/registry.db"));
}

TEST(Registry, SmallBufferGivesMoreDataAndSize) {
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kProduct, u"InstalledPath", u"/opt/xel"),
            ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kProduct, 0, KEY_READ, &k.h), ERROR_SUCCESS);
  BYTE small[4];
  DWORD size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(k.h, u"InstalledPath", nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 18u);  // eight units plus the terminator
  size = 0;
  EXPECT_EQ(RegQueryValueExW(k.h, u"InstalledPath", nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 18u);
  EXPECT_EQ(RegQueryValueExW(k.h, u"Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, TypesAreKeptAsWritten) {
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, kProduct, u"Number", 0x01020304), ERROR_SUCCESS);
  ASSERT_EQ(RegSetBinary(HKEY_LOCAL_MACHINE, kProduct, u"Blob", {0, 1, 2, 0xFF}), ERROR_SUCCESS);
  ASSERT_EQ(RegSetBinary(HKEY_LOCAL_MACHINE, kProduct, u"Empty", {}), ERROR_SUCCESS);
  RegValue v;
  ASSERT_EQ(RegGetValue(HKEY_LOCAL_MACHINE, kProduct, u"Number", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_DWORD);
  EXPECT_EQ(v.data, (std::vector<BYTE>{4, 3, 2, 1}));
  ASSERT_EQ(RegGetValue(HKEY_LOCAL_MACHINE, kProduct, u"Blob", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_EQ(v.data, (std::vector<BYTE>{0, 1, 2, 0xFF}));
  ASSERT_EQ(RegGetValue(HKEY_LOCAL_MACHINE, kProduct, u"Empty", &v), ERROR_SUCCESS);
  EXPECT_TRUE(v.data.empty());
}

TEST(Registry, EnumerateDeleteValueAndTree) {
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\A\\B", u"x", u"1"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\A\\C", u"y", u"2"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\A", u"second", u"2"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\A", u"first", u"1"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\AB", u"z", u"3"), ERROR_SUCCESS);

  std::vector<std::u16string> keys;
  ASSERT_EQ(RegListSubKeys(HKEY_CURRENT_USER, u"Software\\A", &keys), ERROR_SUCCESS);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"B", u"C"}));
  std::vector<RegValue> values;
  ASSERT_EQ(RegListValues(HKEY_CURRENT_USER, u"Software\\A", &values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, u"second");  // creation order
  EXPECT_EQ(values[1].name, u"first");

  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\A", 0, KEY_ALL_ACCESS, &k.h),
            ERROR_SUCCESS);
  char16_t name[2];
  DWORD length = 1;  // "B" needs two units with its terminator
  EXPECT_EQ(RegEnumKeyExW(k.h, 0, name, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 2u);
  length = 2;
  EXPECT_EQ(RegEnumKeyExW(k.h, 5, name, &length), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValueW(k.h, u"FIRST"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.h, u"first"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(k.h, u"B"), ERROR_SUCCESS);

  // The tree goes with everything beneath it, and nothing beside it.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"software\\a"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\A\\C", 0, KEY_READ, &gone.h),
            ERROR_FILE_NOT_FOUND);
  RegValue v;
  EXPECT_EQ(RegGetValue(HKEY_CURRENT_USER, u"Software\\AB", u"z", &v), ERROR_SUCCESS);
  // The open handle now refers to a deleted key.
  auto bytes = Utf16ToBytesLE(u"x", true);
  EXPECT_EQ(RegSetValueExW(k.h, u"v", REG_SZ, bytes.data(), 4),
            static_cast<LSTATUS>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\A"), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, HandlesAndCurrentUser) {
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
  BYTE b[4];
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), u"x", nullptr, b, &size),
            ERROR_INVALID_HANDLE);
  HKEY user = nullptr;
  ASSERT_EQ(RegOpenCurrentUser(KEY_READ, &user), ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(RegCreateKeyExW(user, kProduct, 0, KEY_ALL_ACCESS, &k.h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(user), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(user), ERROR_INVALID_HANDLE);
  Key again;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kProduct, 0, KEY_READ, &again.h), ERROR_SUCCESS);
}

TEST(Registry, ClassesRootPrefersTheUser) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{1}", u"", u"machine"),
            ERROR_SUCCESS);
  RegValue v;
  ASSERT_EQ(RegGetValue(HKEY_CLASSES_ROOT, u"CLSID\\{1}", u"", &v), ERROR_SUCCESS);
  EXPECT_EQ(BytesLEToUtf16(v.data.data(), v.data.size()), u"machine");
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{1}", u"", u"user"),
            ERROR_SUCCESS);
  ASSERT_EQ(RegGetValue(HKEY_CLASSES_ROOT, u"CLSID\\{1}", u"", &v), ERROR_SUCCESS);
  EXPECT_EQ(BytesLEToUtf16(v.data.data(), v.data.size()), u"user");
}

TEST(Registry, UnwritableHiveIsAccessDenied) {
  // A file where the hive's folder should be: no one, root included, can
  // create the database there.
  xel::test::WriteFile(xel::test::MachineRootDir() / "var/lib/xelaccess", "not a folder");
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_ALL_ACCESS, &k, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // The user's hive is unaffected.
  EXPECT_EQ(RegSetString(HKEY_CURRENT_USER, kProduct, u"AutoFill", u"1"), ERROR_SUCCESS);
}

// Two processes increment one counter value many times each, with a
// read-modify-write under a transaction of their own (the registry API has
// none, so each writes a distinct value instead) and both see all writes.
TEST(Registry, TwoProcessesWriteAtOnce) {
  // Touch the hive first so both processes inherit an existing database.
  ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\Race", u"start", 1), ERROR_SUCCESS);
  constexpr int kWrites = 150;
  auto writer = [](char tag) {
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = Widen(std::string(1, tag) + std::to_string(i));
      if (RegSetDword(HKEY_CURRENT_USER, u"Software\\Race", name, static_cast<DWORD>(i)) !=
          ERROR_SUCCESS) {
        return 1;
      }
    }
    return 0;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writer('c'));
  int parentResult = writer('p');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parentResult, 0);
  std::vector<RegValue> values;
  ASSERT_EQ(RegListValues(HKEY_CURRENT_USER, u"Software\\Race", &values), ERROR_SUCCESS);
  EXPECT_EQ(values.size(), 1u + 2 * kWrites);
}

// The machine hive is read by every user of the machine, none of whom may
// write its folder: it needs no side files, and a reader does not wait for
// a writer's transaction. Runs where the test may become another user.
TEST(Registry, MachineHiveIsReadByAnotherUserWhileAWriterWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kProduct, u"PolicyAutoFill", u"0"), ERROR_SUCCESS);
  const std::filesystem::path hive = MachineHivePath();
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(hive.string() + side)) << side;
  }
  struct stat st {};
  ASSERT_EQ(::stat(hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Let the other user reach the hive's folder (the test's root is private).
  for (std::filesystem::path p = hive.parent_path(); p != xel::test::TestRoot().parent_path();
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  // A writer in the middle of its transaction.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hive.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE vals SET data=x'31' WHERE 0;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    RegValue value;
    const LSTATUS rc = RegGetValue(HKEY_LOCAL_MACHINE, kProduct, u"PolicyAutoFill", &value);
    if (rc != ERROR_SUCCESS) _exit(10 + static_cast<int>(rc % 200));
    _exit(BytesLEToUtf16(value.data.data(), value.data.size()) == u"0" ? 0 : 4);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "exit 10+N: the read failed with error N";
}

// A hive that exists but cannot be read is an error (reported once), never
// a hive without keys: an unreadable policy must not read as absent.
TEST(Registry, AnUnreadableHiveIsAnErrorNotAnAbsentValue) {
  MemoryEventSink sink;
  ScopedEventSink scoped(&sink);
  xel::test::WriteFile(MachineHivePath(), std::string(4096, '\x5A'));
  for (int i = 0; i < 3; ++i) {
    Key k;
    const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, &k.h);
    EXPECT_NE(rc, ERROR_SUCCESS);
    EXPECT_NE(rc, ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(sink.Events().size(), 1u);
  // A hive that does not exist yet simply has no keys.
  Key k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kProduct, 0, KEY_READ, &k.h), ERROR_FILE_NOT_FOUND);
}

// Another process replaces a hive file while this one keeps it open: by
// deleting it (with its side files) and making a new one, or for the
// machine hive, which keeps no side files, by a rename over it (a restored
// copy).
// The next read and the hive's mark follow the file now at the path, never
// the unlinked one this process had open.
TEST(Registry, AHiveReplacedByAnotherProcessIsReadAfresh) {
  struct Case {
    HKEY root;
    bool rename;
  };
  for (const Case c : {Case{HKEY_LOCAL_MACHINE, true}, Case{HKEY_LOCAL_MACHINE, false},
                       Case{HKEY_CURRENT_USER, false}}) {
    SCOPED_TRACE(std::string(c.root == HKEY_LOCAL_MACHINE ? "machine" : "user") +
                 (c.rename ? " renamed over" : " deleted and made again"));
    const std::string hive = c.root == HKEY_LOCAL_MACHINE ? MachineHivePath() : UserHivePath();
    ASSERT_EQ(RegSetString(c.root, kProduct, u"Switch", u"old"), ERROR_SUCCESS);
    RegValue value;
    ASSERT_EQ(RegGetValue(c.root, kProduct, u"Switch", &value), ERROR_SUCCESS);
    RegHiveMark before;
    ASSERT_TRUE(RegGetHiveMark(c.root, &before));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.rename) {
        // A copy of the hive without the value takes its place.
        const std::string copy = hive + ".new";
        sqlite3* db = nullptr;
        if (sqlite3_open(hive.c_str(), &db) != SQLITE_OK) _exit(2);
        const std::string sql = "VACUUM INTO '" + copy + "'";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
        sqlite3_close(db);
        if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) _exit(4);
        if (sqlite3_exec(db, "DELETE FROM vals WHERE lname='switch'", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
          _exit(5);
        }
        sqlite3_close(db);
        _exit(::rename(copy.c_str(), hive.c_str()) == 0 ? 0 : 6);
      }
      for (const char* side : {"", "-wal", "-shm", "-journal"}) ::unlink((hive + side).c_str());
      _exit(RegSetString(c.root, kProduct, u"Other", u"1") == ERROR_SUCCESS ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    RegHiveMark after;
    ASSERT_TRUE(RegGetHiveMark(c.root, &after));
    EXPECT_NE(after, before);
    EXPECT_EQ(RegGetValue(c.root, kProduct, u"Switch", &value), ERROR_FILE_NOT_FOUND);
    // And this process writes to the file now at the path, where others see it.
    ASSERT_EQ(RegSetString(c.root, kProduct, u"Switch", u"mine"), ERROR_SUCCESS);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT count(*) FROM vals WHERE lname='switch'", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(RegDeleteTreeW(c.root, kProduct), ERROR_SUCCESS);
  }
}

// Creating under the classes root on a machine hive that has no classes
// key yet makes that key too.
TEST(Registry, ClassesRootKeysCanBeCreatedOnAFreshMachine) {
  Key k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{1}\\InprocServer32", 0, KEY_ALL_ACCESS,
                            &k.h, nullptr),
            ERROR_SUCCESS);
  Key machine;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{1}", 0, KEY_READ, &machine.h),
      ERROR_SUCCESS);
}

TEST(Registry, NamesLongerThanWindowsAllowsAreRefused) {
  const std::u16string key255(255, u'k');
  const std::u16string value16383(16383, u'v');
  EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\" + key255, value16383, 1), ERROR_SUCCESS);
  EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\" + key255 + u"k", u"v", 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software", value16383 + u"v", 1),
            ERROR_INVALID_PARAMETER);
  // Characters outside the basic plane count as two units, as on Windows.
  std::u16string wide;
  for (int i = 0; i < 128; ++i) wide += u"\U0001F511";
  EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, u"Software\\" + wide, u"v", 1), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace xel::platform
