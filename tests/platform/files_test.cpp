#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "hermetic.h"
#include "platform/folders.h"

namespace xel::platform {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the previous one back.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
  mode_t previous;
};

TEST(Files, NewFilesAndFoldersArePrivateWhateverTheUmask) {
  ScopedUmask permissive(0);
  const auto root = xel::test::TestRoot() / "made";
  ASSERT_EQ(CreatePrivateDirectories(root / "a/b"), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root / "a/b"), 0700u);
  EXPECT_EQ(CreatePrivateDirectories(root / "a/b"), ERROR_SUCCESS);  // existing is fine

  std::FILE* log = OpenPrivateFileForAppend(root / "a/log.txt");
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  EXPECT_EQ(ModeOf(root / "a/log.txt"), 0600u);
  ASSERT_EQ(ReplaceFileAtomically(root / "a/list", "bytes"), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(root / "a/list"), 0600u);

  // A file where a folder should be is an error, not a success.
  xel::test::WriteFile(root / "file", "x");
  EXPECT_NE(CreatePrivateDirectories(root / "file/sub"), ERROR_SUCCESS);
}

// Only regular files are read, and opening something else never waits: a
// FIFO planted where a list or store is expected would otherwise block the
// reader until someone writes to it.
TEST(Files, OnlyRegularFilesAreReadAndNothingBlocks) {
  const auto fifo = xel::test::TestRoot() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  EXPECT_EQ(ReadWholeFile(fifo, 1024, &bytes), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenPrivateFileForAppend(fifo), nullptr);
  EXPECT_EQ(ReadWholeFile(xel::test::TestRoot(), 1024, &bytes), ERROR_ACCESS_DENIED);

  xel::test::WriteFile(xel::test::TestRoot() / "big", std::string(2000, 'x'));
  EXPECT_EQ(ReadWholeFile(xel::test::TestRoot() / "big", 1999, &bytes), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ReadWholeFile(xel::test::TestRoot() / "big", 2000, &bytes), ERROR_SUCCESS);
}

// The start of a file: a larger file gives its first bytes, a smaller one
// all of it; what is no regular file fails as for a whole read.
TEST(Files, TheStartOfAFileOfAnySize) {
  const auto file = xel::test::TestRoot() / "store";
  std::string content(70000, 'a');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  xel::test::WriteFile(file, content);
  std::string bytes;
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65537},
                            content.size(), content.size() + 1}) {
    ASSERT_EQ(ReadFileStart(file, limit, &bytes), ERROR_SUCCESS) << limit;
    EXPECT_EQ(bytes, content.substr(0, limit)) << limit;
  }
  EXPECT_EQ(ReadFileStart(xel::test::TestRoot() / "missing", 10, &bytes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFileStart(xel::test::TestRoot(), 10, &bytes), ERROR_ACCESS_DENIED);
}

// A save killed between its temporary file and the rename leaves the
// temporary behind; the next save of the same file clears those older than
// a minute and leaves younger ones (another process's save in progress).
TEST(Files, TemporariesOfKilledSavesAreCleared) {
  const auto folder = xel::test::TestRoot() / "saves";
  const auto stale = folder / ".Xel.xwl.AbC123";
  const auto young = folder / ".Xel.xwl.XyZ789";
  const auto other = folder / ".Xid.xwl.AbC123";
  for (const auto& path : {stale, young, other}) xel::test::WriteFile(path, "partial");
  const utimbuf old{::time(nullptr) - 300, ::time(nullptr) - 300};
  ASSERT_EQ(::utime(stale.c_str(), &old), 0);
  ASSERT_EQ(::utime(other.c_str(), &old), 0);
  ASSERT_EQ(ReplaceFileAtomically(folder / "Xel.xwl", "list"), ERROR_SUCCESS);
  EXPECT_EQ(xel::test::FolderEntries(folder),
            (std::vector<std::string>{".Xel.xwl.XyZ789", ".Xid.xwl.AbC123", "Xel.xwl"}));
}

TEST(Files, ProcessLockOrdersHoldersInAndAcrossProcesses) {
  const auto lockFile = xel::test::TestRoot() / "store.lock";
  const auto held = xel::test::TestRoot() / "held";
  const auto waiting = xel::test::TestRoot() / "waiting";
  // The other process starts before any lock is taken here: a child made
  // by fork shares its parent's open lock files.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (!std::filesystem::exists(held)) ::usleep(1000);
    ProcessLock theirs;
    // Refused while the parent holds it, then granted once it lets go (the
    // parent releases after it sees this process waiting).
    if (theirs.Acquire(lockFile, 20) != ERROR_SHARING_VIOLATION) _exit(1);
    xel::test::WriteFile(waiting, "");
    _exit(theirs.Acquire(lockFile, 60000) == ERROR_SUCCESS ? 0 : 2);
  }
  ProcessLock first;
  ASSERT_EQ(first.Acquire(lockFile), ERROR_SUCCESS);
  EXPECT_EQ(first.Acquire(lockFile), ERROR_SUCCESS);  // held already
  ProcessLock second;
  EXPECT_EQ(second.Acquire(lockFile, 20), ERROR_SHARING_VIOLATION);
  xel::test::WriteFile(held, "");
  while (!std::filesystem::exists(waiting)) ::usleep(1000);
  first.Release();
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  // The child's lock died with it.
  EXPECT_EQ(second.Acquire(lockFile, 0), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(lockFile), 0600u);
}

// Paths are bytes: a name that is not valid UTF-8 survives the trip through
// the product's UTF-16 text unchanged, and valid names read as text.
TEST(Files, PathsKeepTheirBytesThroughUtf16) {
  const std::filesystem::path paths[] = {
      "/home/caf\xE9/data", "/home/caf\xC3\xA9/data",       "/x/\xFF\xFE\xC3",
      "/x/\xED\xA0\x80",    "/x/\xF0\x9F\x94\x91/\xE2\x82", "/plain/ascii"};
  for (const auto& path : paths) {
    EXPECT_EQ(ToPath(FromPath(path)).native(), path.native()) << path;
  }
  EXPECT_EQ(FromPath("/home/caf\xC3\xA9"), u"/home/caf\u00E9");
  EXPECT_EQ(FromPath("/home/caf\xE9"), u"/home/caf\xDCE9");
}

}  // namespace
}  // namespace xel::platform
