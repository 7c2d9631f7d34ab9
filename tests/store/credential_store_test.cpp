#include "store/CredentialStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hermetic.h"
#include "platform/dpapi.h"
#include "platform/registry.h"
#include "store_fixtures.h"

namespace xel::store {
namespace {

using testing::MakeToken;
using xel::test::ReadFile;
using xel::test::WriteFile;

std::string Mirror() {
  platform::RegValue value;
  if (platform::RegGetValue(platform::HKEY_CURRENT_USER, kMirrorKey, kMirrorValue, &value) !=
      platform::ERROR_SUCCESS) {
    return "<none>";
  }
  return std::string(value.data.begin(), value.data.end());
}

void DeleteMirror() {
  platform::HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kMirrorKey, 0,
                                    platform::KEY_ALL_ACCESS, &key),
            platform::ERROR_SUCCESS);
  platform::RegDeleteValueW(key, kMirrorValue);
  platform::RegCloseKey(key);
}

// Opens a fresh store object, as every provider operation does.
struct OpenStore {
  OpenStore() {
    CNQStoreInitData init;
    ok = store.Initialize(&init, &error);
  }
  std::vector<std::u16string> Ids() {
    CNQCredentialFilter all;
    all.FilterKind = kFilterAll;
    std::vector<CNQTokenInfoEx> list;
    EXPECT_TRUE(store.GetCredentials(1, &all, &list, &error)) << error.AppErr;
    std::vector<std::u16string> ids;
    for (const auto& t : list) ids.push_back(t.TokenId);
    return ids;
  }
  bool Add(const std::u16string& id) {
    CNQTokenInfoEx token = MakeToken(u"XEL", id);
    return store.AddCredentials(1, &token, &error);
  }
  CCCredentialStore store;
  CNQStoreError error;
  bool ok = false;
};

using Ids = std::vector<std::u16string>;

TEST(CredentialStore, FirstUseCreatesAnEmptyFileThenFileAndMirror) {
  const auto path = CredentialStorePath();
  EXPECT_EQ(path.filename(), "CredentialStore");
  EXPECT_EQ(path.parent_path().filename(), "XELAccessToolbar");
  {
    OpenStore s;
    ASSERT_TRUE(s.ok) << s.error.AppErr;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(Mirror(), "<none>");
    std::int32_t count = -1;
    CNQCredentialFilter xel;
    ASSERT_TRUE(s.store.GetCredentialCount(1, &xel, &count, &s.error));
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(s.Add(u"T1")) << s.error.AppErr;
  }
  std::string file = ReadFile(path);
  EXPECT_GT(file.size(), 40u);
  EXPECT_EQ(Mirror(), file);
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::others_read),
            std::filesystem::perms::none);
  // The secret is not in the file in the clear.
  EXPECT_EQ(file.find("MTIzNDU2"), std::string::npos);
  OpenStore again;
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.Ids(), Ids{u"T1"});
}

TEST(CredentialStore, SavesKeepTheResourceIdAndDuplicatesAreRefused) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  std::string first = ReadFile(CredentialStorePath());
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T2"));
    EXPECT_FALSE(s.Add(u"T2"));
    EXPECT_EQ(s.error.AppErr, kStoreTokenExists);
  }
  std::string second = ReadFile(CredentialStorePath());
  EXPECT_EQ(first.substr(0, 20), second.substr(0, 20));
  EXPECT_NE(first, second);
  OpenStore s;
  EXPECT_EQ(s.Ids(), (Ids{u"T1", u"T2"}));
}

TEST(CredentialStore, LostOrShortenedFileIsRestoredFromTheMirror) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const std::string saved = ReadFile(CredentialStorePath());
  for (int variant = 0; variant < 3; ++variant) {
    if (variant == 0) std::filesystem::remove(CredentialStorePath());
    if (variant == 1) WriteFile(CredentialStorePath(), "");
    if (variant == 2) WriteFile(CredentialStorePath(), saved.substr(0, 60));
    OpenStore s;
    ASSERT_TRUE(s.ok) << variant;
    EXPECT_EQ(s.Ids(), Ids{u"T1"}) << variant;
    EXPECT_EQ(ReadFile(CredentialStorePath()), saved) << variant;
  }
}

