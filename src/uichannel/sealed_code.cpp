/*
 * Produces encrypted security codes through the token SDK. SealedCodeSource initialises the SDK
 * lazily, at most once per successful Open. Each NextCode or Seal call lists the tokens afresh,
 * keeps one credential handle, encrypts, and releases that handle before returning. Plaintext
 * buffers (the copied input and the generated code) are zeroed before they are freed, and errors
 * come back as text built from the SDK status.
 */
#include "uichannel/sealed_code.h"

#include <cstdlib>
#include <cstring>

#include "platform/crypt.h"
#include "platform/text.h"
#include "sdk/nqsofttokensdk.h"
#include "uichannel/addon_interface.h"

namespace xel::uichannel {

namespace {

// Gives, for example, "the tokens could not be listed (AppErr 5, SysErr 0)", with ": " and the SDK
// description appended only when that description is non-empty.
std::string StatusText(const char* what, const NQST_STATUS& status) {
  std::string text = std::string(what) + " (AppErr " + std::to_string(status.AppErr) +
                     ", SysErr " + std::to_string(status.SysErr) + ")";
  const std::string desc = platform::Narrow(status.Desc);
  return desc.empty() ? text : text + ": " + desc;
}

// Expects a null-terminated buffer that std::free can release; the length is taken before wiping,
// so the whole string up to the terminator is zeroed.
void FreeWiped(char16_t* text) {
  if (text == nullptr) return;
  platform::SecureZero(text, std::char_traits<char16_t>::length(text) * sizeof(char16_t));
  std::free(text);
}

}  // namespace

// Kept on the heap so its address stays fixed: providers points into data, params points at
// providers and at resourceDirectory's characters, and the SDK receives pointers into this struct.
struct SealedCodeSource::Sdk {
  std::u16string resourceDirectory;
  NQST_PROVIDER_DATA data{};
  NQST_PROVIDER_DATA* providers[1] = {};
  NQST_INIT_PARAMS params{};
  NQST_PROVIDER_HANDLE handle{};
  bool open = false;
};

SealedCodeSource::SealedCodeSource(std::u16string resourceDirectory)
    : sdk_(std::make_unique<Sdk>()) {
  sdk_->resourceDirectory = std::move(resourceDirectory);
}

SealedCodeSource::~SealedCodeSource() {
  if (sdk_->open) {
    NQST_STATUS status{};
    NQSTRelease(1, &sdk_->handle, &status);
  }
}

bool SealedCodeSource::Open(std::string* error) {
  // After one success, later calls return at once; a failed attempt leaves open false, so the next
  // call tries again.
  if (sdk_->open) return true;
  sdk_->data.Version = 1;
  sdk_->data.ProviderFlag = NQST_PROVIDER_OTP;
  sdk_->data.ProviderName = NQST_OTP_PROVIDER_NAME;
  sdk_->providers[0] = &sdk_->data;
  sdk_->params.Version = 1;
  sdk_->params.ResourceDirectory =
      sdk_->resourceDirectory.empty() ? nullptr : sdk_->resourceDirectory.c_str();
  sdk_->params.ProviderCount = 1;
  sdk_->params.Providers = sdk_->providers;
  NQST_STATUS status{};
  NQSTInitialize(0, &sdk_->params, &sdk_->handle, &status);
  if (status.AppErr != 0) {
    *error = StatusText("the SDK could not be initialised", status);
    return false;
  }
  sdk_->open = true;
  return true;
}

// The user's XEL token, listed afresh each time: tokens come and go while
// the process runs.
bool SealedCodeSource::FindToken(std::uint32_t* credential, std::string* error) {
  if (!Open(error)) return false;
  NQST_CREDENTIAL_FILTER filter{};
  filter.Version = 1;
  filter.FilterType = 3;
  filter.CredentialType = 0;
  filter.UsageType = 2;
  NQST_CREDENTIAL_LIST list{};
  NQST_STATUS status{};
  NQSTGetCredentialList(&sdk_->handle, &filter, &list, &status);
  if (status.AppErr != 0) {
    *error = StatusText("the tokens could not be listed", status);
    return false;
  }
  bool found = false;
  // Only the first non-null item's handle is kept and the others are released. Each non-null item
  // and its strings are freed whichever branch ran, and the list array is freed after the loop.
  for (std::uint32_t i = 0; i < list.Count; ++i) {
    NQST_CREDENTIAL_ITEM* item = list.Items[i];
    if (item == nullptr) continue;
    if (!found) {
      *credential = item->CredentialHandle;
      found = true;
    } else {
      // Handles are a bounded table: only the one in use is kept.
      NQST_STATUS ignored{};
      NQSTReleaseCredentialHandle(&item->CredentialHandle, &ignored);
    }
    std::free(item->TokenId);
    std::free(item->Issuer);
    std::free(item);
  }
  std::free(list.Items);
  if (!found) *error = "no XEL token is stored";
  return found;
}

namespace {

bool SealWith(std::uint32_t credential, std::u16string_view text, std::vector<std::uint8_t>* sealed,
              std::string* error) {
  // Copied so the SDK gets a null-terminated string, and so the copy can be zeroed afterwards on
  // success and failure alike.
  std::u16string input(text);
  std::uint8_t* out = nullptr;
  std::uint32_t length = 0;
  NQST_STATUS status{};
  NQSTEncryptData(&credential, &out, &length, input.c_str(), 0, &status);
  platform::SecureZero(input.data(), input.size() * sizeof(char16_t));
  if (status.AppErr != 0 || out == nullptr) {
    std::free(out);
    *error = StatusText("the code could not be encrypted", status);
    return false;
  }
  // An encrypted result longer than kSecurityCodeDataSize is rejected and freed rather than
  // truncated.
  if (length > kSecurityCodeDataSize) {
    std::free(out);
    *error = "the encrypted code takes " + std::to_string(length) + " bytes, more than " +
             std::to_string(kSecurityCodeDataSize);
    return false;
  }
  sealed->assign(out, out + length);
  std::free(out);
  return true;
}

void Release(std::uint32_t credential) {
  NQST_STATUS ignored{};
  NQSTReleaseCredentialHandle(&credential, &ignored);
}

}  // namespace

bool SealedCodeSource::Seal(std::u16string_view text, std::vector<std::uint8_t>* sealed,
                            std::string* error) {
  std::uint32_t credential = 0;
  if (!FindToken(&credential, error)) return false;
  const bool ok = SealWith(credential, text, sealed, error);
  // The handle from FindToken is released whether or not encryption succeeded.
  Release(credential);
  return ok;
}

bool SealedCodeSource::NextCode(std::vector<std::uint8_t>* sealed, std::string* error) {
  std::uint32_t credential = 0;
  if (!FindToken(&credential, error)) return false;
  char16_t* otp = nullptr;
  NQST_STATUS status{};
  NQSTGenerateOTP(&credential, &otp, &status);
  bool ok = false;
  if (status.AppErr != 0 || otp == nullptr) {
    *error = StatusText("no security code", status);
  } else {
    ok = SealWith(credential, otp, sealed, error);
  }
  // Runs on every path; FreeWiped does nothing when no code was generated and otp is still null.
  FreeWiped(otp);
  Release(credential);
  return ok;
}

}  // namespace xel::uichannel
