/* The records of the soft-token interface: the status record every SDK and
 * provider function fills, and the records that carry token data across it.
 * Plain C, shared by the SDK's public header and the provider's boundary.
 * Strings are UTF-16 (char16_t); those the interface returns are allocated
 * with malloc and belong to the caller, who releases them with free(). */
#ifndef NQST_RECORDS_H
#define NQST_RECORDS_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NQST_RECORDS_H */
