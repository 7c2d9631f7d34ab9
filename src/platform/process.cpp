/*
 * Reports the current process's ID and executable base name, and starts programs for
 * ShellExecuteW. The Windows path becomes a POSIX executable that is checked before argv is built.
 * Then two forks run: the middle process starts a new session, forks the program and exits, and
 * the caller reaps it at once. A close-on-exec pipe carries the program's errno back when setup or
 * exec fails.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace xel::platform {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

std::u16string ProcessModuleBaseName() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  return Widen(exe.filename().string());
}

// The name is cut to size-1 units: with size 3 and "app" only "ap" is copied. On an empty base
// name, ProcessModuleBaseName has already set the last error.
DWORD GetModuleBaseNameW(char16_t* name, DWORD size) {
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base = ProcessModuleBaseName();
  if (base.empty()) return 0;
  DWORD count = static_cast<DWORD>(std::min<std::size_t>(base.size(), size - 1));
  base.copy(name, count);
  name[count] = u'\0';
  return count;
}

}  // namespace xel::platform

// ---- ShellExecuteW ------------------------------------------------------------

namespace xel::platform {

namespace {

// The error code itself becomes the returned handle value.
HINSTANCE ShellError(DWORD error) {
  SetLastError(error);
  return reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(error));
}

// Splits a parameter string at spaces and tabs; double quotes group.
std::vector<std::string> SplitParameters(const std::string& text) {
  // Quotes are dropped and only toggle grouping, and a quote starts a word, so `a "b c" ""` gives
  // {"a", "b c", ""}; backslashes do not escape.
  std::vector<std::string> args;
  std::string current;
  bool inWord = false;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) args.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current += c;
      inWord = true;
    }
  }
  if (inWord) args.push_back(current);
  return args;
}

}  // namespace

// Invalid UTF-16 gives an empty result. The suffix test ignores case, so "C:\Tools\App.EXE"
// becomes "C:/Tools/App", while a bare ".exe" is kept.
std::string ExecutableFromWindowsPath(std::u16string_view file) {
  std::string path;
  if (!Utf16ToUtf8(file, &path)) return {};
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() > 4) {
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (suffix == ".exe") path.resize(path.size() - 4);
  }
  return path;
}

HINSTANCE ShellExecuteW(HWND, const char16_t* verb, const char16_t* file,
                        const char16_t* parameters, const char16_t* directory, int) {
  if (verb != nullptr && std::u16string_view(verb) != u"open" && *verb != u'\0') {
    return ShellError(ERROR_NOT_SUPPORTED);
  }
  if (file == nullptr || *file == u'\0') return ShellError(ERROR_FILE_NOT_FOUND);
  const std::string program = ExecutableFromWindowsPath(file);
  if (program.empty()) return ShellError(ERROR_FILE_NOT_FOUND);
  std::string params;
  if (parameters != nullptr && !Utf16ToUtf8(parameters, &params)) {
    return ShellError(ERROR_FILE_NOT_FOUND);
  }
  std::string workdir;
  if (directory != nullptr && *directory != u'\0') {
    workdir = ExecutableFromWindowsPath(directory);
  }
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(program).parent_path();
  // Checking the directory first lets a missing folder report ERROR_PATH_NOT_FOUND instead of
  // ERROR_FILE_NOT_FOUND.
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    return ShellError(ERROR_PATH_NOT_FOUND);
  }
  if (::access(program.c_str(), F_OK) != 0) return ShellError(ERROR_FILE_NOT_FOUND);
  if (::access(program.c_str(), X_OK) != 0 || std::filesystem::is_directory(program, ec)) {
    return ShellError(ERROR_ACCESS_DENIED);
  }

  // Everything the children need is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> args = SplitParameters(params);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program reads nothing of ours: a browser's native-messaging host
  // has the browser's port on its standard input.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) return ShellError(ERROR_NOT_ENOUGH_MEMORY);
  // Both pipe ends are close-on-exec, so a successful exec closes the program's write end and the
  // caller's read sees end-of-file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(nothing);
    return ShellError(ERROR_NOT_ENOUGH_MEMORY);
  }

  // Two forks: the program is adopted by init (or the session's subreaper)
  // and never stays behind as our zombie.
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(nothing);
    ::close(report[0]);
    ::close(report[1]);
    return ShellError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // The middle process leaves the caller's session, forks the program and exits at once, with
  // status 1 when that fork failed.
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    // dup2 clears close-on-exec on the new descriptor, so standard input stays open across exec.
    if (::dup2(nothing, STDIN_FILENO) < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    // Reached only when execv fails; its errno goes back through the pipe.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(nothing);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes at exec; an errno arrives only when the start failed.
  int childErrno = 0;
  ssize_t got;
  // The read returns once every write end is closed: the caller's already, the middle's at its
  // exit, the program's at exec or _exit. It gets 0 bytes after a successful start and a whole
  // errno after a failed one.
  while ((got = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A nonzero middle exit means the second fork failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ShellError(ERROR_NOT_ENOUGH_MEMORY);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    return ShellError(childErrno == ENOENT    ? ERROR_FILE_NOT_FOUND
                      : childErrno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                              : ERROR_ACCESS_DENIED);
  }
  return reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(42));
}

}  // namespace xel::platform
