// What the product leaves in a user's folders, looked at as another local
// user and a bad day would: modes, secrets in logs, paths that are not
// valid UTF-8, a damaged machine key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hermetic.h"
#include "shell.h"

namespace {

using xel::test::Shell;
using xel::test::ShellResult;

const std::string kXelctl = std::string("'") + XELCTL_PROGRAM + "'";
const std::string kToken = std::string("'") + XEL_EXAMPLES_DIR + "/sample-token.xml'";
const std::string kActivation = "4721-9034-5518";

// Both logs on, a token added and used, under the most permissive umask.
void UseTheProductWithLogsOn(const std::string& prefix = "") {
  ShellResult run = Shell(
      prefix + "umask 000; " + kXelctl +
      " reg set 'HKCU\\SOFTWARE\\Kestrix\\XELAccessToolbar' DebugLevel REG_DWORD 4 && " + kXelctl +
      " reg set 'HKLM\\SOFTWARE\\Korvane\\XELAccessSDK' LoggingEnabled REG_DWORD 1 && " + kXelctl +
      " token add " + kToken + " --activation " + kActivation + " && " + kXelctl + " code && " +
      kXelctl + " token add " + kToken + " --activation '4721-9034-55<8'; " + kXelctl +
      " token list");
  ASSERT_EQ(run.status, 0) << run.err;
}

TEST(UserFiles, EverythingUnderTheUsersFoldersIsPrivate) {
  UseTheProductWithLogsOn();
  std::vector<std::string> seen;
  for (const std::filesystem::path& root :
       {xel::test::HomeDir() / ".config", xel::test::HomeDir() / ".local/share/xelaccess"}) {
    ASSERT_TRUE(std::filesystem::exists(root));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      const bool folder = S_ISDIR(st.st_mode);
      EXPECT_EQ(st.st_mode & 07777, folder ? 0700u : 0600u) << entry.path();
      seen.push_back(entry.path().filename().string());
    }
  }
  // The files this looked at: the hive, the store, its lock and both logs.
  for (const std::string name :
       {"registry.db", "CredentialStore", "CredentialStore.lock", "XELAccessToolbar.log"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
  }
}

TEST(UserFiles, TheActivationCodeNeverReachesALog) {
  UseTheProductWithLogsOn();
  int logs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(xel::test::HomeDir())) {
    if (!entry.is_regular_file() || entry.path().string().find(".log") == std::string::npos) {
      continue;
    }
    ++logs;
    const std::string text = xel::test::ReadFile(entry.path());
    EXPECT_EQ(text.find("4721-9034-55"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("MTIzNDU2Nzg5"), std::string::npos) << entry.path();  // the secret
  }
  EXPECT_GE(logs, 2);
  const std::string log = xel::test::ReadFile(
      xel::test::HomeDir() / ".local/share/xelaccess/Local/Kestrix/XELAccessToolbar.log");
  EXPECT_NE(log.find("SPAddToken: Activation code is '********'"), std::string::npos);
}

// A data folder whose name is not valid UTF-8 is used as it is: the store
// and the logs go to that folder and to no look-alike.
TEST(UserFiles, ADataFolderNamedInBytesIsUsedAsItIs) {
  const std::filesystem::path parent = xel::test::TestRoot() / "data";
  const std::filesystem::path data = parent / "caf\xE9";
  std::filesystem::create_directories(data);
  UseTheProductWithLogsOn("XDG_DATA_HOME='" + data.string() + "'; export XDG_DATA_HOME; ");
  EXPECT_TRUE(std::filesystem::exists(
      data / "xelaccess/LocalLow/Kestrix/XELAccessToolbar/CredentialStore"));
  EXPECT_TRUE(std::filesystem::exists(data / "xelaccess/Local/Kestrix/XELAccessToolbar.log"));
  EXPECT_EQ(xel::test::FolderEntries(parent), std::vector<std::string>{"caf\xE9"});
  EXPECT_FALSE(std::filesystem::exists(xel::test::HomeDir() / ".local/share/xelaccess"));
}

// A new user lists an empty store even when the machine key is damaged;
// adding a token then fails with a message, and nothing is lost.
TEST(UserFiles, AnEmptyStoreListsWithoutTheMachineKey) {
  xel::test::WriteFile(xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key", "damaged");
  ShellResult listed = Shell(kXelctl + " token list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "no tokens stored\n");
  ShellResult added = Shell(kXelctl + " token add " + kToken + " --activation " + kActivation);
  EXPECT_EQ(added.status, 1);
  EXPECT_FALSE(added.err.empty());
}

}  // namespace
