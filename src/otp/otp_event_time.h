// Event- and time-based security codes (HOTP, RFC 4226, with the moving
// factor of a time-based token in the manner of RFC 6238).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "log/nq_log.h"
#include "log/util_status.h"
#include "otp/usage.h"
#include "platform/crypt.h"

namespace xel::otp {

// The algorithm code passed to GetOtp:
//   bits 0-3   number of digits
//   bit 4      append a check digit
//   bits 8-15  algorithm family; 1 and 3 both mean HMAC-SHA-1
constexpr std::int32_t kAlgorithmHmacSha1Trunc6 = 0x106;  // family 1, six digits

// The code of an algorithm name: "HMAC-SHA1-TRUNC-6DIGITS" is 262; any other
// name (or none) is -1, not supported.
std::int32_t GetAlgorithmCode(std::u16string_view name);
std::int32_t GetAlgorithmCode(const char16_t* name);

// The check digit of a string of decimal digits: from the rightmost digit,
// every other digit starting with the rightmost counts doubled (its digit
// sum), the others as they are; the check digit brings the sum to a
// multiple of 10 (RFC 4226's reference checksum).
char CheckDigit(std::string_view digits);

// The moving factor of a token, shared by every operation that computes
// one (code generation, key derivation).
//   event based: the counter
//   time based:  ((now - TimeWeight) mod 2^32) / TimeStep, unsigned 32-bit
//                arithmetic, `now` already cut to 32 bits
struct MovingFactor {
  std::uint64_t value = 0;
  std::uint32_t currentTime = 0;    // time based: the time used
  std::uint32_t effectiveTime = 0;  // time based: the time less TimeWeight
};
enum class MovingFactorStatus {
  kOk,
  kUnknownOtpType,  // OtpType is neither event nor time based
  kZeroTimeStep,    // a time-based token with TimeStep 0 cannot be divided by
};
[[nodiscard]] MovingFactorStatus ComputeMovingFactor(const CNQEventOtpUsage& usage,
                                                     std::uint32_t now, MovingFactor* factor);

class COtpEventTime {
 public:
  COtpEventTime();
  // With a logger of the caller's choosing (a CNQDummyLog, say).
  explicit COtpEventTime(std::unique_ptr<log::CNQLog> log);
  COtpEventTime(const COtpEventTime&) = delete;
  COtpEventTime& operator=(const COtpEventTime&) = delete;
  virtual ~COtpEventTime();

  // Computes the code of `secret` at `movingFactor` into `out` as
  // NUL-terminated ASCII digits (and a check digit when the code asks).
  //   40000  success
  //   40028  outSize < digits + check digit + 1; the output is cleared
  //   40027  unsupported family or missing buffer (output untouched), or the
  //          MAC could not be computed (output cleared)
  // The HMAC key of the last secret is kept, keyed, for the next code of
  // the same secret; another secret replaces it (and wipes it).
  [[nodiscard]] log::UtilStatus GetOtp(std::int32_t code, const std::uint8_t* secret,
                                       std::size_t secretLength, std::uint64_t movingFactor,
                                       char* out, std::size_t outSize);

  // Wipes what is kept of the last secret (its keyed HMAC state and the
  // copy that tells it apart from another secret).
  void Forget();

 private:
  // Keys `hmac_` with `secret` unless it holds that secret's key already.
  bool UseSecret(const std::uint8_t* secret, std::size_t secretLength);
  log::UtilStatus Compute(std::uint32_t code, const std::uint8_t* secret, std::size_t secretLength,
                          std::uint64_t movingFactor, char* out, std::size_t outSize);

  std::unique_ptr<log::CNQLog> log_;
  platform::HmacKey hmac_;
  std::vector<std::uint8_t> keyedSecret_;  // the secret `hmac_` is keyed with
};

}  // namespace xel::otp
