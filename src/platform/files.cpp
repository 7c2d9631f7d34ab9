#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

DWORD ReadWholeFile(const std::filesystem::path& path, std::size_t maxSize, std::string* bytes) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno, ERROR_READ_FAULT);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return ERROR_READ_FAULT;
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (static_cast<unsigned long long>(st.st_size) > maxSize) return ERROR_NOT_ENOUGH_MEMORY;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_READ_FAULT;
    }
    if (n == 0) break;
    // The file may grow while it is read; the limit holds all the same.
    if (out.size() + static_cast<size_t>(n) > maxSize) return ERROR_NOT_ENOUGH_MEMORY;
    out.append(buffer, static_cast<size_t>(n));
  }
  *bytes = std::move(out);
  return ERROR_SUCCESS;
}

DWORD ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd f;
  f.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (f.fd < 0) return FromErrno(errno, ERROR_WRITE_FAULT);
  auto fail = [&](DWORD error) {
    ::unlink(temp.c_str());
    return error;
  };
  // Keep the mode of the file being replaced; a new file is private (mkostemp's 0600).
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) ::fchmod(f.fd, old.st_mode & 07777);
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
  return ERROR_SUCCESS;
}

}  // namespace xel::platform
