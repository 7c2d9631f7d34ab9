// Hermetic test roots. The test main installs a listener that gives every
// test a fresh temporary folder with its own machine root, home and XDG
// folders, and removes it afterwards; tests ask here where those are.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace xel::test {

// The current test's temporary folder and the roots inside it.
std::filesystem::path TestRoot();
std::filesystem::path MachineRootDir();  // $XEL_MACHINE_ROOT
std::filesystem::path HomeDir();         // $HOME

// Reads a whole file (binary); empty when missing.
std::string ReadFile(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder);

// Writes a whole file (binary), creating parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// The outcome of a program run by RunProgram.
struct ProgramResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with a shell-quoted argument string, in the test's roots.
ProgramResult RunProgram(const std::string& program, const std::string& arguments);

// Path of a built helper program that sits beside the test executable.
std::filesystem::path BuiltProgram(const std::string& name);

}  // namespace xel::test
