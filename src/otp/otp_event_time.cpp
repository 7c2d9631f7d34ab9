/*
 * Produces one-time codes from a secret and a moving factor, and works out that factor from a
 * token's usage record. ComputeMovingFactor yields either the event counter or a time slot. GetOtp
 * logs around Compute, which encodes the factor as eight big-endian bytes and computes HMAC-SHA-1
 * with a key cached per secret by UseSecret. It then truncates the MAC dynamically to 31 bits and
 * writes the low decimal digits, plus an optional check digit. The keyed state and a copy of the
 * secret persist between calls until another secret arrives, Forget is called or the object is
 * destroyed.
 */
#include "otp/otp_event_time.h"

#include <cstring>

#include "platform/crypt.h"

namespace xel::otp {

using log::UtilStatus;
using platform::SecureZero;

std::int32_t GetAlgorithmCode(std::u16string_view name) {
  return name == u"HMAC-SHA1-TRUNC-6DIGITS" ? kAlgorithmHmacSha1Trunc6 : -1;
}

std::int32_t GetAlgorithmCode(const char16_t* name) {
  return name == nullptr ? -1 : GetAlgorithmCode(std::u16string_view(name));
}

char CheckDigit(std::string_view digits) {
  // Digit sum of twice each digit; for example, 7 doubled is 14, which gives 5.
  static const int kDoubled[] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  int total = 0;
  bool doubled = true;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // The rightmost digit is doubled first. For "12": 2 doubled gives 4, then 1 adds 1, for a
    // total of 5 and a check digit of 5.
    int digit = (*it - '0') % 10;
    total += doubled ? kDoubled[digit] : digit;
    doubled = !doubled;
  }
  int r = total % 10;
  // A total already divisible by 10 gives check digit 0 rather than 10.
  return static_cast<char>('0' + (r == 0 ? 0 : 10 - r));
}

MovingFactorStatus ComputeMovingFactor(const CNQEventOtpUsage& usage, std::uint32_t now,
                                       MovingFactor* factor) {
  *factor = MovingFactor{};
  if (usage.OtpType == kOtpTypeEvent) {
    factor->value = usage.Counter;
    return MovingFactorStatus::kOk;
  }
  if (usage.OtpType != kOtpTypeTime) return MovingFactorStatus::kUnknownOtpType;
  factor->currentTime = now;
  // TimeWeight is signed: a negative weight moves the time forward. The
  // subtraction wraps as unsigned 32-bit arithmetic.
  factor->effectiveTime = now - static_cast<std::uint32_t>(usage.TimeWeight);
  // The step is checked after the times are stored, so a zero-step result still reports
  // currentTime and effectiveTime.
  if (usage.TimeStep == 0) return MovingFactorStatus::kZeroTimeStep;
  factor->value = factor->effectiveTime / usage.TimeStep;
  return MovingFactorStatus::kOk;
}

COtpEventTime::COtpEventTime() : log_(std::make_unique<log::CNQLog>()) {}

// A null logger is replaced by a default one, so log_ is never null.
COtpEventTime::COtpEventTime(std::unique_ptr<log::CNQLog> log)
    : log_(log ? std::move(log) : std::make_unique<log::CNQLog>()) {}

COtpEventTime::~COtpEventTime() { Forget(); }

void COtpEventTime::Forget() {
  hmac_.Clear();
  SecureZero(keyedSecret_.data(), keyedSecret_.size());
  keyedSecret_.clear();
}