// A registry copy that lags behind the file (its update failed after the
// file was saved) or was emptied never rolls the store back: the copy only
// restores a file that has lost its store.
TEST(CredentialStore, AStaleOrEmptyMirrorNeverRollsTheFileBack) {
  auto setMirror = [](const std::string& bytes) {
    ASSERT_EQ(platform::RegSetBinary(platform::HKEY_CURRENT_USER, kMirrorKey, kMirrorValue,
                                     std::vector<platform::BYTE>(bytes.begin(), bytes.end())),
              platform::ERROR_SUCCESS);
  };
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const std::string afterT1 = ReadFile(CredentialStorePath());
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T2"));
  }
  const std::string afterT2 = ReadFile(CredentialStorePath());
  for (const std::string& stale : {afterT1, std::string(), std::string("garbage")}) {
    setMirror(stale);
    OpenStore s;
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.Ids(), (Ids{u"T1", u"T2"})) << stale.size();
    EXPECT_EQ(ReadFile(CredentialStorePath()), afterT2);
    // And the copy is made good, so that it never restores the older store.
    EXPECT_EQ(Mirror(), afterT2) << stale.size();
  }
  // A lost file still comes back from an intact copy, even an older one.
  setMirror(afterT1);
  std::filesystem::remove(CredentialStorePath());
  OpenStore s;
  EXPECT_EQ(s.Ids(), Ids{u"T1"});
}

// A file that no longer decrypts (damaged in place, whatever its length) is
// restored from an intact registry copy; without one it opens empty.
TEST(CredentialStore, DamagedFilesComeBackFromTheMirrorOrOpenEmpty) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const std::string saved = ReadFile(CredentialStorePath());

  // One flipped bit in the blob, and the check value altered: both keep the
  // length of the registry copy.
  std::string flipped = saved;
  flipped[flipped.size() - 5] = static_cast<char>(flipped[flipped.size() - 5] ^ 0x01);
  std::string altered = saved;
  for (int i = 20; i < 40; ++i) altered[i] = static_cast<char>(altered[i] ^ 0x5A);
  for (const std::string& damaged : {flipped, altered}) {
    WriteFile(CredentialStorePath(), damaged);
    OpenStore s;
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.Ids(), Ids{u"T1"});
    EXPECT_EQ(ReadFile(CredentialStorePath()), saved);
  }

  // Without a registry copy the altered file opens empty and the next save
  // keeps its resource ID.
  DeleteMirror();
  WriteFile(CredentialStorePath(), altered);
  {
    OpenStore s;
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.Ids().empty());
    ASSERT_TRUE(s.Add(u"T2"));
  }
  std::string rewritten = ReadFile(CredentialStorePath());
  EXPECT_EQ(rewritten.substr(0, 20), saved.substr(0, 20));
  {
    OpenStore s;
    EXPECT_EQ(s.Ids(), Ids{u"T2"});
  }

  // Without a mirror: a truncated blob and a 20-byte file open empty; the
  // 20-byte file is cut to nothing.
  DeleteMirror();
  WriteFile(CredentialStorePath(), rewritten.substr(0, rewritten.size() - 7));
  {
    OpenStore s;
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.Ids().empty());
  }
  WriteFile(CredentialStorePath(), rewritten.substr(0, 20));
  {
    OpenStore s;
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.Ids().empty());
  }
  EXPECT_EQ(std::filesystem::file_size(CredentialStorePath()), 0u);
}

