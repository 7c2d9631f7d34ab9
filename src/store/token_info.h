// The in-memory records of stored tokens: the full view of one token
// (`CNQTokenInfoEx`), what a caller asks the store for
// (`CNQCredentialFilter`) and what a caller may change (`CNQTokenUpdate`).
// Strings are UTF-16; the usage record and the secret are owned objects that
// a copy clones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "otp/credential_data.h"
#include "otp/usage.h"

namespace xel::store {

using otp::CNQCredentialData;
using otp::CNQEventOtpUsage;
using otp::CNQOtpUsage;

// Credential types.
constexpr std::int32_t kCredentialHotp = 1;
constexpr std::int32_t kCredentialChallengeResponse = 2;
constexpr std::int32_t kCredentialCertificate = 3;

// Usage types (`Type` of the usage record).
constexpr std::int32_t kUsageUa = 1;
constexpr std::int32_t kUsageXel = 2;

// Filter kinds.
constexpr std::int32_t kFilterAll = 0;
constexpr std::int32_t kFilterIssuer = 1;
constexpr std::int32_t kFilterCredentialId = 2;
constexpr std::int32_t kFilterUsageType = 3;
constexpr std::int32_t kFilterAllToo = 4;

class CNQTokenInfoEx {
 public:
  CNQTokenInfoEx() = default;
  CNQTokenInfoEx(const CNQTokenInfoEx& other) { *this = other; }
  CNQTokenInfoEx& operator=(const CNQTokenInfoEx& other);
  CNQTokenInfoEx(CNQTokenInfoEx&&) = default;
  CNQTokenInfoEx& operator=(CNQTokenInfoEx&&) = default;
  ~CNQTokenInfoEx() = default;

  std::int32_t Version = 1;
  std::u16string Container;
  std::u16string FriendlyName;
  std::optional<std::u16string> Expiry;        // "Expiry"; required when adding
  std::optional<std::u16string> LogoMimeType;  // "MimeType" of "IssuerLogo"
  std::optional<std::u16string> Logo;          // "IssuerLogo" content
  std::u16string TokenId;                      // "Id"
  std::u16string Issuer;
  std::int32_t CredentialType = 0;
  std::int32_t UserPin = 0;
  std::unique_ptr<CNQOtpUsage> Usage;                 // usually a CNQEventOtpUsage
  std::unique_ptr<CNQCredentialData> CredentialData;  // the token secret

  // The usage as the event/time record, or null when it is absent or of the
  // base kind.
  CNQEventOtpUsage* EventUsage() const;
};

struct CNQCredentialFilter {
  std::int32_t FilterKind = kFilterUsageType;
  std::u16string TokenId;
  std::u16string Issuer;
  std::int32_t UsageType = kUsageXel;
  std::int32_t CredentialType = 0;
};

struct CNQTokenUpdate {
  std::int32_t Version = 1;
  std::optional<std::u16string> FriendlyName;
  std::optional<std::u16string> LogoMimeType;
  std::optional<std::u16string> Logo;
  std::optional<std::u16string> Reserved;  // copied with the record, read by no one
  std::u16string TokenId;
  std::int32_t OtpDelay = 0;
};

}  // namespace xel::store