bool COtpEventTime::UseSecret(const std::uint8_t* secret, std::size_t secretLength) {
  // A null secret is accepted only with length zero.
  if (secret == nullptr && secretLength != 0) return false;
  // The existing key is reused only when length and contents match. The contents are compared in
  // constant time over the length.
  if (hmac_.HasKey() && keyedSecret_.size() == secretLength &&
      platform::ConstantTimeEqual(keyedSecret_.data(), secret, secretLength)) {
    return true;
  }
  // The old key and its copy are dropped first, so a failed SetKey leaves nothing keyed.
  Forget();
  // The whole secret is the HMAC key, whatever its length.
  if (!hmac_.SetKey(platform::HashAlg::Sha1, secret, secretLength)) return false;
  // This copy is what the next call compares against.
  keyedSecret_.assign(secret, secret + secretLength);
  return true;
}

UtilStatus COtpEventTime::GetOtp(std::int32_t code, const std::uint8_t* secret,
                                 std::size_t secretLength, std::uint64_t movingFactor, char* out,
                                 std::size_t outSize) {
  log_->Log(XEL_LOG_POS, u"UTILS", u"DEBUG", u"COtpEvent::GetOtp Start");
  UtilStatus result =
      Compute(static_cast<std::uint32_t>(code), secret, secretLength, movingFactor, out, outSize);
  if (result == log::kUtilSuccess) {
    log_->Log(XEL_LOG_POS, u"UTILS", u"DEBUG", u"COtpEvent::GetOtp GetOtp suceeded.");
  } else if (result == log::kUtilOtpBufferTooSmall) {
    log_->Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"COtpEvent::GetOtp GetOtp buffer too small.");
  } else {
    log_->Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"COtpEvent::GetOtp GetOtp failed.");
  }
  log_->Log(XEL_LOG_POS, u"UTILS", u"DEBUG", u"COtpEvent::GetOtp End");
  return result;
}

UtilStatus COtpEventTime::Compute(std::uint32_t code, const std::uint8_t* secret,
                                  std::size_t secretLength, std::uint64_t movingFactor, char* out,
                                  std::size_t outSize) {
  // For example, code 0x116 means family 1, six digits and a check digit.
  const std::uint32_t family = (code >> 8) & 0xFF;
  if (family != 1 && family != 3) return log::kUtilOtpFailed;
  if (out == nullptr) return log::kUtilOtpFailed;
  const std::size_t digits = code & 0x0F;
  const bool withCheckDigit = (code & 0x10) != 0;

  std::uint8_t message[8];
  // Big-endian: the factor's lowest byte lands in message[7].
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<std::uint8_t>(movingFactor);
    movingFactor >>= 8;
  }
  std::uint8_t mac[20];
  if (!UseSecret(secret, secretLength) || !hmac_.Mac(message, sizeof message, mac)) {
    // No code may come out of a failed MAC: whatever the buffer held goes.
    SecureZero(mac, sizeof mac);
    std::memset(out, 0, outSize);
    return log::kUtilOtpFailed;
  }
  // The low nibble of the last MAC byte picks an offset from 0 to 15, so bytes offset through
  // offset+3 stay within the 20-byte MAC. Masking the top bit gives a 31-bit value.
  const unsigned offset = mac[19] & 0x0F;
  std::uint32_t value = static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24 |
                        static_cast<std::uint32_t>(mac[offset + 1]) << 16 |
                        static_cast<std::uint32_t>(mac[offset + 2]) << 8 | mac[offset + 3];
  SecureZero(mac, sizeof mac);

  std::memset(out, 0, outSize);
  // Room is needed for the digits, the optional check digit and the terminating zero; six digits
  // with a check digit need 8 bytes. The buffer is already zeroed, so the terminator is in place
  // on success.
  if (outSize < digits + (withCheckDigit ? 1 : 0) + 1) {
    SecureZero(&value, sizeof value);
    return log::kUtilOtpBufferTooSmall;
  }
  // Digits fill from the right with value's low decimal digits, keeping leading zeros; with zero
  // digits nothing is written.
  for (std::size_t i = digits; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  if (withCheckDigit) out[digits] = CheckDigit(std::string_view(out, digits));
  SecureZero(&value, sizeof value);
  return log::kUtilSuccess;
}

}  // namespace xel::otp
