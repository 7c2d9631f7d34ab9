/*
 * Tests for saving and loading list files. They check that a save replaces the file in one step,
 * that the file and its folders are private, and that a failed save leaves the old file as it was.
 * They check that unreadable or oversized files load as the empty list, with a warning for
 * oversized ones, in both plain and sealed files. They also check the byte limit of ReadWholeFile.
 * Each test works under the hermetic TestRoot folder, and most compare the whole loaded list with
 * the one saved.
 */
#include "relyingparty/list_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "hermetic.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/text.h"
#include "relyingparty/list_format.h"
#include "relyingparty/relying_party_manager.h"
#include "relyingparty/sealed_list_file.h"

namespace xel::relyingparty {
namespace {

using xel::test::FolderEntries;

// The map key and the record's Domain are set to the same text, because the tests compare whole
// lists and a loaded record keeps both.
XELRelyingPartyList OneSite(const std::string& domain) {
  XELRelyingPartyList list;
  list.RelyingParties[domain].Domain = domain;
  return list;
}

TEST(PlainListFile, SavesAtomicallyAndPrivately) {
  auto folder = xel::test::TestRoot() / "lists";
  std::filesystem::create_directories(folder);
  auto path = folder / "Xel.xwl";
  PlainListFile file;
  ASSERT_TRUE(file.Save(path, OneSite("a.test")));
  EXPECT_EQ(xel::test::ReadFile(path), WriteRelyingPartyList(OneSite("a.test")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; st_mode also carries the file-type bits, which would
  // make a plain equality fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A replacement keeps the file's mode and leaves no temporary file.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(file.Save(path, OneSite("b.test")));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the target name is left, so the temporary file used for the save was renamed into place
  // or removed.
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"Xel.xwl"});
  XELRelyingPartyList back;
  ASSERT_TRUE(file.Load(path, &back));
  EXPECT_EQ(back, OneSite("b.test"));
}

TEST(PlainListFile, ReadersNeverSeeAHalfWrittenList) {
  // Another process reads the list while this one rewrites it: every read
  // must give one whole version or the other.
  auto path = xel::test::TestRoot() / "Xel.xwl";
  // a holds 2000 domains and b only the 1000 odd-numbered ones, so their bytes differ in length
  // and content; any mix of the two equals neither list.
  XELRelyingPartyList a, b;
  for (int i = 0; i < 2000; ++i) {
    std::string d = "site" + std::to_string(i) + ".test";
    a.RelyingParties[d].Domain = d;
    if (i % 2) b.RelyingParties[d].Domain = d;
  }
  PlainListFile file;
  ASSERT_TRUE(file.Save(path, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      XELRelyingPartyList got;
      // A failed Load counts as torn too, because the file exists from the first save onwards and
      // should never be missing or partial.
      if (!PlainListFile().Load(path, &got) || (got != a && got != b)) ++torn;
      ++reads;
    }
  });
  // Even rounds write b and odd rounds write a, so the file alternates between the two lists for
  // 40 saves while the reader runs.
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(file.Save(path, round % 2 ? a : b));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(PlainListFile, AFailedSaveLeavesTheOldFile) {
  auto folder = xel::test::TestRoot() / "lists";
  std::filesystem::create_directories(folder);
  PlainListFile file;
  // The target is a folder: the final rename fails; nothing is left behind.
  auto blocked = folder / "Xel.xwl";
  // The folder is given an entry so that it is not empty and cannot be replaced by the final
  // rename.
  std::filesystem::create_directories(blocked / "inner");
  EXPECT_FALSE(file.Save(blocked, OneSite("a.test")));
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"Xel.xwl"});
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  // A missing parent folder and an empty path must both fail without creating anything.
  EXPECT_FALSE(file.Save(folder / "missing" / "Xel.xwl", OneSite("a.test")));
  EXPECT_FALSE(file.Save({}, OneSite("a.test")));
}

TEST(PlainListFile, UnreadableFilesLoadAsEmptyLists) {
  // Events are captured in memory for the whole loop, where only the oversized case is expected to
  // report.
  xel::platform::MemoryEventSink events;  // the oversized file is reported
  xel::platform::ScopedEventSink scoped(&events);
  auto folder = xel::test::TestRoot() / "lists";
  std::filesystem::create_directories(folder);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"missing", [](const std::filesystem::path&) {}},
      {"empty", [](const std::filesystem::path& p) { xel::test::WriteFile(p, ""); }},
      {"garbage",
       [](const std::filesystem::path& p) { xel::test::WriteFile(p, "\x0a\0\0\0junkjunkjunk"); }},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      // Nobody writes to it: reading it would block the browser for good.
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // Larger than any list may be (sparse, so it costs no disk).
      {"oversized",
       [](const std::filesystem::path& p) {
         xel::test::WriteFile(p, WriteRelyingPartyList(OneSite("a.test")));
         // Extending the file leaves a hole, so the size is one byte over the bound without
         // writing the bytes.
         std::filesystem::resize_file(p, kMaxListFileBytes + 1);
       }},
  };
  for (const Case& c : cases) {
    auto path = folder / c.name;
    c.make(path);
    XELRelyingPartyList list;
    // Each case must fail and leave the output list equal to a default list.
    EXPECT_FALSE(PlainListFile().Load(path, &list)) << c.name;
    EXPECT_EQ(list, XELRelyingPartyList{}) << c.name;
  }
}

