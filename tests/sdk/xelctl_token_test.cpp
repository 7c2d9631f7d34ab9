// xelctl token, code and store, run as a new user would run them with the
// README's sample token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "hermetic.h"

namespace {

using xel::test::ProgramResult;

// Arguments are passed as one string; the cases below quote paths with single quotes and redirect
// standard input with "<" inside that string.
ProgramResult Xelctl(const std::string& arguments) {
  return xel::test::RunProgram(XELCTL_PROGRAM, arguments);
}

// The sample token path is single-quoted like every other path built into an argument string here,
// so it stays one argument.
const std::string kToken = std::string("'") + XEL_EXAMPLES_DIR + "/sample-token.xml'";

TEST(XelctlToken, SampleTokenGivesTheCodesOfItsSecret) {
  ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM)) << "build the xelctl target";
  // The second call checks that the first failed show did not create a store as a side effect.
  EXPECT_EQ(Xelctl("store show").status, 1);  // no store yet, and none is made
  EXPECT_EQ(Xelctl("store show").status, 1);
  ProgramResult none = Xelctl("code");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no XEL token is stored"), std::string::npos) << none.err;

  // A wrong activation code fails with status 1 before anything is stored, which is why the
  // listing below shows exactly one token.
  ProgramResult wrong = Xelctl("token add " + kToken + " --activation 0000-0000-0000");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("the activation code is wrong"), std::string::npos) << wrong.err;

  ProgramResult added = Xelctl("token add " + kToken + " --activation 4721-9034-5518");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added token XEL-SAMPLE-0001 (Example Bank)\n");
  EXPECT_EQ(Xelctl("token list").out, "ID\tissuer\nXEL-SAMPLE-0001\tExample Bank\n");

  // The codes are those of the secret at counters 0, 1, 2, as xelctl otp
  // computes them without the store.
  for (int counter = 0; counter < 3; ++counter) {
    // The third round names the token explicitly, checking that the named form and the default
    // form advance the same counter.
    ProgramResult code = Xelctl(counter == 2 ? "code XEL-SAMPLE-0001" : "code");
    ASSERT_EQ(code.status, 0) << code.err;
    // otp computes the reference code from the secret and counter alone. Each successful code call
    // advances the stored counter, so three rounds leave it at 3.
    ProgramResult otp =
        Xelctl("otp --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTA= --counter " + std::to_string(counter));
    EXPECT_EQ(code.out, otp.out) << counter;
  }

  ProgramResult masked = Xelctl("store show");
  ASSERT_EQ(masked.status, 0) << masked.err;
  // Three successful code calls at counters 0, 1 and 2 leave the stored counter at 3.
  EXPECT_NE(masked.out.find("<Counter>3</Counter>"), std::string::npos) << masked.out;
  EXPECT_NE(masked.out.find("<Cipher>********</Cipher>"), std::string::npos);
  // Plain show masks the cipher, so the secret's text must not appear; --show-secrets reveals it.
  EXPECT_EQ(masked.out.find("MTIzNDU2"), std::string::npos);
  EXPECT_NE(Xelctl("store show --show-secrets").out.find("MTIzNDU2"), std::string::npos);
  // find returns 0 only when the store path starts with the test home directory.
  EXPECT_EQ(Xelctl("store path").out.find(xel::test::HomeDir().string()), 0u);

  // Adding the same token a second time is refused with status 1.
  ProgramResult again = Xelctl("token add " + kToken + " --activation 4721-9034-5518");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("19315"), std::string::npos) << again.err;

  EXPECT_EQ(Xelctl("token info XEL-SAMPLE-0001").status, 0);
  EXPECT_EQ(Xelctl("token info NOPE").status, 1);
  EXPECT_EQ(Xelctl("token delete XEL-SAMPLE-0001").status, 0);
  EXPECT_EQ(Xelctl("token list").out, "no tokens stored\n");
  // Status 2 marks a malformed command line, here a missing activation code; the refusal cases
  // below also use 2 for "only one of" and "once". Status 1 marks input that was read and refused.
  EXPECT_EQ(Xelctl("token add " + kToken).status, 2);  // no activation code
}

