#include "otp/otp_event_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "otp/credential_data.h"
#include "otp/nq_time.h"
#include "platform/clock.h"

namespace xel::otp {
namespace {

using log::kUtilOtpBufferTooSmall;
using log::kUtilOtpFailed;
using log::kUtilSuccess;

// RFC 4226 Appendix D and RFC 6238 Appendix B use this ASCII secret.
const std::string kRfcSecret = "12345678901234567890";

// A logger that keeps the lines instead of writing them.
class RecordingLog : public log::CNQLog {
 public:
  explicit RecordingLog(std::vector<std::u16string>* lines) : lines_(lines) {}
  log::UtilStatus LogV(int, const char*, const char16_t* module, const char16_t* level,
                       const char16_t* format, log::FormatArgs args) override {
    lines_->push_back(std::u16string(module) + u"/" + level + u"/" + log::VFormatW(format, args));
    return kUtilSuccess;
  }

 private:
  std::vector<std::u16string>* lines_;
};

class OtpTest : public ::testing::Test {
 protected:
  // Runs GetOtp into a buffer pre-filled with 'X'; returns the status and
  // leaves the buffer in `buffer_`.
  log::UtilStatus Run(std::int32_t code, const std::string& secret, std::uint64_t factor,
                      std::size_t outSize) {
    buffer_.assign(outSize, 'X');
    return otp_.GetOtp(code, reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(),
                       factor, buffer_.data(), buffer_.size());
  }
  std::string Code(std::int32_t code, const std::string& secret, std::uint64_t factor) {
    if (Run(code, secret, factor, 16) != kUtilSuccess) return "failed";
    return std::string(buffer_.data());
  }

