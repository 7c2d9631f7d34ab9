// Whole-file reads and atomic whole-file replacement.
//
// Files whose loss would lose data are never rewritten in place: the new
// content goes to a temporary file in the same folder, is flushed to disk,
// and is renamed over the old file, so a reader sees either the old or the
// new content and a crash in the middle leaves the old file intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace xel::platform {

// Reads the whole file. ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_NOT_ENOUGH_MEMORY when it is larger than `maxSize` (nothing is
// returned then), ERROR_ACCESS_DENIED when it cannot be opened or is not a
// regular file, ERROR_READ_FAULT on an I/O error.
[[nodiscard]] DWORD ReadWholeFile(const std::filesystem::path& path, std::size_t maxSize,
                                  std::string* bytes);

// Reads the whole file as ReadWholeFile does, for a file that is private to
// the user: one of the user's that others may read or write is made 0600
// first.
[[nodiscard]] DWORD ReadPrivateFile(const std::filesystem::path& path, std::size_t maxSize,
                                    std::string* bytes);

// Reads the first `maxSize` bytes of the file (all of a smaller one). As
// ReadWholeFile, but a larger file is no error.
[[nodiscard]] DWORD ReadFileStart(const std::filesystem::path& path, std::size_t maxSize,
                                  std::string* bytes);

// Replaces the file with `bytes` atomically (temporary file, fsync, rename,
// fsync of the folder). The file gets mode 0600 when it is new and keeps its
// mode when it is replaced. ERROR_SUCCESS, or ERROR_ACCESS_DENIED,
// ERROR_PATH_NOT_FOUND, ERROR_WRITE_FAULT; on failure the old file is left as
// it was and no temporary file remains. Temporary files of this file that a
// killed process left behind (older than a minute) are removed as well, by
// the first replacement of the file in each process.
[[nodiscard]] DWORD ReplaceFileAtomically(const std::filesystem::path& path,
                                          std::string_view bytes);

// As ReplaceFileAtomically, for a file that is private to the user: the new
// file is 0600 whatever the mode of the one it replaces (which is not
// looked at).
[[nodiscard]] DWORD ReplacePrivateFileAtomically(const std::filesystem::path& path,
                                                 std::string_view bytes);

// Creates a folder and its missing parents. Every folder it creates is
// private to the user (0700, whatever the umask); existing folders are left
// as they are. ERROR_SUCCESS, ERROR_ACCESS_DENIED or ERROR_PATH_NOT_FOUND.
[[nodiscard]] DWORD CreatePrivateDirectories(const std::filesystem::path& folder);

// Opens a file for appending, creating it private to the user (0600,
// whatever the umask) when missing. Only a regular file is opened (a FIFO or
// a device never blocks the caller). Null on failure.
std::FILE* OpenPrivateFileForAppend(const std::filesystem::path& path);

// What identifies one version of a file: a replacement (new inode) or a
// change in place (size, modification time) gives a different stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;
  std::int64_t modifiedNs = 0;
  bool exists = false;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file now; a missing file gives a stamp with exists false.
FileStamp GetFileStamp(const std::filesystem::path& path);

// An exclusive lock shared by every process of the machine: an advisory
// lock on a lock file, created private to the user when missing. It orders
// read-change-write sequences on files that several processes share (the
// credential store, the site lists). The lock is tied to this object's open
// file, so two objects conflict even within one process; it is released by
// Release, by destruction, and by the kernel when the process dies.
class ProcessLock {
 public:
  // Default wait for a lock held by someone else.
  static constexpr unsigned kDefaultWaitMs = 30000;

  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Takes the lock, waiting at most `waitMs`. ERROR_SUCCESS (also when this
  // object holds it already), ERROR_SHARING_VIOLATION when the wait ran out,
  // or the error of opening the lock file.
  [[nodiscard]] DWORD Acquire(const std::filesystem::path& lockFile,
                              unsigned waitMs = kDefaultWaitMs);
  void Release();
  bool Held() const { return fd_ >= 0; }
  // Whether the lock is held and its file is still the one at its path:
  // a lock file removed meanwhile (with its folder, say) lets another
  // process take the lock on a new file, so the lock held guards nothing.
  bool StillHeld() const;

 private:
  DWORD AcquireOnce(const std::filesystem::path& lockFile, unsigned waitMs);

  int fd_ = -1;
  // The locked file's identity, from its descriptor.
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::filesystem::path path_;
};

}  // namespace xel::platform
