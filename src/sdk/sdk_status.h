// The SDK's status codes with their string identifiers, the status record
// every SDK function works on, and the conversion of provider statuses into
// SDK statuses. The numbers are what callers test and are never renumbered.
#pragma once

#include <cstdint>
#include <string>

#include "provider/nqsofttokenproviders.h"
#include "provider/provider_status.h"

namespace xel::sdk {

// A status code and the string identifier loaded into Desc; 0 keeps the
// text the status already carries.
struct SdkCode {
  std::int32_t app;
  unsigned stringId;
};

constexpr SdkCode kSdkSuccess{0, 234};
constexpr SdkCode kSdkResourceLoaded{0, 232};
constexpr SdkCode kSdkUnmapped{19297, 211};
constexpr SdkCode kSdkNotImplemented{19298, 237};
constexpr SdkCode kSdkTableAlreadySet{19299, 206};
constexpr SdkCode kSdkInternal{19300, 202};
constexpr SdkCode kSdkInvalidInput{19301, 203};
constexpr SdkCode kSdkMissingOutput{19302, 209};
constexpr SdkCode kSdkInvalidFlags{19303, 218};
constexpr SdkCode kSdkTableFull{19304, 204};
constexpr SdkCode kSdkNoMemory{19305, 235};
constexpr std::int32_t kSdkResourceNotFound = 19306;  // no string; SysErr = system error
constexpr SdkCode kSdkResponseUnusable{19308, 239};
constexpr SdkCode kSdkProviderCount{19309, 231};
constexpr SdkCode kSdkProviderName{19310, 236};
constexpr SdkCode kSdkInvalidProviderHandle{19312, 207};
constexpr SdkCode kSdkInvalidCredential{19313, 219};
constexpr SdkCode kSdkTokenRejected{19314, 215};
constexpr SdkCode kSdkAlreadyExists{19315, 214};
constexpr SdkCode kSdkCode21006{19316, 229};
constexpr SdkCode kSdkHttpInvalidUrl{19317, 0};
constexpr SdkCode kSdkHttpTimeout{19318, 0};
constexpr SdkCode kSdkHttpOther{19319, 0};
constexpr SdkCode kSdkForbiddenCharacter{19320, 240};

// Header strings of the functions' summary lines.
constexpr unsigned kHeaderInitialize = 220;
constexpr unsigned kHeaderRelease = 221;
constexpr unsigned kHeaderAddCredential = 222;
constexpr unsigned kHeaderGenerateOtp = 223;  // also EncryptData and DecryptData
constexpr unsigned kHeaderGetCredentialList = 224;
constexpr unsigned kHeaderReleaseCredentialHandle = 225;
constexpr unsigned kHeaderDeleteCredential = 226;  // also ResetCredential
constexpr unsigned kHeaderSetCredentialInfo = 227;
constexpr unsigned kHeaderAcquireCredential = 228;
constexpr unsigned kHeaderGetCredentialInfo = 241;

// The working status of one SDK call. Desc holds at most 1023 units.
class CNQSTSdkStatus : public provider::CNQSTStatusRecord {
 public:
  // Sets both codes and loads the code's text from the SDK resource library
  // (empty when the library or the string is missing; kept for id 0).
  void Set(SdkCode code, std::int32_t sysErr);
  // Sets the code and keeps SysErr.
  void Set(SdkCode code);
};

// The text of an SDK resource string; empty when missing.
std::u16string LoadSdkString(unsigned id);

// Turns the provider status held in `status` into the SDK status callers
// see; logs the provider status first.
void ConvertProviderError(CNQSTSdkStatus* status);

// The SDK code a provider code converts to (for tests and tools).
SdkCode SdkCodeForProvider(std::int32_t providerCode);

}  // namespace xel::sdk
