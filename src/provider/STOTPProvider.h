// The provider's token operations. Each SP* entry point, once its handles
// are resolved and the provider lock is held, calls one operation here. The
// object holds no state: every operation opens its own credential store,
// finds the token by its ID and does the work.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "provider/STContext.h"
#include "provider/STCredentialProvider.h"
#include "provider/nqsofttokenproviders.h"
#include "provider/provider_status.h"
#include "store/store_error.h"
#include "store/token_info.h"

namespace xel::store {
class CCCredentialStore;
}

namespace xel::provider {

// Store and hardware codes the operations test.
constexpr std::int32_t kStoreOtpAlgorithmUnknown = 40050;

class CSPOTPProvider {
 public:
  void SPOTPInitProvider(std::uint32_t flags, const NQST_PROVIDER_INIT* init,
                         CSTCredentialProvider* provider, CNQSTStatus* status);
  void SPOTPReleaseProvider(std::uint32_t flags, CSTCredentialProvider* provider,
                            CNQSTStatus* status);
  void SPOTPAddToken(CSTContext* context, const char16_t* container, std::uint32_t flags,
                     const char16_t* activationCode, const char16_t* tokenXml,
                     CCredential* credential, CNQSTStatus* status);
  // Obtains a new token from the provisioning service and stores it. The
  // store is opened for the uniqueness test and again for the add, never
  // across the exchange with the service.
  void SPOTPAcquireToken(CSTContext* context, const char16_t* container, std::uint32_t flags,
                         const char16_t* provisioningUrl, const char16_t* activationCode,
                         const NQST_PARAM_LIST* params, CCredential* credential,
                         CNQSTStatus* status);
  // Re-aligns a time-based token with the clock of the service named in its
  // friendly name.
  void SPOTPResetToken(CCredential* credential, CNQSTStatus* status);
  void SPOTPGenrateOTP(CCredential* credential, char16_t** otp, CNQSTStatus* status);
  void SPOTPGetTokenList(CSTContext* context, const store::CNQCredentialFilter& filter,
                         NQST_CREDENTIAL_LIST* list, CNQSTStatus* status);
  void SPOTPGetTokenInfo(CCredential* credential, store::CNQTokenInfoEx* info, CNQSTStatus* status);
  void SPOTPSetTokenInfo(CSTContext* context, std::uint32_t credentialHandle,
                         store::CNQTokenUpdate* update, CNQSTStatus* status);
  void SPOTPDeleteToken(CSTContext* context, std::uint32_t credentialHandle, CNQSTStatus* status);
  void SPOTPGenerateOTPKey(CCredential* credential, char** key, std::uint16_t keySelector,
                           CNQSTStatus* status);
  void SPOTPGetAcquireReq(std::uint32_t* requirement, CNQSTStatus* status);

  // True when the hardware component can hold tokens.
  static bool HasHWTokenSupport();
  // Store status → provider status.
  static void ConvertStoreError(const store::CNQStoreError& error, CNQSTStatus* status);
  // Transport failure → provider status: `sysErr` is the WinHTTP or WinINet
  // error (or, for a failure without one, the transport's result: an HTTP
  // status or a code of the 40000 family) and is kept as SysErr.
  static void ParseHttpClientError(std::uint32_t sysErr, CNQSTStatus* status,
                                   std::source_location where = std::source_location::current());
  // Loads the provider's resource library for the user's language from
  // `directory`, falling back to language 0409.
  static void LoadResourceLibrary(const char16_t* directory, CNQSTStatus* status);

 private:
  // Steps shared by code and key generation: open `store`, read the one
  // token with the credential's ID and check that it can give codes.
  // `operation` names the caller in the log lines. The caller keeps the
  // store open for a write-back, so that reading and writing the counter
  // are one step for every process.
  bool FindToken(const char16_t* operation, const CCredential& credential,
                 store::CCCredentialStore* store, store::CNQTokenInfoEx* token, CNQSTStatus* status,
                 std::source_location where = std::source_location::current());
  // Whether the open store already holds an XEL token; false with the
  // status set (20047) when it cannot count.
  bool XelTokenExists(const char16_t* operation, store::CCCredentialStore* store, bool* exists,
                      CNQSTStatus* status,
                      std::source_location where = std::source_location::current());
  // Stores a token that add or acquire has read: the same token is not
  // stored twice, the container must suit the context, the usage is set for
  // the flags, the credential is bound, and an information event (resource
  // string `eventString` with the token ID) reports the new token.
  void StoreNewToken(const char16_t* operation, store::CCCredentialStore* store,
                     CSTContext* context, const std::u16string& containerName, std::uint32_t flags,
                     store::CNQTokenInfoEx* token, CCredential* credential, unsigned eventString,
                     CNQSTStatus* status,
                     std::source_location where = std::source_location::current());
};

// The per-user key whose presence marks a token held by the hardware
// component, and the key and value of the tracking copy that keeps the
// counter from being written back.
constexpr char16_t kHardwareTokenKey[] = u"SOFTWARE\\AppDataLow\\IntelIPT";
constexpr char16_t kClientKey64[] = u"SOFTWARE\\Wow6432Node\\Korvane\\XEL Access Client";
constexpr char16_t kTrackingValue[] = u"CredentialData";

}  // namespace xel::provider