// A store file brought from another machine (another key, another length)
// does not replace the user's own store: the registry copy wins.
TEST(CredentialStore, AForeignFileYieldsToTheUsersRegistryCopy) {
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"MINE"));
  }
  const std::string mine = ReadFile(CredentialStorePath());
  const std::string ourKey = ReadFile(key);
  // The other machine: its own key and a store of two tokens.
  std::filesystem::remove(key);
  WriteFile(key, std::string(32, '\x42'));
  std::filesystem::remove(CredentialStorePath());
  DeleteMirror();
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"THEIRS1"));
    ASSERT_TRUE(s.Add(u"THEIRS2"));
  }
  const std::string theirs = ReadFile(CredentialStorePath());
  ASSERT_NE(theirs.size(), mine.size());
  // Back on this machine, their file is copied over ours.
  std::filesystem::remove(key);
  WriteFile(key, ourKey);
  ASSERT_EQ(platform::RegSetBinary(platform::HKEY_CURRENT_USER, kMirrorKey, kMirrorValue,
                                   std::vector<platform::BYTE>(mine.begin(), mine.end())),
            platform::ERROR_SUCCESS);
  WriteFile(CredentialStorePath(), theirs);
  OpenStore s;
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.Ids(), Ids{u"MINE"});
  EXPECT_EQ(ReadFile(CredentialStorePath()), mine);
}

// The first listing of a new user needs no machine key: the store's ID is
// made at its first save.
TEST(CredentialStore, AnEmptyStoreOpensWithoutTheMachineKey) {
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  WriteFile(key, "damaged");
  {
    OpenStore s;
    ASSERT_TRUE(s.ok) << s.error.AppErr << "/" << s.error.SysErr;
    EXPECT_TRUE(s.Ids().empty());
    EXPECT_FALSE(s.Add(u"T1"));  // saving needs the key
  }
  EXPECT_EQ(std::filesystem::file_size(CredentialStorePath()), 0u);
}

// A store that exists is never opened empty for want of a usable key or of
// a readable registry copy: the next save would replace what they guard.
TEST(CredentialStore, NoUsableKeyOrUnreadableCopyFailsAndKeepsTheStore) {
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const std::string saved = ReadFile(CredentialStorePath());
  const std::string goodKey = ReadFile(key);
  for (const std::string& damaged : {std::string("damaged"), std::string()}) {
    if (damaged.empty()) {
      std::filesystem::remove(key);
    } else {
      WriteFile(key, damaged);
    }
    OpenStore s;
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error.AppErr, kStoreCipherFailed);
    EXPECT_EQ(static_cast<platform::DWORD>(s.error.SysErr), platform::NTE_BAD_KEY_STATE);
  }
  WriteFile(key, goodKey);
  EXPECT_EQ(ReadFile(CredentialStorePath()), saved);

  // The file is damaged and the user's hive cannot be read. (A process of
  // its own opens the store: this one keeps its hive connection open.)
  WriteFile(CredentialStorePath(), saved.substr(0, saved.size() - 3));
  WriteFile(platform::UserHivePath(), std::string(4096, '\x5A'));
  for (const char* side : {"-wal", "-shm"})
    std::filesystem::remove(platform::UserHivePath() + side);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OpenStore s;
    _exit(!s.ok && s.error.AppErr == kStoreResourceReadFailed &&
                  static_cast<platform::DWORD>(s.error.SysErr) == platform::ERROR_BADDB
              ? 0
              : 1);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_EQ(ReadFile(CredentialStorePath()), saved.substr(0, saved.size() - 3));
}

TEST(CredentialStore, AnotherMachinesKeyCannotOpenTheStore) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  std::filesystem::remove(key);
  WriteFile(key, std::string(32, '\x42'));
  OpenStore s;
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.Ids().empty());
}

TEST(CredentialStore, OperationsNeedInitialize) {
  CCCredentialStore store;
  CNQStoreError error;
  CNQCredentialFilter filter;
  std::vector<CNQTokenInfoEx> list;
  EXPECT_FALSE(store.GetCredentials(1, &filter, &list, &error));
  EXPECT_EQ(error.AppErr, kStoreNotInitialized);
  CNQTokenInfoEx token = MakeToken(u"XEL", u"T");
  EXPECT_FALSE(store.AddCredentials(1, &token, &error));
  EXPECT_EQ(error.AppErr, kStoreNotInitialized);
  EXPECT_FALSE(store.Initialize(nullptr, &error));
  EXPECT_EQ(error.AppErr, kStoreNullArgument);
  CCCredentialStore noParser(2, 0);
  CNQStoreInitData init;
  EXPECT_FALSE(noParser.Initialize(&init, &error));
}

