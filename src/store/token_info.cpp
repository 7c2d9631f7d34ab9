/*
 * Deep copy and typed access for a stored token record. Copies call Clone on the usage record and
 * on the secret instead of sharing the pointers; a null one stays null.
 */
#include "store/token_info.h"

namespace xel::store {

CNQTokenInfoEx& CNQTokenInfoEx::operator=(const CNQTokenInfoEx& other) {
  // Self-assignment returns early and leaves every field as it is.
  if (this == &other) return *this;
  Version = other.Version;
  Container = other.Container;
  FriendlyName = other.FriendlyName;
  Expiry = other.Expiry;
  LogoMimeType = other.LogoMimeType;
  Logo = other.Logo;
  TokenId = other.TokenId;
  Issuer = other.Issuer;
  CredentialType = other.CredentialType;
  UserPin = other.UserPin;
  Usage = other.Usage ? other.Usage->Clone() : nullptr;
  CredentialData = other.CredentialData ? other.CredentialData->Clone() : nullptr;
  return *this;
}

// The dynamic_cast yields null both for an absent usage and for a base-kind record.
CNQEventOtpUsage* CNQTokenInfoEx::EventUsage() const {
  return dynamic_cast<CNQEventOtpUsage*>(Usage.get());
}

}  // namespace xel::store
