/*
 * Implements the usage records' clone hooks and log text. Each CloneRecord copy-constructs its own
 * class on the heap, so the public Clone wrappers return a unique_ptr that keeps every derived
 * field.
 */
#include "otp/usage.h"

#include "log/format.h"

namespace xel::otp {

CNQCredentialUsageBase::~CNQCredentialUsageBase() = default;

CNQCredentialUsageBase* CNQCredentialUsageBase::CloneRecord() const {
  return new CNQCredentialUsageBase(*this);
}

CNQOtpUsage* CNQOtpUsage::CloneRecord() const { return new CNQOtpUsage(*this); }

CNQEventOtpUsage* CNQEventOtpUsage::CloneRecord() const { return new CNQEventOtpUsage(*this); }

// The format uses %d for the signed fields (Otp, TimeWeight, Type, OtpType) and %u for the
// unsigned ones, in field order.
std::u16string CNQEventOtpUsage::ToString() const {
  return log::FormatW(
      u"Otp(%d), Counter(%u), E.S.(%u), E.W.(%u), T.S.(%u), T.W.(%d), Time(%u), LockTime(%u), "
      u"LastOTPTime(%u),Type(%d), OtpType(%d)",
      Otp, Counter, EventStep, EventWeight, TimeStep, TimeWeight, Time, LockTime, LastOTPTime, Type,
      OtpType);
}

}  // namespace xel::otp
