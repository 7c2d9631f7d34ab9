// A program started by a test, with its standard output and error read line
// by line, for tests that need several real processes at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace xel::test {

class ChildProcess {
 public:
  // Starts `argv[0]` with the test's environment.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();  // kills a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line of standard output / error, waiting at most `timeoutMs`;
  // nothing at the end of the stream or when the time passes.
  std::optional<std::string> OutLine(int timeoutMs = 20000);
  std::optional<std::string> ErrLine(int timeoutMs = 20000);
  // Reads standard error until a line contains `text`; false when it does
  // not come.
  bool WaitForErr(const std::string& text, int timeoutMs = 20000);
  // Reads standard error to its end (after the child exited).
  void DrainErr();
  // Everything read from standard error so far.
  const std::string& ErrSeen() const { return errSeen_; }

  void Signal(int signal);
  void CloseInput();
  // The exit status (-1 when killed by a signal), waiting at most
  // `timeoutMs`; nothing when it still runs then.
  std::optional<int> Wait(int timeoutMs = 20000);

 private:
  std::optional<std::string> Line(int fd, std::string* buffer, int timeoutMs, bool err);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  std::string errSeen_;
  std::optional<int> status_;
};

}  // namespace xel::test
