// xelctl otp, run as a developer would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "hermetic.h"

namespace {

using Result = xel::test::ProgramResult;

// Runs the built xelctl binary with the whole argument string. The Result carries the exit status
// plus what the binary wrote to standard output and standard error.
Result Xelctl(const std::string& arguments) {
  return xel::test::RunProgram(XELCTL_PROGRAM, arguments);
}

// The trailing space lets each case append its own arguments straight after the secret.
const std::string kSecret = "--secret MTKlGAZ3Fxn1QOGcFcD3Esf1MCO= ";

class XelctlOtp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp skips the test body, so a missing build gives one clear message
    // instead of every case failing to launch.
    ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM))
        << XELCTL_PROGRAM << " is not built; build the xelctl target";
  }
};

TEST_F(XelctlOtp, AgreesWithTheRfcVectors) {
  struct Case {
    std::string arguments;
    // The exact standard output expected: the code and a newline, with leading zeros kept.
    std::string out;
  } cases[] = {
      {"--counter 0", "755224\n"},
      {"--counter 9", "520489\n"},
      {"--counter 0 --code 0x116", "7552243\n"},
      {"--counter=1 --code 264", "94287082\n"},
      {"--counter 1 --algorithm HMAC-SHA1-TRUNC-6DIGITS", "287082\n"},
      {"--time 59 --step 30", "287082\n"},
      {"--time 1234567890 --step 30", "005924\n"},
      {"--time 2000000000 --step 30 --weight 0", "279037\n"},
      {"--time 29 --step 30 --weight -30", "287082\n"},  // the weight moves time forward
      {"--time 20000000000 --step 30", "762030\n"},      // cut to 32 bits first
  };
  // Every case uses kSecret. --time 59 --step 30 reaches the same counter as --counter 1, because
  // 59 / 30 rounds down to 1, so both print 287082. With --weight -30, time 29 becomes 29 + 30 =
  // 59 and gives 287082 again. The 0x116 code yields seven digits and 264 yields eight.
  for (const auto& c : cases) {
    Result r = Xelctl("otp " + kSecret + c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.arguments;
  }
}

TEST_F(XelctlOtp, RefusalsExitNonZeroWithAMessage) {
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  } cases[] = {
      {kSecret + "--counter 1 --algorithm HMAC-SHA256", 1, "unknown algorithm name"},
      {kSecret + "--counter 1 --code 0x206", 1, "algorithm family 2 is not supported"},
      {kSecret + "--time 59 --step 0", 1, "the time step must not be 0"},
      {kSecret + "--counter 1 --code 0x100", 1, "0 digits"},
      {"--secret = --counter 1", 1, "the secret decodes to no bytes"},
      {kSecret + "--counter 1 --time 59 --step 30", 2, "either --counter or --time"},
      {kSecret + "--time 59", 2, "--time needs --step"},
      {kSecret + "--counter 4294967296", 2, "--counter needs a number"},
      {kSecret + "--counter 1 --code 262 --algorithm X", 2, "not both"},
      {"--counter 1", 2, "--secret is required"},
      {kSecret + "--counter 1 --bogus", 2, "unknown argument"},
  };
  // Exit status 2 marks a command line of the wrong shape: a missing, conflicting or unknown
  // option, or a counter of 4294967296, one past the 32-bit unsigned range, that fails to parse.
  // Status 1 marks a well-formed request whose values are refused. In both cases nothing may reach
  // standard output, and the error text must contain the fragment.
  for (const auto& c : cases) {
    Result r = Xelctl("otp " + c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_EQ(r.out, "") << c.arguments;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
  }
  // Help is not a refusal: it exits 0 and prints the usage on standard output.
  Result help = Xelctl("otp --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: xelctl otp --secret BASE64"), std::string::npos);
}

// The secret need not be on the command line: a file's one line, or
// standard input. Whatever else is given is refused with a reason.
TEST_F(XelctlOtp, TheSecretCanComeFromAFileOrStandardInput) {
  const auto dir = xel::test::TestRoot();
  const std::string secret = "MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=";
  xel::test::WriteFile(dir / "lf", secret + "\n");
  xel::test::WriteFile(dir / "crlf", secret + "\r\n");
  xel::test::WriteFile(dir / "bare", secret);
  xel::test::WriteFile(dir / "empty", "\n");
  xel::test::WriteFile(dir / "two", secret + "\n" + secret + "\n");
  // 4097 bytes is one more than 4 KiB (4096), so both the file path and the standard-input path
  // must refuse it.
  xel::test::WriteFile(dir / "big", std::string(4097, 'A'));
  // A FIFO nobody writes to: the program must notice it is not a regular file before trying to
  // read it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // d opens a single quote that each case closes right after the file name. This keeps the path
  // one word for the shell that also handles the < redirections below.
  const std::string d = "'" + dir.string() + "/";
  struct Case {
    std::string arguments;
    int status;
    std::string out;  // or the message on standard error
  } cases[] = {
      {"--secret-file " + d + "lf' --counter 1", 0, "287082\n"},
      {"--secret-file " + d + "crlf' --counter 1", 0, "287082\n"},
      {"--secret-file=" + d + "bare' --time 59 --step 30", 0, "287082\n"},
      {"--secret-file - --counter 1 < " + d + "lf'", 0, "287082\n"},
      {"--secret-file " + d + "empty' --counter 1", 1, "the secret is empty"},
      {"--secret-file - --counter 1 < /dev/null", 1, "the secret is empty"},
      {"--secret-file " + d + "two' --counter 1", 1, "must be one line"},
      {"--secret-file " + d + "big' --counter 1", 1, "larger than 4 KiB"},
      {"--secret-file - --counter 1 < " + d + "big'", 1, "more than 4 KiB"},
      // Nobody writes to the FIFO: opening it would wait for ever.
      {"--secret-file " + d + "fifo' --counter 1", 1, "not a regular file"},
      {"--secret-file " + d + "missing' --counter 1", 1, "missing"},
      {"--secret-file " + d + "lf' " + kSecret + "--counter 1", 2, "not both"},
  };
  for (const auto& c : cases) {
    Result r = Xelctl("otp " + c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.err;
    // On success the whole standard output is compared. On refusal the out field holds a fragment
    // of the error message instead, and standard output must stay empty.
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out) << c.arguments;
    } else {
      EXPECT_EQ(r.out, "") << c.arguments;
      EXPECT_NE(r.err.find(c.out), std::string::npos) << c.arguments << ": " << r.err;
    }
  }
}

}  // namespace
