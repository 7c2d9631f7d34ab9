// The usage records of a token: how its security codes are computed (the
// algorithm name, the event counter, the time parameters).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace xel::otp {

// OtpType values.
constexpr std::int32_t kOtpTypeEvent = 1;
constexpr std::int32_t kOtpTypeTime = 2;

class CNQCredentialUsageBase {
 public:
  CNQCredentialUsageBase() = default;
  CNQCredentialUsageBase(const CNQCredentialUsageBase&) = default;
  CNQCredentialUsageBase& operator=(const CNQCredentialUsageBase&) = default;
  virtual ~CNQCredentialUsageBase();
  // A copy of the whole record, of the record's own class (a clone through
  // a base pointer keeps every field of the derived record).
  std::unique_ptr<CNQCredentialUsageBase> Clone() const {
    return std::unique_ptr<CNQCredentialUsageBase>(CloneRecord());
  }

  std::u16string Algorithm;  // for example "HMAC-SHA1-TRUNC-6DIGITS"

 protected:
  // Allocates the copy; each record class returns its own type.
  virtual CNQCredentialUsageBase* CloneRecord() const;
};

class CNQOtpUsage : public CNQCredentialUsageBase {
 public:
  CNQOtpUsage() = default;
  CNQOtpUsage(const CNQOtpUsage&) = default;
  CNQOtpUsage& operator=(const CNQOtpUsage&) = default;
  std::unique_ptr<CNQOtpUsage> Clone() const { return std::unique_ptr<CNQOtpUsage>(CloneRecord()); }

  std::uint32_t LockTime = 30;    // OTP lock time (seconds); not used for the code
  std::uint32_t LastOTPTime = 0;  // time of the last generation, seconds since 1970 (low 32 bits)
  std::int32_t Type = 0;          // usage type: 1 UA, 2 XEL
  std::int32_t OtpType = 0;       // kOtpTypeEvent or kOtpTypeTime

 protected:
  CNQOtpUsage* CloneRecord() const override;
};

class CNQEventOtpUsage : public CNQOtpUsage {
 public:
  CNQEventOtpUsage() = default;
  CNQEventOtpUsage(const CNQEventOtpUsage&) = default;
  CNQEventOtpUsage& operator=(const CNQEventOtpUsage&) = default;
  std::unique_ptr<CNQEventOtpUsage> Clone() const {
    return std::unique_ptr<CNQEventOtpUsage>(CloneRecord());
  }

  // The record on one line, for the log.
  std::u16string ToString() const;

  std::int32_t Otp = 0;
  std::uint32_t Counter = 0;  // event counter: the moving factor of event-based tokens
  std::uint32_t EventStep = 0;
  std::uint32_t EventWeight = 0;
  std::uint32_t TimeStep = 0;  // seconds per step of time-based tokens
  std::uint32_t Time = 0;
  std::int32_t TimeWeight = 0;  // seconds subtracted from the current time (clock offset)

 protected:
  CNQEventOtpUsage* CloneRecord() const override;
};

}  // namespace xel::otp
