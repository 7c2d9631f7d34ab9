#include "otp/usage.h"

#include "log/format.h"

namespace xel::otp {

CNQCredentialUsageBase::~CNQCredentialUsageBase() = default;

std::unique_ptr<CNQCredentialUsageBase> CNQCredentialUsageBase::Clone() const {
  return std::make_unique<CNQCredentialUsageBase>(*this);
}

std::unique_ptr<CNQCredentialUsageBase> CNQOtpUsage::Clone() const {
  return std::make_unique<CNQOtpUsage>(*this);
}

std::unique_ptr<CNQCredentialUsageBase> CNQEventOtpUsage::Clone() const {
  return std::make_unique<CNQEventOtpUsage>(*this);
}

std::u16string CNQEventOtpUsage::ToString() const {
  return log::FormatW(
      u"Otp(%d), Counter(%u), E.S.(%u), E.W.(%u), T.S.(%u), T.W.(%d), Time(%u), LockTime(%u), "
      u"LastOTPTime(%u),Type(%d), OtpType(%d)",
      Otp, Counter, EventStep, EventWeight, TimeStep, TimeWeight, Time, LockTime, LastOTPTime, Type,
      OtpType);
}

}  // namespace xel::otp
