/*
 * Tests that the local application-data folders are placed under the xelaccess folder of the XDG
 * data root in the home, and that CreateDirectoryW fails on a folder that already exists.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "hermetic.h"
#include "platform/text.h"

namespace xel::platform {
namespace {

TEST(Folders, KnownFoldersFollowTheXdgRoots) {
  auto data = xel::test::HomeDir() / ".local/share/xelaccess";
  std::u16string path;
  ASSERT_EQ(SHGetKnownFolderPath(KnownFolder::LocalAppDataLow, &path), S_OK);
  EXPECT_EQ(ToPath(path), data / "LocalLow");
  // CSIDL_FLAG_CREATE makes the folder as well as naming it, as the is_directory check shows.
  ASSERT_EQ(SHGetFolderPathW(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &path), S_OK);
  EXPECT_EQ(ToPath(path), data / "Local");
  EXPECT_TRUE(std::filesystem::is_directory(data / "Local"));
  // The low folder is the local folder with "Low" appended.
  EXPECT_EQ(Narrow(path) + "Low", (data / "LocalLow").string());

  ::unsetenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, the same path still comes out, derived from the home directory.
  ASSERT_EQ(SHGetKnownFolderPath(KnownFolder::LocalAppData, &path), S_OK);
  EXPECT_EQ(ToPath(path), data / "Local");
  EXPECT_EQ(MachineRoot(), xel::test::MachineRootDir());
}

TEST(Folders, CreateDirectoryReportsExisting) {
  auto dir = FromPath(xel::test::TestRoot() / "made");
  EXPECT_EQ(CreateDirectoryW(dir), 0);
  // A second call returns -1 and sets errno to EEXIST.
  EXPECT_EQ(CreateDirectoryW(dir), -1);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
}  // namespace xel::platform
