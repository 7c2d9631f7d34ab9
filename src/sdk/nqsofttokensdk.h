/* The soft-token SDK: security codes from the tokens in the user's
 * credential store, as a plain C interface.
 *
 * Every function reports through its last argument, the caller's
 * NQST_STATUS: AppErr 0 is success; otherwise AppErr is one of the codes
 * below, SysErr a system error or the zero-based position of the argument
 * at fault, and Desc a text from the SDK resource library (empty when the
 * library was not found). No function throws or aborts on bad input.
 *
 * Strings are UTF-16 (char16_t). Strings and buffers the SDK returns are
 * allocated with malloc and belong to the caller (release them with free()).
 *
 * Typical use: NQSTInitialize once, NQSTGetCredentialList to find the
 * token, NQSTGenerateOTP for each code, NQSTRelease at the end. */
#ifndef NQSOFTTOKENSDK_H
#define NQSOFTTOKENSDK_H

#include "nqst_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SDK status codes (AppErr). */
#define NQST_SUCCESS 0
#define NQST_E_PROVIDER_ERROR 19297 /* provider error without a mapping */
#define NQST_E_NOT_IMPLEMENTED 19298
#define NQST_E_TABLE_ALREADY_SET 19299
#define NQST_E_INTERNAL 19300
#define NQST_E_INVALID_INPUT 19301  /* SysErr: argument position */
#define NQST_E_MISSING_OUTPUT 19302 /* SysErr: argument position */
#define NQST_E_INVALID_FLAGS 19303
#define NQST_E_PROVIDER_TABLE_FULL 19304
#define NQST_E_NO_MEMORY 19305
#define NQST_E_RESOURCE_NOT_FOUND 19306 /* SysErr: system error */
#define NQST_E_RESPONSE_UNUSABLE 19308
#define NQST_E_PROVIDER_COUNT 19309
#define NQST_E_PROVIDER_NAME 19310
#define NQST_E_INVALID_PROVIDER_HANDLE 19312
#define NQST_E_INVALID_CREDENTIAL 19313 /* bad handle, or no such credential */
#define NQST_E_TOKEN_REJECTED 19314     /* token data or algorithm not accepted */
#define NQST_E_ALREADY_EXISTS 19315
#define NQST_E_PROVIDER_21006 19316
#define NQST_E_HTTP_INVALID_URL 19317
#define NQST_E_HTTP_TIMEOUT 19318
#define NQST_E_HTTP_OTHER 19319
#define NQST_E_FORBIDDEN_CHARACTER 19320

/* Provider flags. */
#define NQST_PROVIDER_OTP 1u
/* The one provider name. */
#define NQST_OTP_PROVIDER_NAME u"NQSTProvider-OTP"

/* One provider to initialise. */
typedef struct NQST_PROVIDER_DATA {
  uint32_t Version;
  uint32_t ProviderFlag;        /* NQST_PROVIDER_OTP (2 and 4: not implemented) */
  const char16_t* ProviderName; /* NQST_OTP_PROVIDER_NAME */
  uint32_t Reserved;
  NQST_NOTIFY_CALLBACK Notify; /* optional; handed to the provider */
} NQST_PROVIDER_DATA;

typedef struct NQST_INIT_PARAMS {
  uint32_t Version;
  const char16_t* ResourceDirectory; /* folder of the SDK resource library, or null */
  uint32_t ProviderCount;            /* must be 1 */
  NQST_PROVIDER_DATA** Providers;
} NQST_INIT_PARAMS;

/* A provider handle as NQSTInitialize hands it out (1 to 8). */
typedef struct NQST_PROVIDER_HANDLE {
  uint32_t Handle;
} NQST_PROVIDER_HANDLE;

/* Initialises the one OTP provider with its container "NQGLOBAL" and
 * writes its handle. Flags are logged only. Up to eight providers may be
 * initialised at once. */
void NQSTInitialize(uint32_t flags, const NQST_INIT_PARAMS* params, NQST_PROVIDER_HANDLE* provider,
                    NQST_STATUS* status);

/* Releases the container and the provider, and frees the handle (the next
 * NQSTInitialize may get it again). */
void NQSTRelease(uint32_t flags, const NQST_PROVIDER_HANDLE* provider, NQST_STATUS* status);

/* Adds a token from a provisioning response (token XML) whose secret is
 * encrypted under the activation code. Flags: NQST_TOKEN_XEL with
 * NQST_TOKEN_EVENT or NQST_TOKEN_TIME. Writes the new credential handle. */
void NQSTAddCredential(const NQST_PROVIDER_HANDLE* provider, uint32_t flags,
                       const char16_t* activationCode, const char16_t* tokenXml,
                       uint32_t* credential, NQST_STATUS* status);

/* Obtains a token from the provisioning service at `url`. */
void NQSTAcquireCredential(const NQST_PROVIDER_HANDLE* provider, uint32_t flags,
                           const char16_t* url, const char16_t* activationCode,
                           const NQST_PARAM_LIST* params, uint32_t* credential,
                           NQST_STATUS* status);

/* What acquiring a token needs: NQST_AR_NONE or NQST_AR_AC (an activation
 * code). */
void NQSTGetAcquireReq(const NQST_PROVIDER_HANDLE* provider, uint32_t* requirement,
                       NQST_STATUS* status);

/* Lists the stored tokens that match the filter (null: all XEL tokens) and
 * gives each a credential handle. Free each item's strings, each item and
 * the item array with free(). */
void NQSTGetCredentialList(const NQST_PROVIDER_HANDLE* provider,
                           const NQST_CREDENTIAL_FILTER* filter, NQST_CREDENTIAL_LIST* list,
                           NQST_STATUS* status);

/* Computes the credential's next security code (six digits) into a new
 * string, and advances the stored counter. */
void NQSTGenerateOTP(const uint32_t* credential, char16_t** otp, NQST_STATUS* status);

/* Fills `info` with the credential's stored attributes (strings: free()).
 * Pass a zero-initialised record, or one a previous call filled: strings
 * already in it are freed and replaced. `value` is passed on unchanged. */
void NQSTGetCredentialInfo(const uint32_t* credential, uint32_t value, NQST_CREDENTIAL_INFO* info,
                           NQST_STATUS* status);

/* Changes the friendly name, logo, logo type or OTP delay of a credential. */
void NQSTSetCredentialInfo(const uint32_t* credential, const NQST_CREDENTIAL_UPDATE* update,
                           NQST_STATUS* status);

/* Forgets a credential handle (the token stays stored). */
void NQSTReleaseCredentialHandle(const uint32_t* credential, NQST_STATUS* status);

/* Deletes the credential's token from the store. */
void NQSTDeleteCredential(const uint32_t* credential, NQST_STATUS* status);

/* Re-provisions the credential's token from the service. */
void NQSTResetCredential(const uint32_t* credential, NQST_STATUS* status);

/* Encrypts UTF-16 text under a key derived from the credential's secret
 * (key selector 0), or from the secret and the current time step (any other
 * selector; time-based tokens only, so the result opens only within the
 * same step). Writes a new buffer and its length, which counts one extra
 * zero byte at the end. */
void NQSTEncryptData(const uint32_t* credential, uint8_t** out, uint32_t* outLength,
                     const char16_t* input, uint16_t keySelector, NQST_STATUS* status);

/* Decrypts what NQSTEncryptData made with the same key selector into a new
 * UTF-16 string. */
void NQSTDecryptData(const uint32_t* credential, char16_t** out, const uint8_t* input,
                     uint32_t inputLength, uint16_t keySelector, NQST_STATUS* status);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NQSOFTTOKENSDK_H */
