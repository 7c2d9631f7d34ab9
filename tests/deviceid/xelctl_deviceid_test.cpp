// xelctl deviceid, run as an admin would run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "deviceid/sibling_identifier.h"
#include "hermetic.h"
#include "platform/registry.h"
#include "smbios_builder.h"

namespace {

using xel::test::ProgramResult;

// Runs the built xelctl with the given argument string and returns its exit status and the
// captured stdout and stderr.
ProgramResult Xelctl(const std::string& arguments) {
  return xel::test::RunProgram(XELCTL_PROGRAM, arguments);
}

class XelctlDeviceId : public ::testing::Test {
 protected:
  // Stops each test at once with a build hint when the binary is missing, rather than failing
  // later in RunProgram.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM))
        << XELCTL_PROGRAM << " is not built; build the xelctl target";
  }
};

TEST_F(XelctlDeviceId, PrintsExplainsAndDecodesAnIdentifier) {
  xel::deviceid::test::InstallFirmwareTable(xel::deviceid::test::TypicalTable());
  // Only the endpoint-protection identifier is set, so "EP-77" must show up as the sibling
  // identifier.
  ASSERT_EQ(xel::platform::RegSetString(xel::platform::HKEY_LOCAL_MACHINE,
                                        xel::deviceid::kEndpointProtectionIdentifiersKey,
                                        xel::deviceid::kMachineIdentifierValue, u"EP-77"),
            0);
  const ProgramResult explained = Xelctl("deviceid --explain example-bank.test");
  ASSERT_EQ(explained.status, 0) << explained.err;
  // The identifier is the first output line; the explanation lines follow it.
  const std::string identifier = explained.out.substr(0, explained.out.find('\n'));
  EXPECT_TRUE(identifier.ends_with("@example-bank.test")) << explained.out;
  // SHA-256 of the canonical UUID 13121110-1514-1716-1819-1a1b1c1d1e1f.
  const std::string digest = "d0c1ccddcbcd53436a1a7471fab505a4620a2ef14de20e1836eb2ed15228b4c6";
  EXPECT_NE(explained.out.find("source kind: 1 (SMBIOS system UUID)"), std::string::npos)
      << explained.out;
  EXPECT_NE(explained.out.find("hardware digest: " + digest), std::string::npos) << explained.out;
  EXPECT_NE(explained.out.find("sibling identifier: EP-77"), std::string::npos) << explained.out;

  // Feeds the printed identifier back in. The JSON must report the same domain, digest, kind and
  // sibling, while timeUtc is checked only for its key.
  const ProgramResult decoded = Xelctl("deviceid --decode '" + identifier + "'");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  for (const std::string& field :
       {std::string("\"domain\": \"example-bank.test\""), "\"digest\": \"" + digest + "\"",
        std::string("\"sourceKind\": 1"), std::string("\"siblingIdentifier\": \"EP-77\""),
        std::string("\"timeUtc\": \"")}) {
    EXPECT_NE(decoded.out.find(field), std::string::npos) << field << "\n" << decoded.out;
  }
}

TEST_F(XelctlDeviceId, BadInputGetsAClearError) {
  struct Case {
    const char* arguments;
    int status;
    const char* message;
  } cases[] = {
      {"deviceid", 2, "one domain is needed"},
      {"deviceid a.test b.test", 2, "one domain is needed"},
      {"deviceid --frobnicate a.test", 2, "unknown option"},
      {"deviceid --decode", 2, "--decode needs one identifier"},
      {"deviceid --decode 'not an identifier'", 1, "no \"@\""},
      {"deviceid --decode 'QUJD@a.test'", 1, "not a whole number"},
  };
  // Usage errors exit with 2 and an identifier that fails to decode exits with 1. In every case
  // stdout stays empty and the reason goes to stderr.
  for (const Case& c : cases) {
    const ProgramResult r = Xelctl(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.arguments;
  }
  // A domain too long for the add-on's 1024-byte field.
  const ProgramResult r = Xelctl("deviceid " + std::string(1000, 'a'));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("DummyDeviceID"), std::string::npos) << r.err;
}

}  // namespace