TEST(CredentialStore, UpdateDeleteAndSetAreSaved) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
    ASSERT_TRUE(s.Add(u"T2"));
    CNQTokenInfoEx token = MakeToken(u"XEL", u"T1");
    token.EventUsage()->Counter = 99;
    ASSERT_TRUE(s.store.UpdateCredentials(1, &token, &s.error));
    CNQTokenUpdate update;
    update.TokenId = u"T1";
    update.FriendlyName = u"Renamed";
    ASSERT_TRUE(s.store.SetCredentials(1, &update, &s.error));
    std::u16string container = u"XEL", id = u"T2";
    ASSERT_TRUE(s.store.DeleteCredential(1, &container, &id, &s.error));
    EXPECT_FALSE(s.store.DeleteCredential(1, &container, &id, &s.error));
    EXPECT_EQ(s.error.AppErr, kStoreDeleteFailed);
    EXPECT_EQ(s.error.SysErr, kStoreTokenMissing);
  }
  OpenStore s;
  CNQCredentialFilter filter;
  filter.FilterKind = kFilterCredentialId;
  filter.TokenId = u"T1";
  std::vector<CNQTokenInfoEx> list;
  ASSERT_TRUE(s.store.GetCredentials(1, &filter, &list, &s.error));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].EventUsage()->Counter, 99u);
  EXPECT_EQ(list[0].FriendlyName, u"Renamed");
  EXPECT_EQ(s.Ids(), Ids{u"T1"});
}

// A process that writes the store and a second one that reads it.
TEST(CredentialStore, WrittenByOneProcessReadByAnother) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OpenStore s;
    _exit(s.ok && s.Add(u"FromChild") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  OpenStore s;
  EXPECT_EQ(s.Ids(), Ids{u"FromChild"});
}

// Counts T1 on by one in a store of its own, as one code's write-back does;
// the counter saved, or -1.
long long NextCounter() {
  OpenStore s;
  if (!s.ok) return -1;
  CNQCredentialFilter filter;
  filter.FilterKind = kFilterCredentialId;
  filter.TokenId = u"T1";
  std::vector<CNQTokenInfoEx> list;
  if (!s.store.GetCredentials(1, &filter, &list, &s.error) || list.size() != 1) return -1;
  CNQTokenInfoEx& token = list[0];
  token.EventUsage()->Counter += 1;
  if (!s.store.UpdateCredentials(1, &token, &s.error)) return -1;
  return token.EventUsage()->Counter;
}

// What a running process keeps between operations (its folder, the machine
// key it read) never hides what another process did meanwhile: the other
// process replaces the machine key, re-seals the store under it and counts
// on; this process then opens that store and counts on from there, so no
// counter value is handed out twice.
TEST(CredentialStore, AnotherProcessesKeyAndCountsAreSeenBetweenOperations) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const long long start = NextCounter();
  ASSERT_GT(start, 0);
  ASSERT_EQ(NextCounter(), start + 1);
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  const std::string oldKey = ReadFile(key);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      // Read under the old key, saved under a new one published meanwhile.
      OpenStore s;
      CNQCredentialFilter filter;
      filter.FilterKind = kFilterCredentialId;
      filter.TokenId = u"T1";
      std::vector<CNQTokenInfoEx> list;
      if (!s.ok || !s.store.GetCredentials(1, &filter, &list, &s.error) || list.size() != 1) {
        _exit(2);
      }
      std::string fresh = oldKey;
      for (char& c : fresh) c = static_cast<char>(c ^ 0x5A);
      const std::string temp = key.string() + ".new";
      WriteFile(temp, fresh);
      if (::rename(temp.c_str(), key.c_str()) != 0) _exit(3);
      list[0].EventUsage()->Counter += 1;
      if (!s.store.UpdateCredentials(1, &list[0], &s.error)) _exit(4);
    }
    _exit(NextCounter() == start + 3 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NE(ReadFile(key), oldKey);
  EXPECT_EQ(NextCounter(), start + 4);
  EXPECT_EQ(NextCounter(), start + 5);
  // The mirror holds the latest store too.
  EXPECT_EQ(Mirror(), ReadFile(CredentialStorePath()));
}

