// xelctl's command table. Each command family lives in its own source file
// and registers itself with a static XelctlCommand object:
//
//   static const XelctlCommand kOtp{"otp", "Print a security code", kOtpHelp, RunOtp};
//
// `run` receives the arguments after the command name and returns the exit
// status (0 success, 1 failure, 2 usage error).
#pragma once

#include <string>
#include <vector>

namespace xelctl {

using Args = std::vector<std::string>;
using CommandFn = int (*)(const Args& args);

struct XelctlCommand {
  XelctlCommand(const char* name, const char* summary, const char* help, CommandFn run);
  const char* name;
  const char* summary;
  const char* help;
  CommandFn run;
};

// Prints "xelctl: <message>" on stderr and returns `status`.
int Fail(const std::string& message, int status = 1);
// Prints a usage error with a pointer to the command's help; returns 2.
int Usage(const char* command, const std::string& message);
// True when args holds -h or --help.
bool WantsHelp(const Args& args);

}  // namespace xelctl
