#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace xel::platform {

namespace {

DWORD FromErrno(int error, DWORD otherwise) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return otherwise;
  }
}

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

// Reads up to `maxSize` bytes; a larger file fails, or with `cut` gives its
// first `maxSize` bytes. With `makePrivate`, a file of the user's that
// others may read or write is made 0600 first.
DWORD ReadFileUpTo(const std::filesystem::path& path, std::size_t maxSize, bool cut,
                   bool makePrivate, std::string* bytes) {
  Fd f;
  // Opened without blocking: opening a FIFO for reading would otherwise
  // wait for a writer that may never come. Only regular files are read,
  // and for those the flag changes nothing, so it stays set.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno, ERROR_READ_FAULT);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return ERROR_READ_FAULT;
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (makePrivate && (st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) {
    ::fchmod(f.fd, 0600);
  }
  if (!cut && static_cast<unsigned long long>(st.st_size) > maxSize) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // One read of the size the file has (and a byte more, to see its end)
  // takes the whole of a file that does not change; a file that grows
  // meanwhile is read on until its end.
  const std::size_t expected = std::min<std::size_t>(static_cast<size_t>(st.st_size), maxSize);
  std::string out(expected + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, maxSize + 1));
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_READ_FAULT;
    }
    got += static_cast<size_t>(n);
    // The file may grow while it is read; the limit holds all the same.
    if (got > maxSize) {
      if (!cut) return ERROR_NOT_ENOUGH_MEMORY;
      got = maxSize;
      break;
    }
    if (n == 0 || (got == expected && got < out.size())) break;
  }
  out.resize(got);
  *bytes = std::move(out);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadWholeFile(const std::filesystem::path& path, std::size_t maxSize, std::string* bytes) {
  return ReadFileUpTo(path, maxSize, false, false, bytes);
}

DWORD ReadPrivateFile(const std::filesystem::path& path, std::size_t maxSize, std::string* bytes) {
  return ReadFileUpTo(path, maxSize, false, true, bytes);
}

DWORD ReadFileStart(const std::filesystem::path& path, std::size_t maxSize, std::string* bytes) {
  return ReadFileUpTo(path, maxSize, true, false, bytes);
}

namespace {

// Temporary files are named ".<name>.XXXXXX" beside the file they replace.
std::string TempPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

// Removes the temporary files of `path` that a process killed in the middle
// of a save left behind. A save takes well under a minute, so an older one
// belongs to nobody any more; a younger one may be another process's save in
// progress and is left alone.
void RemoveStaleTemporaries(const std::filesystem::path& folder,
                            const std::filesystem::path& path) {
  const std::string prefix = TempPrefix(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - st.st_mtime < 60) continue;
    stale.push_back(name);
  }
  for (const std::string& name : stale) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

// Whether this is the first replacement of `path` in this process, which
// sweeps its stale temporaries. A running process's own saves leave none
// behind; what a save killed in another process leaves is swept by the next
// process that saves the file, so a directory scan per save buys nothing.
bool FirstSweep(const std::filesystem::path& path) {
  static std::mutex* mutex = new std::mutex;  // kept for the process's life
  static std::set<std::string>* swept = new std::set<std::string>;
  std::lock_guard hold(*mutex);
  return swept->insert(path.string()).second;
}

// The new file gets the mode of the one it replaces unless `privateMode`,
// which makes it 0600 (mkostemp's mode) without a look at the old file.
DWORD Replace(const std::filesystem::path& path, std::string_view bytes, bool privateMode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / (TempPrefix(path) + "XXXXXX")).string();
  Fd f;
  f.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (f.fd < 0) return FromErrno(errno, ERROR_WRITE_FAULT);
  auto fail = [&](DWORD error) {
    ::unlink(temp.c_str());
    return error;
  };
  // Keep the mode of the file being replaced; a new file is private (mkostemp's 0600).
  struct stat old {};
  if (!privateMode && ::stat(path.c_str(), &old) == 0) ::fchmod(f.fd, old.st_mode & 07777);
  if (!WriteAll(f.fd, bytes)) return fail(FromErrno(errno, ERROR_WRITE_FAULT));
  if (::fsync(f.fd) != 0) return fail(ERROR_WRITE_FAULT);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(ERROR_WRITE_FAULT);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(FromErrno(errno, ERROR_WRITE_FAULT));
  // Make the rename itself durable.
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
  if (FirstSweep(path)) RemoveStaleTemporaries(folder, path);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  return Replace(path, bytes, false);
}

DWORD ReplacePrivateFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  return Replace(path, bytes, true);
}

DWORD CreatePrivateDirectories(const std::filesystem::path& folder) {
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  // Mostly the folder is there already: one look settles that, where trying
  // to make each component would fail once per component.
  struct stat existing {};
  if (::stat(folder.c_str(), &existing) == 0) {
    return S_ISDIR(existing.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
  }
  // From the top down, so that each folder made gets its mode before
  // anything is put into it.
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      ::chmod(partial.c_str(), 0700);  // the umask may have taken bits away
      continue;
    }
    if (errno != EEXIST) return FromErrno(errno, ERROR_ACCESS_DENIED);
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

std::FILE* OpenPrivateFileForAppend(const std::filesystem::path& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "ab");
  if (file == nullptr) ::close(fd);
  return file;
}

FileStamp GetFileStamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return StampOf(st);
}

ProcessLock::~ProcessLock() { Release(); }

void ProcessLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
}

namespace {

// Whether `path` names the file of device `dev` and inode `ino` (those of
// an open descriptor, taken when it was opened: they never change).
bool NamesFile(const std::filesystem::path& path, std::uint64_t dev, std::uint64_t ino) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == dev && named.st_ino == ino;
}

}  // namespace

bool ProcessLock::StillHeld() const { return fd_ >= 0 && NamesFile(path_, dev_, ino_); }

DWORD ProcessLock::Acquire(const std::filesystem::path& lockFile, unsigned waitMs) {
  if (fd_ >= 0) return ERROR_SUCCESS;
  // A lock taken on a file that was removed (or replaced) between its open
  // and the lock guards nothing: the file at the path is opened again.
  for (int attempt = 0;; ++attempt) {
    const DWORD rc = AcquireOnce(lockFile, waitMs);
    if (rc != ERROR_SUCCESS) return rc;
    if (NamesFile(lockFile, dev_, ino_)) break;
    Release();
    if (attempt == 16) return ERROR_SHARING_VIOLATION;
  }
  path_ = lockFile;
  return ERROR_SUCCESS;
}

DWORD ProcessLock::AcquireOnce(const std::filesystem::path& lockFile, unsigned waitMs) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    // A lock file that another account made readable only (or a read-only
    // folder holding one) can still carry the lock.
    fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return FromErrno(errno, ERROR_ACCESS_DENIED);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // Poll with a growing pause: flock has no timed wait, and a holder that
  // hangs must not hang every other process with it.
  unsigned waitedMs = 0;
  unsigned pauseMs = 1;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    if (error != EWOULDBLOCK || waitedMs >= waitMs) {
      ::close(fd);
      return error == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : FromErrno(error, ERROR_ACCESS_DENIED);
    }
    struct timespec pause {
      0, static_cast<long>(pauseMs) * 1000000L
    };
    ::nanosleep(&pause, nullptr);
    waitedMs += pauseMs;
    pauseMs = pauseMs < 4 ? pauseMs * 2 : 5;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return ERROR_SUCCESS;
}

}  // namespace xel::platform
