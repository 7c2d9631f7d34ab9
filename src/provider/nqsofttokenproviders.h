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

extern "C" {

// Length of the status text, terminator included.
#define NQST_DESC_LENGTH 1024

typedef struct NQST_STATUS {
  int32_t AppErr;  // 0 is success
  int32_t SysErr;  // system error, zero-based argument position, or 0
  char16_t Desc[NQST_DESC_LENGTH];
} NQST_STATUS;

typedef void (*NQST_NOTIFY_CALLBACK)(const char16_t* text);

typedef struct NQST_PROVIDER_INIT {
  uint32_t Version;
  NQST_NOTIFY_CALLBACK Notify;  // optional
  const char16_t* ProviderName;
  const char16_t* ResourceDirectory;
  void* Config;
} NQST_PROVIDER_INIT;

typedef struct NQST_CREDENTIAL_FILTER {
  uint32_t Version;
  int32_t FilterType;      // 0 none, 1 issuer, 2 token ID, 3 usage type, 4 credential type
  int32_t CredentialType;  // 1 HOTP
  int32_t UsageType;       // 1 UA, 2 XEL
  const char16_t* TokenId;
  const char16_t* Issuer;
} NQST_CREDENTIAL_FILTER;

typedef struct NQST_CREDENTIAL_ITEM {
  uint32_t Version;
  uint32_t CredentialHandle;
  char16_t* TokenId;
  char16_t* Issuer;
} NQST_CREDENTIAL_ITEM;

typedef struct NQST_CREDENTIAL_LIST {
  uint32_t Count;
  NQST_CREDENTIAL_ITEM** Items;
} NQST_CREDENTIAL_LIST;

typedef struct NQST_CREDENTIAL_INFO {
  uint32_t Version;
  int32_t CredentialType;
  char16_t* TokenId;
  char16_t* Issuer;
  char16_t* FriendlyName;
  char16_t* Expiry;
  char16_t* LogoMimeType;
  char16_t* Logo;
  uint32_t OtpDelay;
  uint32_t SecondsSinceLastOtp;  // 0 when the token has no usage
} NQST_CREDENTIAL_INFO;

typedef struct NQST_CREDENTIAL_UPDATE {
  uint32_t Version;
  const char16_t* FriendlyName;
  const char16_t* LogoMimeType;
  const char16_t* Logo;
  uint32_t OtpDelay;
} NQST_CREDENTIAL_UPDATE;

typedef struct NQST_PARAM {
  char16_t Key[64];
  char16_t Value[128];
} NQST_PARAM;

typedef struct NQST_PARAM_LIST {
  uint32_t Count;
  NQST_PARAM* Params;
} NQST_PARAM_LIST;

// Acquire requirements.
#define NQST_AR_NONE 0u
#define NQST_AR_AC 1u

// Token flags of add and acquire.
#define NQST_TOKEN_XEL 0x1u
#define NQST_TOKEN_UA 0x2u
#define NQST_TOKEN_EVENT 0x20u
#define NQST_TOKEN_TIME 0x40u

typedef void (*PFN_SPInitProvider)(uint32_t flags, const NQST_PROVIDER_INIT* init,
                                   uint32_t* providerHandle, NQST_STATUS* status);
typedef void (*PFN_SPReleaseProvider)(uint32_t flags, const uint32_t* providerHandle,
                                      NQST_STATUS* status);
typedef void (*PFN_SPInitContainer)(const uint32_t* providerHandle, const char16_t* containerName,
                                    uint32_t containerFlags, uint32_t* contextHandle,
                                    NQST_STATUS* status);
typedef void (*PFN_SPReleaseContainer)(const uint32_t* contextHandle, uint32_t flags,
                                       NQST_STATUS* status);
typedef void (*PFN_SPAddToken)(const uint32_t* contextHandle, uint32_t flags,
                               const char16_t* activationCode, const char16_t* tokenXml,
                               uint32_t* credentialHandle, NQST_STATUS* status);
typedef void (*PFN_SPAcquireToken)(const uint32_t* contextHandle, uint32_t flags,
                                   const char16_t* provisioningUrl, const char16_t* activationCode,
                                   const NQST_PARAM_LIST* params, uint32_t* credentialHandle,
                                   NQST_STATUS* status);
typedef void (*PFN_SPGenerateOTP)(const uint32_t* credentialHandle, char16_t** otp,
                                  NQST_STATUS* status);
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
typedef void (*PFN_SPGetAcquireReq)(const uint32_t* providerHandle, uint32_t* requirement,
                                    NQST_STATUS* status);
typedef void (*PFN_SPResetToken)(const uint32_t* credentialHandle, NQST_STATUS* status);
typedef void (*PFN_SPGenerateOTPKey)(const uint32_t* credentialHandle, char** key,
                                     uint16_t keySelector, NQST_STATUS* status);

// The provider function table: the module handle (null when the table is
// filled from this module) and the sixteen entry points, in this order.
typedef struct _OTPProviderVTL {
  void* Module;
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
