// xelctl: the command line for admins and developers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "command.h"

namespace xelctl {

namespace {

// The table is a function-local static, so it is built on first use. The command objects in the
// other files register themselves from their own static constructors before main runs, and this
// avoids depending on the order those files are initialized.
std::map<std::string, const XelctlCommand*>& Table() {
  static std::map<std::string, const XelctlCommand*> table;
  return table;
}

void PrintOverview() {
  std::cout << "usage: xelctl <command> [arguments]\n\n"
               "XEL Access administration and developer tool.\n\n"
               "commands:\n";
  // The map is ordered by name, so commands are listed alphabetically.
  for (const auto& [name, command] : Table()) {
    std::printf("  %-10s %s\n", name.c_str(), command->summary);
  }
  std::cout << "\nRun 'xelctl help <command>' or 'xelctl <command> --help' for details.\n";
}

}  // namespace

XelctlCommand::XelctlCommand(const char* n, const char* s, const char* h, CommandFn r)
    : name(n), summary(s), help(h), run(r) {
  // A later command with the same name replaces the earlier entry.
  Table()[n] = this;
}

int Fail(const std::string& message, int status) {
  std::cerr << "xelctl: " << message << "\n";
  return status;
}

int Usage(const char* command, const std::string& message) {
  std::cerr << "xelctl " << command << ": " << message << "\n"
            << "Run 'xelctl " << command << " --help' for usage.\n";
  return 2;
}

bool WantsHelp(const Args& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "-h" || a == "--help"; });
}

}  // namespace xelctl

int main(int argc, char** argv) {
  using namespace xelctl;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintOverview();
    // No arguments at all is a usage error (status 2), while an explicit --help is a success
    // (status 0).
    return argc < 2 ? 2 : 0;
  }
  std::string name = argv[1];
  Args args(argv + 2, argv + argc);
  if (name == "help") {
    if (args.empty()) {
      PrintOverview();
      return 0;
    }
    // Only the first argument after "help" is looked up; any further ones are ignored.
    name = args[0];
    auto it = Table().find(name);
    if (it == Table().end()) return Fail("unknown command '" + name + "'", 2);
    std::cout << it->second->help;
    return 0;
  }
  auto it = Table().find(name);
  if (it == Table().end()) {
    Fail("unknown command '" + name + "'", 2);
    PrintOverview();
    return 2;
  }
  // Help is uniform for every command: "--help" prints it, nothing runs.
  if (WantsHelp(args)) {
    std::cout << it->second->help;
    return 0;
  }
  // Any std::exception that a command lets escape is reported through Fail with its default status
  // instead of ending the program.
  try {
    return it->second->run(args);
  } catch (const std::exception& e) {
    return Fail(std::string("unexpected error: ") + e.what());
  }
}