// Another process removes the whole store folder between two operations of
// this one, which made that folder before: the next operation makes it
// again (private), brings the store back from the registry copy and counts
// on from where it was, and what it saves is there for the next process.
TEST(CredentialStore, AStoreFolderRemovedByAnotherProcessIsMadeAgain) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const long long start = NextCounter();
  ASSERT_GT(start, 0);
  const std::filesystem::path folder = CredentialStorePath().parent_path();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const xel::test::ProgramResult removed =
        xel::test::RunProgram("/bin/rm", "-rf " + folder.string());
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_FALSE(std::filesystem::exists(folder));
    ASSERT_EQ(NextCounter(), start + 2 * round - 1);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(CredentialStorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A fresh process reads what this one saved, and counts on.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(NextCounter() == start + 2 * round ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The store folder is removed while a process is in the middle of an
// operation (it read the counter under the store's lock), and another
// process makes the folder again and counts on: the first process's save
// must not overwrite that, or one counter value would be handed out twice.
TEST(CredentialStore, ALockLostWithItsFolderSavesNothing) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const long long start = NextCounter();
  ASSERT_GT(start, 0);
  OpenStore s;
  ASSERT_TRUE(s.ok);
  CNQCredentialFilter filter;
  filter.FilterKind = kFilterCredentialId;
  filter.TokenId = u"T1";
  std::vector<CNQTokenInfoEx> list;
  ASSERT_TRUE(s.store.GetCredentials(1, &filter, &list, &s.error));
  ASSERT_EQ(list.size(), 1u);
  const std::filesystem::path folder = CredentialStorePath().parent_path();
  const xel::test::ProgramResult removed =
      xel::test::RunProgram("/bin/rm", "-rf " + folder.string());
  ASSERT_EQ(removed.status, 0) << removed.err;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(NextCounter() == start + 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  list[0].EventUsage()->Counter += 1;
  EXPECT_FALSE(s.store.UpdateCredentials(1, &list[0], &s.error))
      << "counter " << list[0].EventUsage()->Counter << " saved a second time";
  EXPECT_EQ(NextCounter(), start + 2);
}

// A save that fails while writing (here: the file size limit is hit) leaves
// the previous store readable and no temporary file behind.
TEST(CredentialStore, FailedSaveKeepsThePreviousStore) {
  {
    OpenStore s;
    ASSERT_TRUE(s.Add(u"T1"));
  }
  const std::string before = ReadFile(CredentialStorePath());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OpenStore s;
    if (!s.ok) _exit(2);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(before.size() + 4096),
                 static_cast<rlim_t>(before.size() + 4096)};
    setrlimit(RLIMIT_FSIZE, &limit);
    CNQTokenInfoEx big = MakeToken(u"XEL", u"Big");
    big.FriendlyName = std::u16string(64 * 1024, u'x');
    bool added = s.store.AddCredentials(1, &big, &s.error);
    _exit(!added && s.error.AppErr == kStoreWriteFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(CredentialStorePath()), before);
  EXPECT_EQ(xel::test::FolderEntries(CredentialStorePath().parent_path()),
            (std::vector<std::string>{"CredentialStore", "CredentialStore.lock"}));
  OpenStore s;
  EXPECT_EQ(s.Ids(), Ids{u"T1"});
}

}  // namespace
}  // namespace xel::store
