#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hermetic.h"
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

}  // namespace
}  // namespace xel::platform
