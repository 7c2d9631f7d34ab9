// xelctl token, code and store, run as a new user would run them with the
// README's sample token.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hermetic.h"

namespace {

using xel::test::ProgramResult;

ProgramResult Xelctl(const std::string& arguments) {
  return xel::test::RunProgram(XELCTL_PROGRAM, arguments);
}

const std::string kToken = std::string("'") + XEL_EXAMPLES_DIR + "/sample-token.xml'";

TEST(XelctlToken, SampleTokenGivesTheCodesOfItsSecret) {
  ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM)) << "build the xelctl target";
  EXPECT_EQ(Xelctl("store show").status, 1);  // no store yet, and none is made
  EXPECT_EQ(Xelctl("store show").status, 1);
  ProgramResult none = Xelctl("code");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no XEL token is stored"), std::string::npos) << none.err;

  ProgramResult wrong = Xelctl("token add " + kToken + " --activation 0000-0000-0000");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("AppErr"), std::string::npos) << wrong.err;

  ProgramResult added = Xelctl("token add " + kToken + " --activation 4721-9034-5518");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added token XEL-SAMPLE-0001 (Example Bank)\n");
  EXPECT_EQ(Xelctl("token list").out, "ID\tissuer\nXEL-SAMPLE-0001\tExample Bank\n");

  // The codes are those of the secret at counters 0, 1, 2, as xelctl otp
  // computes them without the store.
  for (int counter = 0; counter < 3; ++counter) {
    ProgramResult code = Xelctl(counter == 2 ? "code XEL-SAMPLE-0001" : "code");
    ASSERT_EQ(code.status, 0) << code.err;
    ProgramResult otp =
        Xelctl("otp --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTA= --counter " + std::to_string(counter));
    EXPECT_EQ(code.out, otp.out) << counter;
  }

  ProgramResult masked = Xelctl("store show");
  ASSERT_EQ(masked.status, 0) << masked.err;
  EXPECT_NE(masked.out.find("<Counter>3</Counter>"), std::string::npos) << masked.out;
  EXPECT_NE(masked.out.find("<Cipher>********</Cipher>"), std::string::npos);
  EXPECT_EQ(masked.out.find("MTIzNDU2"), std::string::npos);
  EXPECT_NE(Xelctl("store show --show-secrets").out.find("MTIzNDU2"), std::string::npos);
  EXPECT_EQ(Xelctl("store path").out.find(xel::test::HomeDir().string()), 0u);

  ProgramResult again = Xelctl("token add " + kToken + " --activation 4721-9034-5518");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("19315"), std::string::npos) << again.err;

  EXPECT_EQ(Xelctl("token info XEL-SAMPLE-0001").status, 0);
  EXPECT_EQ(Xelctl("token info NOPE").status, 1);
  EXPECT_EQ(Xelctl("token delete XEL-SAMPLE-0001").status, 0);
  EXPECT_EQ(Xelctl("token list").out, "no tokens stored\n");
  EXPECT_EQ(Xelctl("token add " + kToken).status, 2);  // no activation code
}

TEST(XelctlToken, InitMachineMakesTheMachineKeyOnce) {
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  ProgramResult first = Xelctl("store init-machine");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::filesystem::exists(key));
  const std::string bytes = xel::test::ReadFile(key);
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);
  EXPECT_EQ(Xelctl("store init-machine").status, 0);
  EXPECT_EQ(xel::test::ReadFile(key), bytes);  // kept, never replaced
}

}  // namespace