// The activation code need not be on the command line, and each way adding
// a token can fail says which it is: the code, the file, or the machine.
TEST(XelctlToken, AddTakesTheCodeFromAFileAndNamesWhatWentWrong) {
  const auto dir = xel::test::TestRoot();
  const std::string sample =
      xel::test::ReadFile(std::string(XEL_EXAMPLES_DIR) + "/sample-token.xml");
  xel::test::WriteFile(dir / "code", "4721-9034-5518\n");
  xel::test::WriteFile(dir / "wrong", "0000-0000-0000\n");
  // 5000 characters exceed the 4 KiB (4096-byte) limit on an activation file.
  xel::test::WriteFile(dir / "big", std::string(5000, '1'));
  // The first half of the sample ends mid-document, which gives the not-well-formed XML case.
  xel::test::WriteFile(dir / "torn.xml", sample.substr(0, sample.size() / 2));
  std::string noSecret = sample;
  // Erases from "<Secret" through the end of "</Secret>", 9 being that tag's length. For example,
  // a start at 100 and a closing tag at 150 erase 150 + 9 - 100 = 59 characters.
  noSecret.erase(noSecret.find("<Secret"),
                 noSecret.find("</Secret>") + 9 - noSecret.find("<Secret"));
  xel::test::WriteFile(dir / "nosecret.xml", noSecret);
  // One byte over 1 MiB. The same file is also fed on standard input, which reports "more than 1
  // MiB" instead of "larger than".
  xel::test::WriteFile(dir / "huge.xml", std::string(1024 * 1024 + 1, ' '));
  // The FIFO is used both as the activation file and as the token file, so that each input hits
  // the not-a-regular-file check.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // d opens the quote; each use closes it after the file name.
  const std::string d = "'" + dir.string() + "/";
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  } refused[] = {
      {kToken + " --activation-file " + d + "wrong'", 1, "the activation code is wrong"},
      {d + "torn.xml' --activation-file " + d + "code'", 1, "not well-formed XML"},
      {d + "nosecret.xml' --activation-file " + d + "code'", 1,
       "an element the token needs is missing"},
      {d + "huge.xml' --activation-file " + d + "code'", 1, "larger than 1 MiB"},
      {"- --activation-file " + d + "code' < " + d + "huge.xml'", 1, "more than 1 MiB"},
      {kToken + " --activation-file " + d + "big'", 1, "larger than 4 KiB"},
      {kToken + " --activation-file - < /dev/null", 1, "the activation code is empty"},
      {kToken + " --activation-file " + d + "fifo'", 1, "not a regular file"},
      {d + "fifo' --activation-file " + d + "code'", 1, "not a regular file"},
      {"- --activation-file -", 2, "only one of"},
      {kToken + " --activation 1 --activation-file " + d + "code'", 2, "once"},
  };
  for (const Case& c : refused) {
    ProgramResult r = Xelctl("token add " + c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
  }
  // None of the refused adds left a token behind.
  EXPECT_EQ(Xelctl("token list").out, "no tokens stored\n");  // nothing was added

  // A damaged machine key is named as such.
  ASSERT_EQ(Xelctl("store init-machine").status, 0);
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  const std::string good = xel::test::ReadFile(key);
  // A five-byte key; an intact key is 32 bytes, as the last test checks.
  xel::test::WriteFile(key, "short");
  ProgramResult damaged = Xelctl("token add " + kToken + " --activation-file " + d + "code'");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("data-protection key " + key.string() + " is damaged"),
            std::string::npos)
      << damaged.err;
  // init-machine leaves a damaged key in place and says why.
  ProgramResult init = Xelctl("store init-machine");
  EXPECT_EQ(init.status, 1);
  EXPECT_NE(init.err.find("is damaged"), std::string::npos) << init.err;
  // The damaged key must be left exactly as written, not replaced.
  EXPECT_EQ(xel::test::ReadFile(key), "short");
  // The good key is restored so that the adds below can succeed.
  xel::test::WriteFile(key, good);

  // The code from standard input, the token file from a file, and the other
  // way round.
  ProgramResult added = Xelctl("token add " + kToken + " --activation-file - < " + d + "code'");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added token XEL-SAMPLE-0001 (Example Bank)\n");
  ASSERT_EQ(Xelctl("token delete XEL-SAMPLE-0001").status, 0);
  // The token is deleted first because adding the same token again is refused. This add reads the
  // token from standard input via "-" and the code from a file.
  added = Xelctl("token add - --activation-file " + d + "code' < " + kToken);
  ASSERT_EQ(added.status, 0) << added.err;
}

TEST(XelctlToken, InitMachineMakesTheMachineKeyOnce) {
  const auto key = xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
  ProgramResult first = Xelctl("store init-machine");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::filesystem::exists(key));
  const std::string bytes = xel::test::ReadFile(key);
  EXPECT_EQ(bytes.size(), 32u);
  // The test checks only that the others-read bit is set on the key.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);
  EXPECT_EQ(Xelctl("store init-machine").status, 0);
  // A second init-machine succeeds without rewriting the existing key.
  EXPECT_EQ(xel::test::ReadFile(key), bytes);  // kept, never replaced
}

}  // namespace
