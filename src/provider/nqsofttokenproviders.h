// The OTP provider's boundary: the records that cross it, the status record,
// the sixteen SP* entry points and the provider function table through
// which the SDK reaches them.
//
// Every entry point returns nothing and reports through its last argument,
// the caller's NQST_STATUS. Handles are passed by pointer; output handles
// and strings are written through pointers. Strings the provider returns
// are allocated from the C heap (malloc) and belong to the caller.
#pragma once

#include <cstdint>

#include "provider/nqst_records.h"

extern "C" {

// Each PFN_ type has the same parameter list as the SP* function of the same name declared below,
// so FillProviderTable can store those functions in _OTPProviderVTL without casts. A change to one
// signature has to be made in both places. The provider handle written here is the one that
// SPReleaseProvider, SPInitContainer and SPGetAcquireReq take back by pointer.
typedef void (*PFN_SPInitProvider)(uint32_t flags, const NQST_PROVIDER_INIT* init,
                                   uint32_t* providerHandle, NQST_STATUS* status);
typedef void (*PFN_SPReleaseProvider)(uint32_t flags, const uint32_t* providerHandle,
                                      NQST_STATUS* status);
// The context handle written here is the input of SPReleaseContainer, SPAddToken, SPAcquireToken
// and SPGetTokenList. A container is therefore opened after the provider and before any
// token-level call.
typedef void (*PFN_SPInitContainer)(const uint32_t* providerHandle, const char16_t* containerName,
                                    uint32_t containerFlags, uint32_t* contextHandle,
                                    NQST_STATUS* status);
typedef void (*PFN_SPReleaseContainer)(const uint32_t* contextHandle, uint32_t flags,
                                       NQST_STATUS* status);
// flags takes the NQST_TOKEN_* bits of nqst_records.h. The credential handle written here, like
// the one from SPAcquireToken, is what SPGenerateOTP, the info, replace, delete, reset and key
// entry points, and SPReleaseCredentialHandle take.
typedef void (*PFN_SPAddToken)(const uint32_t* contextHandle, uint32_t flags,
                               const char16_t* activationCode, const char16_t* tokenXml,
                               uint32_t* credentialHandle, NQST_STATUS* status);
// Besides the activation code, acquisition takes a URL and a list of key/value pairs whose
// fixed-size Key and Value arrays bound each entry's length.
typedef void (*PFN_SPAcquireToken)(const uint32_t* contextHandle, uint32_t flags,
                                   const char16_t* provisioningUrl, const char16_t* activationCode,
                                   const NQST_PARAM_LIST* params, uint32_t* credentialHandle,
                                   NQST_STATUS* status);
typedef void (*PFN_SPGenerateOTP)(const uint32_t* credentialHandle, char16_t** otp,
                                  NQST_STATUS* status);
// The caller passes the list record and the provider fills Count and Items. Each item carries its
// own CredentialHandle, so a listed token can go straight to the credential-level entry points.
// FilterType chooses which of the filter's other fields applies.
typedef void (*PFN_SPGetTokenList)(const uint32_t* contextHandle,
                                   const NQST_CREDENTIAL_FILTER* filter, NQST_CREDENTIAL_LIST* list,
                                   NQST_STATUS* status);
typedef void (*PFN_SPGetTokenInfo)(const uint32_t* credentialHandle, uint32_t unused,
                                   NQST_CREDENTIAL_INFO* info, NQST_STATUS* status);
typedef void (*PFN_SPSetTokenInfo)(const uint32_t* credentialHandle,
                                   const NQST_CREDENTIAL_UPDATE* update, NQST_STATUS* status);
typedef void (*PFN_SPReleaseCredentialHandle)(const uint32_t* credentialHandle,
                                              NQST_STATUS* status);
typedef void (*PFN_SPReplaceToken)(const uint32_t* credentialHandle, const char16_t* activationCode,
                                   const char16_t* tokenXml, NQST_STATUS* status);
typedef void (*PFN_SPDeleteToken)(const uint32_t* credentialHandle, NQST_STATUS* status);
// requirement receives a value named by the NQST_AR_* constants of nqst_records.h.
typedef void (*PFN_SPGetAcquireReq)(const uint32_t* providerHandle, uint32_t* requirement,
                                    NQST_STATUS* status);
typedef void (*PFN_SPResetToken)(const uint32_t* credentialHandle, NQST_STATUS* status);
// Unlike SPGenerateOTP, which returns UTF-16 text, this entry point returns its key as narrow char
// text.
typedef void (*PFN_SPGenerateOTPKey)(const uint32_t* credentialHandle, char** key,
                                     uint16_t keySelector, NQST_STATUS* status);

// The provider function table: the module handle (null when the table is
// filled from this module) and the sixteen entry points, in this order.
typedef struct _OTPProviderVTL {
  // Kept as an untyped pointer so the C-layout table carries no platform module type.
  void* Module;
  // The SDK reads these slots by position in this C layout. Inserting or reordering a slot would
  // make it call a different entry point through a mismatched signature.
  PFN_SPInitProvider SPInitProvider;
  PFN_SPReleaseProvider SPReleaseProvider;
  PFN_SPInitContainer SPInitContainer;
  PFN_SPReleaseContainer SPReleaseContainer;
  PFN_SPAddToken SPAddToken;
  PFN_SPAcquireToken SPAcquireToken;
  PFN_SPGenerateOTP SPGenerateOTP;
  PFN_SPGetTokenList SPGetTokenList;
  PFN_SPGetTokenInfo SPGetTokenInfo;
  PFN_SPSetTokenInfo SPSetTokenInfo;
  PFN_SPReleaseCredentialHandle SPReleaseCredentialHandle;
  PFN_SPReplaceToken SPReplaceToken;
  PFN_SPDeleteToken SPDeleteToken;
  PFN_SPGetAcquireReq SPGetAcquireReq;
  PFN_SPResetToken SPResetToken;
  PFN_SPGenerateOTPKey SPGenerateOTPKey;
} _OTPProviderVTL;

// These are this module's implementations. The extern "C" block gives them unmangled names so they
// can be found by symbol as well as through the table.
void SPInitProvider(uint32_t flags, const NQST_PROVIDER_INIT* init, uint32_t* providerHandle,
                    NQST_STATUS* status);
void SPReleaseProvider(uint32_t flags, const uint32_t* providerHandle, NQST_STATUS* status);
void SPInitContainer(const uint32_t* providerHandle, const char16_t* containerName,
                     uint32_t containerFlags, uint32_t* contextHandle, NQST_STATUS* status);
void SPReleaseContainer(const uint32_t* contextHandle, uint32_t flags, NQST_STATUS* status);
void SPAddToken(const uint32_t* contextHandle, uint32_t flags, const char16_t* activationCode,
                const char16_t* tokenXml, uint32_t* credentialHandle, NQST_STATUS* status);
void SPAcquireToken(const uint32_t* contextHandle, uint32_t flags, const char16_t* provisioningUrl,
                    const char16_t* activationCode, const NQST_PARAM_LIST* params,
                    uint32_t* credentialHandle, NQST_STATUS* status);
void SPGenerateOTP(const uint32_t* credentialHandle, char16_t** otp, NQST_STATUS* status);
void SPGetTokenList(const uint32_t* contextHandle, const NQST_CREDENTIAL_FILTER* filter,
                    NQST_CREDENTIAL_LIST* list, NQST_STATUS* status);
void SPGetTokenInfo(const uint32_t* credentialHandle, uint32_t unused, NQST_CREDENTIAL_INFO* info,
                    NQST_STATUS* status);
void SPSetTokenInfo(const uint32_t* credentialHandle, const NQST_CREDENTIAL_UPDATE* update,
                    NQST_STATUS* status);
void SPReleaseCredentialHandle(const uint32_t* credentialHandle, NQST_STATUS* status);
void SPReplaceToken(const uint32_t* credentialHandle, const char16_t* activationCode,
                    const char16_t* tokenXml, NQST_STATUS* status);
void SPDeleteToken(const uint32_t* credentialHandle, NQST_STATUS* status);
void SPGetAcquireReq(const uint32_t* providerHandle, uint32_t* requirement, NQST_STATUS* status);
void SPResetToken(const uint32_t* credentialHandle, NQST_STATUS* status);
void SPGenerateOTPKey(const uint32_t* credentialHandle, char** key, uint16_t keySelector,
                      NQST_STATUS* status);

}  // extern "C"