// A list exactly as large as a list file may be loads; one byte more loads
// as the empty list and is reported, for plain and sealed files alike.
TEST(ListFiles, AFileOverTheSizeBoundLoadsAsTheEmptyListWithAWarning) {
  // overhead is the serialised size of a one-site list with an empty Organization. Its length
  // prefix is already counted, so an Organization of L bytes adds exactly L; with extra 1 the
  // total is kMaxListFileBytes + 1.
  const std::size_t overhead = WriteRelyingPartyList(OneSite("a.test")).size();
  struct Case {
    std::string name;
    std::shared_ptr<ListFile> file;
  } cases[] = {{"plain", std::make_shared<PlainListFile>()},
               {"sealed", std::make_shared<SealedListFile>()}};
  for (const Case& c : cases) {
    for (std::size_t extra : {0, 1}) {
      const std::string what = c.name + " +" + std::to_string(extra);
      XELRelyingPartyList list = OneSite("a.test");
      list.RelyingParties["a.test"].Organization.assign(kMaxListFileBytes - overhead + extra, 'x');
      ASSERT_EQ(WriteRelyingPartyList(list).size(), kMaxListFileBytes + extra);
      auto path = xel::test::TestRoot() / "Xel.xwl";
      // Saving above the bound succeeds; the bound is enforced only when loading.
      ASSERT_TRUE(c.file->Save(path, list));

      // The sink is installed after the save, so only events from the load are counted.
      xel::platform::MemoryEventSink events;
      xel::platform::ScopedEventSink scoped(&events);
      XELRelyingPartyList loaded;
      EXPECT_EQ(c.file->Load(path, &loaded), extra == 0) << what;
      EXPECT_EQ(loaded, extra == 0 ? list : XELRelyingPartyList{}) << what;
      const auto reported = events.Events();
      // extra is 0 or 1, so a file at the bound reports nothing and a file one byte over reports
      // exactly one warning.
      ASSERT_EQ(reported.size(), extra) << what;
      if (extra == 0) continue;
      EXPECT_EQ(reported[0].type, xel::platform::EVENTLOG_WARNING_TYPE);
      ASSERT_EQ(reported[0].strings.size(), 1u);
      // For the sealed case, the bound named in the message is 64 bytes larger than the plain one.
      EXPECT_EQ(reported[0].strings[0],
                u"The list file Xel.xwl is larger than " +
                    xel::platform::Widen(std::to_string(kMaxListFileBytes +
                                                        (c.name == "sealed" ? 64 : 0))) +
                    u" bytes; it was not loaded.");
    }
  }
}

// Whatever the umask, the folders made for the lists are the user's alone,
// and so are the list file and its lock file.
TEST(ListFiles, FoldersAndFilesArePrivate) {
  // With a zero umask, created modes are not masked, so 0700 and 0600 must come from the code
  // itself.
  const mode_t previous = ::umask(0);
  const auto dataHome = xel::test::HomeDir() / ".local/share";
  std::vector<std::filesystem::path> made;
  // Walks from the deepest relative folder up to its first component and records only the folders
  // that do not exist yet. The modes of folders that already existed are not the code's doing.
  for (auto p = std::filesystem::path("xelaccess/LocalLow/Kestrix"); !p.empty();
       p = p.parent_path()) {
    if (!std::filesystem::exists(dataHome / p)) made.push_back(dataHome / p);
  }
  // ListFilePath is expected to create the folders recorded above, since their modes are checked
  // right after.
  const auto path = ListFilePath(kRelyingPartyListFileName);
  ASSERT_EQ(path.parent_path(), dataHome / "xelaccess/LocalLow/Kestrix");
  ASSERT_FALSE(made.empty());
  for (const auto& folder : made) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_TRUE(SaveListFile(path, OneSite("a.test")));
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
  // The lock file checked below must exist after this call, so it is created here or by the
  // manager before it.
  EXPECT_TRUE(m->MarkRegistered("https://a.test/"));
  ::umask(previous);
  for (const auto& file : {path, ListLockFilePath(path)}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(PlainListFile, ReadWholeFileHonoursTheLimit) {
  auto path = xel::test::TestRoot() / "f";
  xel::test::WriteFile(path, "12345");
  std::string bytes;
  // The limit includes the last byte: a 5-byte file reads with limit 5 but fails with limit 4,
  // with ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(xel::platform::ReadWholeFile(path, 5, &bytes), xel::platform::ERROR_SUCCESS);
  EXPECT_EQ(bytes, "12345");
  EXPECT_EQ(xel::platform::ReadWholeFile(path, 4, &bytes), xel::platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(xel::platform::ReadWholeFile(path.string() + "x", 4, &bytes),
            xel::platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace xel::relyingparty
