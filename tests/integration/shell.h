// Runs a shell script in the test's own folder and environment (its
// machine root, home and XDG folders), as a user's shell would.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hermetic.h"

namespace xel::test {

struct ShellResult {
  int status = -1;  // exit status; -1 when the shell did not exit normally
  std::string out;
  std::string err;
};

inline ShellResult Shell(const std::string& script) {
  const std::string outFile = (TestRoot() / "shell.out").string();
  const std::string errFile = (TestRoot() / "shell.err").string();
  ShellResult result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    if (::chdir(TestRoot().c_str()) != 0) ::_exit(127);
    if (!std::freopen(outFile.c_str(), "w", stdout) ||
        !std::freopen(errFile.c_str(), "w", stderr)) {
      ::_exit(127);
    }
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0) {
  }
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = ReadFile(outFile);
  result.err = ReadFile(errFile);
  return result;
}

}  // namespace xel::test