  std::vector<std::u16string> lines_;
  COtpEventTime otp_{std::make_unique<RecordingLog>(&lines_)};
  std::vector<char> buffer_;
};

TEST_F(OtpTest, HotpValuesOfRfc4226AppendixD) {
  const char* hotp[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  // With the check digit appended (RFC 4226's reference checksum).
  const char* checked[] = {"7552243", "2870822", "3591526", "9694290", "3383148",
                           "2546760", "2879229", "1625839", "3998713", "5204896"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(Code(262, kRfcSecret, counter), hotp[counter]) << counter;
    EXPECT_EQ(Code(0x116, kRfcSecret, counter), checked[counter]) << counter;
    // Family 3 computes the same code as family 1.
    EXPECT_EQ(Code(0x306, kRfcSecret, counter), hotp[counter]) << counter;
  }
  EXPECT_EQ(Code(0x108, kRfcSecret, 1), "94287082");
  // Fewer significant digits than requested are padded with zeros.
  EXPECT_EQ(Code(262, kRfcSecret, 36), "003784");
}

TEST_F(OtpTest, BufferSizesAndFamilies) {
  struct Case {
    std::int32_t code;
    std::size_t outSize;
    log::UtilStatus result;
    std::string out;  // the whole buffer afterwards
  } cases[] = {
      {262, 6, kUtilOtpBufferTooSmall, std::string(6, '\0')},  // cleared
      {262, 7, kUtilSuccess, std::string("755224\0", 7)},
      {262, 9, kUtilSuccess, std::string("755224\0\0\0", 9)},
      {0x116, 7, kUtilOtpBufferTooSmall, std::string(7, '\0')},
      {0x116, 8, kUtilSuccess, std::string("7552243\0", 8)},
      {0x106 - 0x100, 16, kUtilOtpFailed, std::string(16, 'X')},  // family 0, untouched
      {0x206, 16, kUtilOtpFailed, std::string(16, 'X')},
      {0x1106, 16, kUtilOtpFailed, std::string(16, 'X')},
      {-1, 16, kUtilOtpFailed, std::string(16, 'X')},  // an unknown name's code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.code, kRfcSecret, 0, c.outSize), c.result) << c.code << "/" << c.outSize;
    EXPECT_EQ(std::string(buffer_.data(), buffer_.size()), c.out) << c.code << "/" << c.outSize;
  }
  EXPECT_EQ(
      otp_.GetOtp(262, reinterpret_cast<const std::uint8_t*>(kRfcSecret.data()), 20, 0, nullptr, 7),
      kUtilOtpFailed);
}

TEST_F(OtpTest, SecretsOfAnyLengthUseTheWholeSecret) {
  auto bytes = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
  };
  // Independently computed HMAC-SHA-1 HOTP values at counter 1. Keys past
  // 32 bytes must not be cut to 32 (which would give "555770" for both).
  EXPECT_EQ(Code(262, bytes(32), 1), "555770");
  EXPECT_EQ(Code(262, bytes(33), 1), "510570");
  EXPECT_EQ(Code(262, bytes(64), 1), "602149");
  EXPECT_EQ(Code(262, "\x01", 5), "370181");
}

// The generator keeps the keyed state of the last secret: a secret that
// differs in one byte or in its length, given in between, gets its own
// code, and the kept state comes back right after Forget.
TEST_F(OtpTest, AKeptSecretNeverServesAnother) {
  const std::string secrets[] = {kRfcSecret, "12345678901234567891", kRfcSecret.substr(0, 19),
                                 kRfcSecret + "0", ""};
  for (std::uint64_t counter = 0; counter < 4; ++counter) {
    for (const std::string& secret : secrets) {
      COtpEventTime fresh(std::make_unique<log::CNQDummyLog>());
      char expected[16] = {};
      ASSERT_EQ(fresh.GetOtp(262, reinterpret_cast<const std::uint8_t*>(secret.data()),
                             secret.size(), counter, expected, sizeof expected),
                kUtilSuccess);
      EXPECT_EQ(Code(262, secret, counter), expected) << secret.size() << "/" << counter;
      EXPECT_EQ(Code(262, secret, counter), expected) << secret.size() << "/" << counter;
    }
    otp_.Forget();
  }
  EXPECT_EQ(Code(262, kRfcSecret, 9), "520489");
}

TEST_F(OtpTest, AFailedMacGivesNoCode) {
  // The MAC refuses a missing key of non-zero length: no digits come out.
  buffer_.assign(16, 'X');
  EXPECT_EQ(otp_.GetOtp(262, nullptr, 20, 0, buffer_.data(), buffer_.size()), kUtilOtpFailed);
  EXPECT_EQ(std::string(buffer_.data(), buffer_.size()), std::string(16, '\0'));
}

TEST_F(OtpTest, LogLines) {
  Run(262, kRfcSecret, 0, 7);
  Run(262, kRfcSecret, 0, 6);
  Run(0x206, kRfcSecret, 0, 7);
  std::vector<std::u16string> want = {
      u"UTILS/DEBUG/COtpEvent::GetOtp Start",
      u"UTILS/DEBUG/COtpEvent::GetOtp GetOtp suceeded.",
      u"UTILS/DEBUG/COtpEvent::GetOtp End",
      u"UTILS/DEBUG/COtpEvent::GetOtp Start",
      u"UTILS/ERROR/COtpEvent::GetOtp GetOtp buffer too small.",
      u"UTILS/DEBUG/COtpEvent::GetOtp End",
      u"UTILS/DEBUG/COtpEvent::GetOtp Start",
      u"UTILS/ERROR/COtpEvent::GetOtp GetOtp failed.",
      u"UTILS/DEBUG/COtpEvent::GetOtp End",
  };
  EXPECT_EQ(lines_, want);
}

TEST(CheckDigit, LuhnOverTheDigits) {
  EXPECT_EQ(CheckDigit("755224"), '3');
  EXPECT_EQ(CheckDigit("7992739871"), '3');  // the textbook Luhn example
  EXPECT_EQ(CheckDigit("0"), '0');
  EXPECT_EQ(CheckDigit(""), '0');
  EXPECT_EQ(CheckDigit("9"), '1');  // 9 doubled is 18, digit sum 9
}

TEST(AlgorithmCode, OnlyTheOneNameIsKnown) {
  EXPECT_EQ(GetAlgorithmCode(u"HMAC-SHA1-TRUNC-6DIGITS"), 262);
  for (const char16_t* name : {u"hmac-sha1-trunc-6digits", u"HMAC-SHA1-TRUNC-6DIGITS ",
                               u"HMAC-SHA1-TRUNC-8DIGITS", u"HMAC-SHA256-TRUNC-6DIGITS", u""}) {
    EXPECT_EQ(GetAlgorithmCode(name), -1);
  }
  EXPECT_EQ(GetAlgorithmCode(static_cast<const char16_t*>(nullptr)), -1);
}

CNQEventOtpUsage TimeUsage(std::uint32_t step, std::int32_t weight) {
  CNQEventOtpUsage usage;
  usage.OtpType = kOtpTypeTime;
  usage.TimeStep = step;
  usage.TimeWeight = weight;
  usage.Counter = 77;
  return usage;
}

TEST_F(OtpTest, TimeBasedCodesMatchRfc6238BeforeThe32BitWrap) {
  // RFC 6238 Appendix B, SHA-1, last six digits.
  struct Row {
    std::int64_t time;
    const char* code;
  } rows[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
              {1234567890, "005924"}, {2000000000, "279037"}, {4294967295, "791428"}};
  SecretBytes secret = DecodeBase64Secret(std::u16string_view(u"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA="));
  ASSERT_EQ(secret.size(), 20u);
  for (const auto& row : rows) {
    platform::FixedClock clock(row.time);
    platform::ScopedClock scoped(&clock);
    MovingFactor factor;
    ASSERT_EQ(ComputeMovingFactor(TimeUsage(30, 0), CNQTime::Now(), &factor),
              MovingFactorStatus::kOk);
    EXPECT_EQ(factor.value, static_cast<std::uint64_t>(row.time / 30));
    char out[16];
    ASSERT_EQ(otp_.GetOtp(262, secret.data(), secret.size(), factor.value, out, sizeof out),
              kUtilSuccess);
    EXPECT_STREQ(out, row.code) << row.time;
  }
}

TEST(MovingFactor, TimeCutSignedWeightAndUnsignedDivision) {
  struct Case {
    std::uint32_t now;
    std::uint32_t step;
    std::int32_t weight;
    std::uint32_t effective;
    std::uint64_t factor;
  } cases[] = {
      {59, 30, 0, 59, 1},
      {59, 30, -30, 89, 2},                   // a negative weight moves the time forward
      {50, 30, 100, 4294967246u, 143165574},  // wraps as unsigned 32-bit, never negative
      {100, 60, 40, 60, 1},
      {4294967295u, 1, -1, 0, 0},  // the effective time wraps to 0
      {1000, 7, 2147483647, 2147484649u, 306783521},
  };
  for (const auto& c : cases) {
    MovingFactor factor;
    ASSERT_EQ(ComputeMovingFactor(TimeUsage(c.step, c.weight), c.now, &factor),
              MovingFactorStatus::kOk);
    EXPECT_EQ(factor.currentTime, c.now);
    EXPECT_EQ(factor.effectiveTime, c.effective) << c.now << " " << c.weight;
    EXPECT_EQ(factor.value, c.factor) << c.now << " " << c.weight;
  }

  // The current time is cut to 32 bits first: year 2603 gives the factor of
  // 20000000000 mod 2^32, not RFC 6238's.
  platform::FixedClock clock(20000000000);
  platform::ScopedClock scoped(&clock);
  EXPECT_EQ(CNQTime::Now(), 2820130816u);
  MovingFactor factor;
  ASSERT_EQ(ComputeMovingFactor(TimeUsage(30, 0), CNQTime::Now(), &factor),
            MovingFactorStatus::kOk);
  EXPECT_EQ(factor.value, 94004360u);
  COtpEventTime otp(std::make_unique<log::CNQDummyLog>());
  char out[8];
  ASSERT_EQ(otp.GetOtp(262, reinterpret_cast<const std::uint8_t*>(kRfcSecret.data()), 20,
                       factor.value, out, sizeof out),
            kUtilSuccess);
  EXPECT_STREQ(out, "762030");  // RFC 6238 has 353130 here
}

TEST(MovingFactor, EventCounterZeroStepAndUnknownTypes) {
  CNQEventOtpUsage usage = TimeUsage(0, 5);
  usage.OtpType = kOtpTypeEvent;
  usage.Counter = 4294967295u;
  MovingFactor factor;
  ASSERT_EQ(ComputeMovingFactor(usage, 1000, &factor), MovingFactorStatus::kOk);
  EXPECT_EQ(factor.value, 4294967295u);  // the step does not matter for event tokens

  // A zero step is refused, never divided by; the times are still given
  // for the failure report.
  ASSERT_EQ(ComputeMovingFactor(TimeUsage(0, 5), 1000, &factor), MovingFactorStatus::kZeroTimeStep);
  EXPECT_EQ(factor.value, 0u);
  EXPECT_EQ(factor.currentTime, 1000u);
  EXPECT_EQ(factor.effectiveTime, 995u);

  for (std::int32_t type : {0, 3, -1}) {
    usage.OtpType = type;
    EXPECT_EQ(ComputeMovingFactor(usage, 1000, &factor), MovingFactorStatus::kUnknownOtpType);
  }
}

TEST(NQTime, CutAndDifference) {
  EXPECT_EQ(CNQTime::Cut(4294967296 + 5), 5u);
  EXPECT_EQ(CNQTime::Cut(-1), 4294967295u);
  EXPECT_EQ(CNQTime::Difference(1000, 400), 600u);
  EXPECT_EQ(CNQTime::Difference(5, 4294967290u), 11u);  // across the 2106 wrap
  platform::FixedClock clock(1700000000);
  platform::ScopedClock scoped(&clock);
  EXPECT_EQ(CNQTime::Now(), 1700000000u);
}

}  // namespace
}  // namespace xel::otp
