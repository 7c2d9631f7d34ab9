// xelctl module register, unregister and list, as an admin or a user runs
// them.
#include <gtest/gtest.h>

#include <filesystem>

#include "hermetic.h"
#include "module_fixture.h"

namespace xel::test {
namespace {

using namespace platform;

// Runs the xelctl program built with the tests on one argument string and returns its status and
// captured output.
ProgramResult Xelctl(const std::string& arguments) { return RunProgram(XELCTL_PROGRAM, arguments); }

TEST(XelctlModule, RegisterForTheUserThenListThenUnregister) {
  const std::string module = XEL_MODULE_PATH;
  // The module path is single-quoted inside the argument string.
  ProgramResult r = Xelctl("module register --user '" + module + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("for the current user"), std::string::npos) << r.out;
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + kClsid));
  // --user writes the class keys to the user's hive only.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\" + kClsid));

  r = Xelctl("module list");
  ASSERT_EQ(r.status, 0) << r.err;
  // The list shows the class id, two spaces and the name, then indented module and threading-model
  // lines.
  EXPECT_EQ(r.out, Narrow(kClsid) + "  IEPlugin\n    module:          " + module +
                       "\n    threading model: Apartment\n");

  r = Xelctl("module unregister --user '" + module + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + kClsid));
  r = Xelctl("module list");
  // With nothing registered, list prints a single message line.
  EXPECT_EQ(r.out, "no browser helper objects are registered\n");
}

// A user who may not write the machine's registry: the class keys go to the
// user's hive, the helper-object key fails, and everything is undone.
TEST(XelctlModule, PerUserRegistrationWithoutMachineRightsIsUndone) {
  // The machine's hive cannot be opened for writing (even by root).
  std::filesystem::create_directories(MachineRootDir() / "var/lib/xelaccess/registry.db");
  // A directory at the registry database path keeps the machine's hive from being opened for
  // writing. The helper-object key goes there even with --user, so registration fails.
  const ProgramResult r = Xelctl("module register --user '" XEL_MODULE_PATH "'");
  // The error output names the failed HRESULT, says the work was undone and names the command.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("E_ACCESSDENIED"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("undone"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("xelctl module register"), std::string::npos) << r.err;

  // None of the class keys written before the failure remain in the user's hive.
  const std::u16string gone[] = {
      u"CLSID\\" + kClsid,       u"AppID\\" + kAppId,         u"AppID\\XELAddOnForIE.DLL",
      u"XELAddOnForIE.IEPlugin", u"XELAddOnForIE.IEPlugin.1", u"TypeLib\\" + kLibid,
      u"Interface\\" + kIid,
  };
  for (const std::u16string& key : gone) {
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + key)) << Narrow(key);
  }
}

TEST(XelctlModule, BadArgumentsAreUsageErrors) {
  // Usage errors exit with 2; a missing module file is a run failure and exits with 1.
  const struct {
    const char* arguments;
    int status;
    const char* message;
  } cases[] = {
      {"module", 2, "a subcommand is needed"},
      {"module install", 2, "unknown subcommand"},
      {"module register --system", 2, "unknown option"},
      {"module register a b", 2, "only one MODULE"},
      {"module list extra", 2, "no arguments"},
      {"module register /nonexistent/XELAddOnForIE.so", 1, "no module at"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Xelctl(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    // Each expected message is searched for in the standard error text.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
  }
}

}  // namespace
}  // namespace xel::test
