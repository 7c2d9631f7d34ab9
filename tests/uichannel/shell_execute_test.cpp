// The add-on's start command for the user-interface process: a Windows path
// "<InstalledPath>\XELUIManager.exe" with the parameter "Add-on" starts the
// program "<InstalledPath>/XELUIManager".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hermetic.h"
#include "platform/process.h"
#include "platform/text.h"

namespace xel::test {
namespace {

using namespace xel::platform;

TEST(ShellExecute, StartsTheProgramTheWindowsPathNamesAndDoesNotWait) {
  const auto folder = TestRoot() / "Program Files" / "XEL Access";
  const auto script = folder / "XELUIManager";
  const auto record = TestRoot() / "started.txt";
  // It records its arguments and what its standard input is.
  WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" \"$(readlink /proc/$$/fd/0)\" > '" +
                        record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                        record.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  const std::u16string installed = Widen(folder.string());

  // Started with a pipe on our standard input (as a browser's host has its
  // port there), the program does not get it: its input is /dev/null.
  int port[2];
  ASSERT_EQ(::pipe(port), 0);
  const int savedInput = ::dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(::dup2(port[0], STDIN_FILENO), STDIN_FILENO);
  const std::u16string command = installed + u"\\XELUIManager.exe";
  HINSTANCE result = ShellExecuteW(nullptr, u"open", command.c_str(), u"Add-on", nullptr, SW_SHOW);
  ASSERT_EQ(::dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
  ::close(savedInput);
  ::close(port[0]);
  ::close(port[1]);
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(result), 32u);
  for (int i = 0; i < 2000 && ReadFile(record).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(record), "Add-on|/dev/null|");

  EXPECT_EQ(ExecutableFromWindowsPath(u"C:\\dir\\X.EXE"), "C:/dir/X");
  EXPECT_EQ(ExecutableFromWindowsPath(u"/opt/xel\\XELUIManager.exe"), "/opt/xel/XELUIManager");

  struct Case {
    std::u16string file;
    const char16_t* verb;
    DWORD error;
  } cases[] = {
      {installed + u"\\Missing.exe", u"open", ERROR_FILE_NOT_FOUND},
      {installed + u"\\no folder\\XELUIManager.exe", u"open", ERROR_PATH_NOT_FOUND},
      {installed, u"open", ERROR_ACCESS_DENIED},  // a folder
      {command, u"print", ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    result = ShellExecuteW(nullptr, c.verb, c.file.c_str(), u"Add-on", nullptr, SW_SHOW);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(result), c.error) << Narrow(c.file);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace xel::test
