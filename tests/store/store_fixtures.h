// Token records for the store tests.
#pragma once

#include <string>

#include "store/token_info.h"

namespace xel::store::testing {

// Builds a complete HOTP record in the given container with fixed issuer, name, expiry, event
// usage and secret. The layout test expects exactly these values in its XML, so changing a field
// here changes that text; there LockTime shows as OTPDelay and UserPin 0 as userPIN="FALSE".
inline CNQTokenInfoEx MakeToken(const std::u16string& container, const std::u16string& id,
                                std::int32_t usageType = kUsageXel) {
  CNQTokenInfoEx info;
  info.Container = container;
  info.TokenId = id;
  info.Issuer = u"Example Bank";
  info.FriendlyName = u"My token";
  info.Expiry = u"2030-01-01";
  info.CredentialType = kCredentialHotp;
  info.UserPin = 0;
  auto usage = std::make_unique<CNQEventOtpUsage>();
  usage->Algorithm = u"HMAC-SHA1-TRUNC-6DIGITS";
  usage->Otp = 1;
  usage->Counter = 7;
  usage->OtpType = 1;
  usage->EventStep = 1;
  usage->EventWeight = 2;
  usage->TimeStep = 30;
  usage->Time = 1000;
  usage->TimeWeight = -5;
  usage->Type = usageType;
  usage->LockTime = 30;
  usage->LastOTPTime = 1234567;
  info.Usage = std::move(usage);
  info.CredentialData = std::make_unique<CNQCredentialData>(u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=");
  return info;
}

}  // namespace xel::store::testing
