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
  WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                        record.string() + ".tmp' '" + record.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  const std::u16string installed = Widen(folder.string());

  const std::u16string command = installed + u"\\XELUIManager.exe";
  HINSTANCE result = ShellExecuteW(nullptr, u"open", command.c_str(), u"Add-on", nullptr, SW_SHOW);
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(result), 32u);
  for (int i = 0; i < 2000 && ReadFile(record).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(record), "Add-on|");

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
