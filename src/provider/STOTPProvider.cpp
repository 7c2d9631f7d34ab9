/*
 * Carries out the OTP provider's operations against the credential store: initialising the
 * provider and its resource library, adding tokens from token XML, acquiring them from a
 * provisioning service or from the hardware component, generating codes and keys, resetting a time
 * token's clock offset, and listing, reading, updating and deleting tokens. Most operations run
 * inside RunOperation, open a fresh CCCredentialStore, look up the record by the credential's
 * token ID through FindToken, and pass store errors through ConvertStoreError before setting their
 * own application code. Code generation reads, advances and writes back the counter through one
 * open store. A process-wide generator keeps keyed state, which is cleared by provider release and
 * token deletion.
 */
#include "provider/STOTPProvider.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <source_location>
#include <vector>

#include "log/xel_log.h"
#include "otp/nq_time.h"
#include "otp/otp_event_time.h"
#include "platform/crypt.h"
#include "platform/eventlog.h"
#include "platform/http.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provider/STProvDllMgr.h"
#include "provisioning/Dskpp.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/http_transport.h"
#include "store/CredentialStore.h"

namespace xel::provider {

namespace {

using store::CNQStoreError;
using store::CNQTokenInfoEx;

constexpr platform::DWORD kProviderEventId = 0x40001003;
constexpr char16_t kResourceBaseName[] = u"nqsofttokenresource";
constexpr platform::WORD kDefaultLanguage = 0x0409;
constexpr std::size_t kMaxDirectory = 1023;
constexpr std::uint32_t kOtpDelay = 30;
constexpr std::size_t kOtpChars = 7;  // six digits and the terminator
constexpr std::size_t kKeyChars = 32;
// This size is passed to the hardware component for its code; the code is cut to 15 characters
// when it is copied into the 16-byte code buffer.
constexpr std::uint32_t kHardwareCodeBuffer = 32;
constexpr platform::DWORD kTrackingValueMax = 4096;
constexpr int kStoreKind = 1;

// Bundles the resource module and the provider's log for the store's Initialize call. The bundle
// is built for each open, so a resource module loaded later is picked up.
store::CNQStoreInitData InitData() {
  return store::CNQStoreInitData{ProvDllMgr().ResourceModule(), &ProvDllMgr().Log()};
}

// The frame of one token operation: its start and end lines, success unless
// the body sets another status, and any exception turned into 20003/406.
// Its lines name the operation's own position.
template <class Body>
void RunOperation(const char16_t* name, CNQSTStatus* status, Body body,
                  std::source_location where = std::source_location::current()) {
  XEL_PROV_LOG_AT(where, u"DEBUG", u"CSPOTPProvider::%s Start.", name);
  // Success is set first, so a body that returns early without setting anything reports success.
  status->Set(kProvSuccess);
  try {
    // An exception from the body replaces whatever status the body had set with the internal-error
    // code.
    body();
  } catch (...) {
    XEL_PROV_LOG_AT(where, u"ERROR", u"CSPOTPProvider::%s: Inside Catch block.", name);
    status->Set(kProvInternal);
  }
  XEL_PROV_LOG_AT(where, u"DEBUG", u"CSPOTPProvider::%s End.", name);
}

// Opens the credential store for one operation; false, with 20039 and the
// store's own code converted, when it cannot be opened.
bool OpenStore(const char16_t* operation, store::CCCredentialStore* store, CNQSTStatus* status,
               std::source_location where = std::source_location::current()) {
  CNQStoreError error;
  const store::CNQStoreInitData init = InitData();
  if (store->Initialize(&init, &error)) return true;
  // ConvertStoreError runs first only to bring the store's system error into the status. The next
  // lines replace the application code with the init-failed one and keep that system error.
  CSPOTPProvider::ConvertStoreError(error, status);
  XEL_PROV_LOG_AT(where, u"ERROR", u"CSPOTPProvider::%s: Initialize of Credential Store failed.",
                  operation);
  status->Set(kProvStoreInitFailed, status->SysErr);
  return false;
}

// A C-heap copy of a string, owned by the caller (free). Null when the
// allocation fails.
char16_t* HeapCopy(const std::u16string& text) {
  // calloc zeroes the buffer, so the extra element is the terminator after the copied characters.
  // An empty string gives a one-element buffer that holds only the terminator.
  auto* copy = static_cast<char16_t*>(std::calloc(text.size() + 1, sizeof(char16_t)));
  if (copy != nullptr) std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  return copy;
}

// Writes an information event with a resource string formatted with the
// token ID.
void TokenEvent(unsigned stringId, const std::u16string& tokenId) {
  const std::u16string format = LoadProviderString(stringId);
  // A string missing from the resource library produces no event rather than an empty one.
  if (format.empty()) return;
  ProvDllMgr().Log().LogEvent(platform::EVENTLOG_INFORMATION_TYPE, kProviderEventId, format.c_str(),
                              tokenId);
}

// Whether the user's tracking copy of the credential exists; its presence
// (at any size) keeps the counter from being written back. This system
// runs as a 64-bit process on a 64-bit system, so the client key is read
// from its Wow6432Node branch.
bool TrackingCopyExists() {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kClientKey64, 0, platform::KEY_READ,
                              &key) != static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS)) {
    return false;
  }
  // The value is read into a 4096-byte buffer only to learn whether it exists; its contents are
  // never used.
  std::vector<platform::BYTE> data(kTrackingValueMax);
  platform::DWORD size = kTrackingValueMax;
  const platform::LSTATUS rc =
      platform::RegQueryValueExW(key, kTrackingValue, nullptr, data.data(), &size);
  platform::RegCloseKey(key);
  // The bytes read are a copy of the credential, so they are wiped before the buffer is released.
  platform::SecureZero(data.data(), data.size());
  // A value larger than the buffer gives ERROR_MORE_DATA, which still counts as present.
  return rc == static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS) ||
         rc == static_cast<platform::LSTATUS>(platform::ERROR_MORE_DATA);
}

// True when the current user can open the hardware token key for reading; the key is closed at
// once and none of its values are read.
bool HardwareTokenKeyExists() {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kHardwareTokenKey, 0, platform::KEY_READ,
                              &key) != static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS)) {
    return false;
  }
  platform::RegCloseKey(key);
  return true;
}

// One generator serves the process; its log reads the user's settings once
// instead of on every code, and it keeps the keyed HMAC state of the last
// token's secret for that token's next code. Calls are serialised by the
// provider lock.
otp::COtpEventTime& CodeGenerator() {
  // A function-local static, built on the first call and shared by every later call in the
  // process.
  static otp::COtpEventTime generator;
  return generator;
}

void LogMovingFactorFailure(const otp::CNQEventOtpUsage& usage, std::uint32_t now) {
  XEL_PROV_LOG(u"ERROR",
               u"CSPOTPProvider::SPOTPGenrateOTP: TOTP Moving factor calculation failed: curr "
               u"time(%u) TimeStep(%u) TimeWeight(%d) Counter(%u) EventStep(%u) EventWeight(%u)",
               now, usage.TimeStep, usage.TimeWeight, usage.Counter, usage.EventStep,
               usage.EventWeight);
}

}  // namespace

void CSPOTPProvider::ConvertStoreError(const CNQStoreError& error, CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::ConvertStoreError: Store Returned Error: %s",
               error.Render());
  switch (error.AppErr) {
    case store::kStoreSuccess:
      status->Set(kProvStoreSuccess);
      break;
    case store::kStoreInvalidFilter:
      status->Set(kProvInvalidInput);
      break;
    case kStoreOtpAlgorithmUnknown:
      status->Set(kProvAlgorithmNotSupported);
      break;
    default:
      // Any other store code becomes the init-failed code carrying the store's system error.
      // Callers such as OpenStore and FindToken then overwrite the application code with their
      // own.
      status->Set(kProvStoreInitFailed, error.SysErr);
      break;
  }
}

void CSPOTPProvider::LoadResourceLibrary(const char16_t* directory, CNQSTStatus* status) {
  // A null or empty directory sets only the invalid-input application code, with system error 0,
  // and nothing is loaded.
  if (directory == nullptr || directory[0] == u'\0') {
    status->SetCodes(kProvInvalidInput.app, 0);
    return;
  }
  std::u16string dir(directory);
  // A long directory is cut to 1023 characters before the separator is added.
  if (dir.size() > kMaxDirectory) dir.resize(kMaxDirectory);
  // The directory is non-empty here, so back() has a character to test. A trailing slash or
  // backslash is kept; otherwise a backslash is added.
  if (dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
  auto fileName = [&](platform::WORD language) {
    // With directory "C:\res" and language 0x1a, the file is "C:\res\nqsofttokenresource001a.dll";
    // the language is printed as four zero-padded lower-case hex digits.
    return log::FormatW(u"%s%s%04x.dll", dir, kResourceBaseName, language);
  };
  const platform::WORD language = platform::GetUserDefaultUILanguage();
  std::u16string path = fileName(language);
  if (platform::HMODULE module = platform::LoadLibraryW(path.c_str())) {
    ProvDllMgr().SetResourceModule(module);
    XEL_PROV_LOG(u"INFO", u"Provider is using Resource DLL for lang(%04x)! Path:%s", language,
                 path);
    status->Set(kProvResourceLoaded);
    ProvDllMgr().Log().LogEvent(platform::EVENTLOG_INFORMATION_TYPE, kProviderEventId,
                                u"Provider is using Resource DLL for lang(%04x)! Path:%s", language,
                                path);
    return;
  }
  // No file was found for the user's UI language, so the default language's file in the same
  // directory is tried next.
  XEL_PROV_LOG(u"INFO", u"Resource DLL for lang(%04x) not found! Path:%s", language, path);
  path = fileName(kDefaultLanguage);
  if (platform::HMODULE module = platform::LoadLibraryW(path.c_str())) {
    ProvDllMgr().SetResourceModule(module);
    XEL_PROV_LOG(u"DEBUG", u"Using Resource DLL for default lang(%04x)! Path:%s", kDefaultLanguage,
                 path);
    status->Set(kProvResourceLoaded);
    ProvDllMgr().Log().LogEvent(platform::EVENTLOG_INFORMATION_TYPE, kProviderEventId,
                                u"Provider is using Resource DLL for default lang(%04x)! Path:%s",
                                kDefaultLanguage, path);
    return;
  }
  // Neither file loaded. The status carries the system error left by the second LoadLibraryW call,
  // and no resource module is set here.
  status->SetCodes(kProvResourceNotFound, static_cast<std::int32_t>(platform::GetLastError()));
  XEL_PROV_LOG(u"INFO", u"Resource DLL for default lang(%04x) not found! Path:%s", kDefaultLanguage,
               path);
}

void CSPOTPProvider::SPOTPInitProvider(std::uint32_t /*flags*/, const NQST_PROVIDER_INIT* init,
                                       CSTCredentialProvider* provider, CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPInitProvider Start.");
  status->Set(kProvSuccess);
  try {
    if (init == nullptr) {
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPInitProvider: ProviderInit struct is null.");
      status->Set(kProvInitRecordMissing);
    } else {
      // The resource library is loaded before the name is checked. Every later branch sets the
      // status again, so the load's own status shows only in the log.
      LoadResourceLibrary(init->ResourceDirectory, status);
      std::u16string name = init->ProviderName ? init->ProviderName : u"";
      // Lower-cases only A–Z, so the name comparison below ignores case only for ASCII letters.
      auto lower = [](std::u16string text) {
        for (char16_t& c : text) {
          if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        }
        return text;
      };
      // The raw pointer is tested because name also holds "" when ProviderName is null.
      if (init->ProviderName == nullptr) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPInitProvider: ProviderName is null.");
        status->Set(kProvBadProviderName);
      } else if (lower(name) != u"nqstprovider-otp") {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPInitProvider: ProviderName(%s) is incorrect.",
                     name);
        status->Set(kProvBadProviderName);
      } else if (init->Config == nullptr) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPInitProvider: Config is null.");
        status->Set(kProvInvalidInput);
      } else {
        // The config is stored before provider is checked, so it stays stored even when the call
        // then fails on a null provider.
        ProvDllMgr().SetConfig(init->Config);
        if (provider == nullptr) {
          XEL_PROV_LOG(u"ERROR",
                       u"CSPOTPProvider::SPOTPInitProvider: CSTCredentialProvider is null.");
          status->Set(kProvInvalidInput);
        } else {
          if (init->Notify != nullptr) {
            const std::u16string text = LoadProviderString(kStringNotification);
            provider->SetCallback(init->Notify);
            // The callback is stored and then called once with the notification resource string.
            init->Notify(text.c_str());
          }
          // This overwrites the status left by the resource load.
          status->Set(kProvSuccess);
        }
      }
    }
  } catch (...) {
    XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPInitProvider: Inside Catch block.");
    status->Set(kProvInternal);
  }
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPInitProvider End.");
}

void CSPOTPProvider::SPOTPReleaseProvider(std::uint32_t, CSTCredentialProvider*,
                                          CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPReleaseProvider Start.");
  // Nothing of a token's secret outlives the provider's use.
  CodeGenerator().Forget();
  // The flags and the provider argument are ignored; this call always reports success.
  status->Set(kProvSuccess);
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPReleaseProvider End.");
}

bool CSPOTPProvider::XelTokenExists(const char16_t* operation, store::CCCredentialStore* store,
                                    bool* exists, CNQSTStatus* status, std::source_location where) {
  // Counts the records whose usage type is XEL. Any count above zero makes the callers refuse
  // another XEL token.
  store::CNQCredentialFilter filter;
  filter.FilterKind = store::kFilterUsageType;
  filter.UsageType = store::kUsageXel;
  std::int32_t count = 0;
  CNQStoreError error;
  if (!store->GetCredentialCount(kStoreKind, &filter, &count, &error)) {
    ConvertStoreError(error, status);
    XEL_PROV_LOG_AT(where, u"ERROR",
                    u"CSPOTPProvider::%s: GetCredentialCount of Credential Store failed.",
                    operation);
    // ConvertStoreError supplies the system error; count-failed replaces its application code. The
    // function returns false only when the count could not be read, and otherwise puts the answer
    // in *exists.
    status->Set(kProvCountFailed, status->SysErr);
    return false;
  }
  *exists = count > 0;
  return true;
}

void CSPOTPProvider::StoreNewToken(const char16_t* operation, store::CCCredentialStore* store,
                                   CSTContext* context, const std::u16string& containerName,
                                   std::uint32_t flags, CNQTokenInfoEx* token,
                                   CCredential* credential, unsigned eventString,
                                   CNQSTStatus* status, std::source_location where) {
  CNQStoreError error;
  const bool xel = (flags & NQST_TOKEN_XEL) != 0;
  // Duplicates are checked on container and token ID before anything in the token is changed.
  if (store->IsCredentialExist(&containerName, &token->TokenId, &error)) {
    XEL_PROV_LOG_AT(where, u"ERROR",
                    u"CSPOTPProvider::%s: Credential already exists in the Credential Store.",
                    operation);
    status->Set(kProvAlreadyExists);
    return;
  }
  // Upper-cases only a–z, for the ASCII-case-insensitive container comparison below.
  auto folded = [](const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
  };
  // A context with no name accepts any container, and so does one named NQGLOBAL in any ASCII
  // case. Otherwise the container must equal the context's name apart from ASCII case: a context
  // "Work" accepts "WORK" but refuses "Home".
  if (!context->Name().empty() && folded(context->Name()) != folded(containerName) &&
      folded(context->Name()) != u"NQGLOBAL") {
    XEL_PROV_LOG_AT(where, u"ERROR", u"CSPOTPProvider::%s: Invalid Container name: %s", operation,
                    context->Name());
    status->Set(kProvTokenXmlRejected);
    return;
  }
  token->Container = containerName;
  otp::CNQEventOtpUsage* usage = token->EventUsage();
  // The usage settings are applied only to HOTP records that carry usage data. The XEL flag
  // selects XEL rather than UA usage, and the event flag selects event rather than time codes.
  if (token->CredentialType == store::kCredentialHotp && usage != nullptr) {
    if (xel) {
      usage->Type = store::kUsageXel;
      XEL_PROV_LOG_AT(where, u"DEBUG", u"CSPOTPProvider::%s: Set Token to XEL: ulFlags(%d)",
                      operation, flags);
    } else {
      usage->Type = store::kUsageUa;
      XEL_PROV_LOG_AT(where, u"DEBUG", u"CSPOTPProvider::%s: Set Token to UA: ulFlags(%d)",
                      operation, flags);
    }
    if (flags & NQST_TOKEN_EVENT) {
      usage->OtpType = otp::kOtpTypeEvent;
      XEL_PROV_LOG_AT(where, u"DEBUG", u"CSPOTPProvider::%s: Set Token to Event: ulFlags(%d)",
                      operation, flags);
    } else {
      usage->OtpType = otp::kOtpTypeTime;
      XEL_PROV_LOG_AT(where, u"DEBUG", u"CSPOTPProvider::%s: Set Token to Time: ulFlags(%d)",
                      operation, flags);
    }
    // The last-code time starts at the moment of storing, and LockTime takes kOtpDelay.
    usage->LastOTPTime = otp::CNQTime::Now();
    usage->LockTime = kOtpDelay;
  }
  // The credential is bound to the token ID and container before validation, so it stays bound
  // even when the checks below refuse the token.
  credential->Bind(token->TokenId, containerName);
  // A record without usage data, or whose algorithm GetAlgorithmCode does not know, is reported
  // through ConvertStoreError as algorithm-not-supported, and nothing is stored.
  if (usage == nullptr || otp::GetAlgorithmCode(usage->Algorithm) == -1) {
    CNQStoreError unknown;
    unknown.Set(kStoreOtpAlgorithmUnknown);
    ConvertStoreError(unknown, status);
    XEL_PROV_LOG_AT(where, u"ERROR", u"CSPOTPProvider::%s: Validate Failed.", operation);
    return;
  }
  if (usage->OtpType == otp::kOtpTypeTime && usage->TimeStep == 0) {
    // A time step of 0 gives no moving factor: such a token could never
    // give a code, so it is not stored.
    XEL_PROV_LOG_AT(where, u"ERROR",
                    u"CSPOTPProvider::%s: Time based token with TimeStep 0 refused.", operation);
    status->Set(kProvTokenXmlRejected);
    return;
  }
  if (!store->AddCredentials(kStoreKind, token, &error)) {
    const std::int32_t storeCode = error.AppErr;
    ConvertStoreError(error, status);
    XEL_PROV_LOG_AT(where, u"ERROR",
                    u"CSPOTPProvider::%s: AddCredentials of Credential Store failed.", operation);
    // If the store reports the token as already present, for example because it was stored after
    // the existence check above, the result is already-exists as in that check. Other failures
    // give add-failed with the store's system error.
    status->Set(storeCode == store::kStoreTokenExists ? kProvAlreadyExists : kProvStoreAddFailed,
                status->SysErr);
    return;
  }
  status->Set(kProvSuccess);
  // The event is written only after a successful add.
  TokenEvent(eventString, token->TokenId);
}

void CSPOTPProvider::SPOTPAddToken(CSTContext* context, const char16_t* container,
                                   std::uint32_t flags, const char16_t* activationCode,
                                   const char16_t* tokenXml, CCredential* credential,
                                   CNQSTStatus* status) {
  RunOperation(u"SPOTPAddToken", status, [&] {
    store::CCCredentialStore store;
    CNQStoreError error;
    if (!OpenStore(u"SPOTPAddToken", &store, status)) return;
    // The XEL uniqueness test runs before the XML is even checked for null.
    if ((flags & NQST_TOKEN_XEL) != 0) {
      bool exists = false;
      if (!XelTokenExists(u"SPOTPAddToken", &store, &exists, status)) return;
      if (exists) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAddToken: A XEL Token Already Exists.");
        status->Set(kProvAlreadyExists);
        return;
      }
    }
    if (tokenXml == nullptr) {
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAddToken: lpTokenXML is null.");
      status->Set(kProvInvalidInput);
      return;
    }
    std::string password;
    CNQTokenInfoEx token;
    provisioning::CServerRequestResponse reader(&ProvDllMgr().Log());
    // A null activation code is treated as empty. The XML is parsed with the code as password and
    // its cipher digest is then checked; if the conversion, the parse or the check fails, the
    // result is token-XML-rejected.
    const bool parsed =
        platform::Utf16ToUtf8(activationCode ? activationCode : u"", &password) &&
        reader.ParseResponse(tokenXml, flags, &token, password, false, false, {}, &error) &&
        reader.CheckCipherDigest(token, &error);
    // The password copy is wiped whether or not the parse succeeded.
    platform::SecureZero(password.data(), password.size());
    if (!parsed) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPAddToken: ConvertTokenXMLToStruct of "
                   u"Server-Response failed.");
      status->Set(kProvTokenXmlRejected);
      return;
    }
    // A null container becomes empty, which only a context with no name or one named NQGLOBAL
    // accepts.
    StoreNewToken(u"SPOTPAddToken", &store, context, container ? container : u"", flags, &token,
                  credential, kStringTokenAdded, status);
  });
}

void CSPOTPProvider::ParseHttpClientError(std::uint32_t sysErr, CNQSTStatus* status,
                                          std::source_location where) {
  // Timeouts and connection failures map to the timeout code, bad URLs and unresolved names to the
  // invalid-URL code, and anything else to the general HTTP code; each keeps the system error.
  switch (sysErr) {
    case platform::ERROR_WINHTTP_TIMEOUT:
    case platform::ERROR_WINHTTP_CANNOT_CONNECT:
    case platform::ERROR_WINHTTP_CONNECTION_ERROR:
      status->Set(kProvHttpTimeout, static_cast<std::int32_t>(sysErr));
      break;
    case platform::ERROR_WINHTTP_INVALID_URL:
    case platform::ERROR_WINHTTP_NAME_NOT_RESOLVED:
      status->Set(kProvHttpInvalidUrl, static_cast<std::int32_t>(sysErr));
      break;
    default:
      status->Set(kProvHttpOther, static_cast<std::int32_t>(sysErr));
      break;
  }
  XEL_PROV_LOG_AT(where, u"ERROR",
                  u"CSPOTPProvider::ParseHttpClientError: HTTP client returned error: %s",
                  status->Render());
}

namespace {

// One provisioning parameter: key and value are fixed arrays that need not
// be terminated.
std::u16string ParamText(const char16_t* text, std::size_t size) {
  // Stops at the first zero or at the end of the array, so a completely filled array gives exactly
  // size characters.
  std::size_t length = 0;
  while (length < size && text[length] != u'\0') ++length;
  return std::u16string(text, length);
}

// Lengths are compared first, then each character ignoring ASCII case, so "tokenprefix" matches
// "TokenPrefix".
bool SameKey(const std::u16string& key, std::u16string_view wanted) {
  if (key.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lower = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (lower(key[i]) != lower(wanted[i])) return false;
  }
  return true;
}

// Copies a parameter into a credential record (at most 127 characters).
void CopyCredential(const std::u16string& text, char16_t (&out)[128]) {
  // A 200-character value keeps its first 127 characters, with the terminator in out[127].
  const std::size_t length = std::min<std::size_t>(text.size(), 127);
  std::copy_n(text.data(), length, out);
  out[length] = u'\0';
}

// Whether `code` is one of the codes of the response reader, which the
// provider passes on for an answer it cannot use.
bool IsReaderCode(std::int32_t code) {
  // The range excludes kRespSuccess itself and includes kRespIterationCountTooHigh.
  return code > provisioning::kRespSuccess && code <= provisioning::kRespIterationCountTooHigh;
}

// The product's provisioning service, for callers that name none.
constexpr char16_t kDefaultProvisioningUrl[] =
    u"https://provisioning.korvane.com/xelaccess/provisioning";

// The deployment's provisioning URL: the machine setting
// "XELProvServerURLNonIPT" (at most 511 bytes); empty when there is none.
std::u16string ConfiguredProvisioningUrl() {
  constexpr platform::DWORD kMaxUrlBytes = 511;
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"Software\\Korvane\\XELAccessSDK", 0,
                              platform::KEY_READ,
                              &key) != static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS)) {
    return {};
  }
  // 512 zeroed bytes are allocated but only 511 are offered to the query, so at least one zero
  // byte always follows the value.
  std::vector<platform::BYTE> data(kMaxUrlBytes + 1, 0);
  platform::DWORD size = kMaxUrlBytes;
  platform::DWORD type = 0;
  const platform::LSTATUS rc =
      platform::RegQueryValueExW(key, u"XELProvServerURLNonIPT", &type, data.data(), &size);
  platform::RegCloseKey(key);
  // Values of any type other than REG_SZ are ignored, as is a failed read.
  if (rc != static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS) || type != platform::REG_SZ) {
    return {};
  }
  // Trailing terminators stored with the string are stripped below. A value made only of
  // terminators gives an empty URL, which the caller treats as no setting.
  std::u16string url = platform::BytesLEToUtf16(data.data(), size);
  while (!url.empty() && url.back() == u'\0') url.pop_back();
  return url;
}

// The narrow text of a UTF-16 string, wiped when it goes.
struct WipedText {
  std::string bytes;
  ~WipedText() { platform::SecureZero(bytes.data(), bytes.size()); }
};

// The C-heap response of the transport, wiped and freed when it goes.
struct Response {
  char* data = nullptr;
  std::uint32_t length = 0;
  ~Response() {
    if (data != nullptr) {
      platform::SecureZero(data, length);  // the body (and its zero byte on the WinHTTP path)
      std::free(data);
    }
  }
};

// The server time of the service at `url`; -1 when there is no usable
// answer, with `*transportError` the transport's error (0 when it had none).
std::int64_t GetServerTime(const std::u16string& url, std::uint32_t* transportError) {
  log::CNQLog& log = ProvDllMgr().Log();
  const std::string request = provisioning::CServerRequestResponse::GetServerTimeRequest();
  const provisioning::HttpCredentials none;
  Response response;
  const std::uint32_t rc = provisioning::SendAndGetInfoOnHTTP(
      url.c_str(), nullptr, request.c_str(), provisioning::kHttpAuthAny, none, none, &response.data,
      &response.length, &log);
  const platform::DWORD error = platform::GetLastError();
  *transportError = 0;
  // When the send fails, the transport error is the last system error if one was set, else the
  // transport's own code. A success without a body reports 0.
  if (rc != provisioning::kHttpSuccess || response.data == nullptr) {
    *transportError = rc != provisioning::kHttpSuccess ? (error != 0 ? error : rc) : 0;
    XEL_PROV_LOG(u"ERROR", u"No response for GetServerTime");
    return -1;
  }
  // Whatever ReadServerTime reads from the body is returned as the server time.
  return provisioning::CServerRequestResponse::ReadServerTime(response.data);
}

}  // namespace

void CSPOTPProvider::SPOTPAcquireToken(CSTContext* context, const char16_t* container,
                                       std::uint32_t flags, const char16_t* provisioningUrl,
                                       const char16_t* activationCode,
                                       const NQST_PARAM_LIST* params, CCredential* credential,
                                       CNQSTStatus* status) {
  RunOperation(u"SPOTPAcquireToken", status, [&] {
    const bool xel = (flags & NQST_TOKEN_XEL) != 0;
    // The uniqueness test in a store of its own, let go before the
    // exchange: an open store holds every other process of the user.
    if (xel) {
      store::CCCredentialStore store;
      if (!OpenStore(u"SPOTPAcquireToken", &store, status)) return;
      bool exists = false;
      if (!XelTokenExists(u"SPOTPAcquireToken", &store, &exists, status)) return;
      if (exists) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAcquireToken: A XEL Token Already Exists.");
        status->Set(kProvAlreadyExists);
        return;
      }
    }

    // Keys in the parameter list are matched ignoring ASCII case. Unknown keys are ignored, and a
    // repeated key keeps its last value.
    std::u16string prefix;
    bool havePrefix = false;
    // The authentication schema is "2" when no ProvSiteAuthSchema is passed.
    std::u16string authSchema = u"2";
    provisioning::HttpCredentials server;
    provisioning::HttpCredentials proxy;
    std::u16string proxyNameAndPort;
    bool serverUser = false, serverPassword = false, proxyUser = false, proxyPassword = false;
    for (std::uint32_t i = 0; params != nullptr && i < params->Count; ++i) {
      const NQST_PARAM& param = params->Params[i];
      const std::u16string key = ParamText(param.Key, std::size(param.Key));
      std::u16string value = ParamText(param.Value, std::size(param.Value));
      if (SameKey(key, u"TokenPrefix")) {
        prefix = value;
        havePrefix = true;
      } else if (SameKey(key, u"ServerUserID")) {
        CopyCredential(value, server.UserName);
        // A credential part counts as given only when it is non-empty, so an empty user ID pairs
        // with an empty password.
        serverUser = !value.empty();
      } else if (SameKey(key, u"ServerPassword")) {
        CopyCredential(value, server.Password);
        serverPassword = !value.empty();
      } else if (SameKey(key, u"ProxyServerUserID")) {
        CopyCredential(value, proxy.UserName);
        proxyUser = !value.empty();
      } else if (SameKey(key, u"ProxyServerPassword")) {
        CopyCredential(value, proxy.Password);
        proxyPassword = !value.empty();
      } else if (SameKey(key, u"ProxyNameAndPort")) {
        proxyNameAndPort = value;
      } else if (SameKey(key, u"ProvSiteAuthSchema")) {
        authSchema = value;
      }
      // Only this local copy of the value is wiped; the copies already taken above keep it.
      platform::SecureZero(value.data(), value.size() * sizeof(char16_t));
    }
    // Only the exact strings "1" and "2" are accepted.
    if (authSchema != u"1" && authSchema != u"2") {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPAcquireToken: Invalid Authentication Schema(%s)",
                   authSchema);
      status->Set(kProvInvalidInput);
      return;
    }
    // The prefix must be passed, although it may be empty.
    if (!havePrefix) {
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAcquireToken: PreFix not passed!");
      status->Set(kProvInvalidInput);
      return;
    }
    // A prefix containing <, > or & is refused before it goes into the request.
    if (prefix.find_first_of(u"<>&") != std::u16string::npos) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPAcquireToken: PreFix(%s) contains special characters.",
                   prefix);
      status->Set(kProvForbiddenCharacter);
      return;
    }
    // A server user ID without a server password fails here; a user ID and password that are both
    // absent pass.
    if (serverUser != serverPassword || proxyUser != proxyPassword) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPAcquireToken: A user ID needs its password and a "
                   u"password its user ID.");
      status->Set(kProvInvalidInput);
      return;
    }
    if (HasHWTokenSupport()) {
      // The hardware component provisions the token over DSKPP and keeps its
      // key; the store keeps the key's wrapped form.
      platform::RegValue mark;
      // Records whether IPTEnabled existed before provisioning; only a mark that was absent
      // beforehand is removed on failure.
      const bool marked = platform::RegGetValue(platform::HKEY_CURRENT_USER, kHardwareTokenKey,
                                                u"IPTEnabled", &mark) == 0;
      CNQTokenInfoEx token;
      std::uint32_t flow = 0;
      const std::uint32_t rc = provisioning::Dskpp::Provision(platform::CurrentUserSid(), &token,
                                                              &ProvDllMgr().Log(), &flow);
      if (rc != 0) {
        XEL_PROV_LOG(u"ERROR",
                     u"CSPOTPProvider::SPOTPAcquireToken: DSKPP provisioning failed (%u, 0x%08X).",
                     rc, flow);
        // A return code of 1 reports the flow value in its place; any other non-zero code is
        // reported as it is.
        status->Set(kProvProvisioningFailed, static_cast<std::int32_t>(rc == 1 ? flow : rc));
        return;
      }
      store::CCCredentialStore store;
      bool exists = false;
      // The XEL test is repeated after provisioning. For a non-XEL token, exists stays false and
      // only the store has to open.
      if (OpenStore(u"SPOTPAcquireToken", &store, status) &&
          (!xel || XelTokenExists(u"SPOTPAcquireToken", &store, &exists, status))) {
        if (exists) {
          XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAcquireToken: A XEL Token Already Exists.");
          status->Set(kProvAlreadyExists);
        } else {
          StoreNewToken(u"SPOTPAcquireToken", &store, context, container ? container : u"", flags,
                        &token, credential, kStringTokenAcquired, status);
        }
      }
      // A token that could not be stored leaves no mark of the hardware
      // path behind.
      if (!status->Ok() && !marked) {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kHardwareTokenKey, 0,
                                    platform::KEY_SET_VALUE, &key) == 0) {
          platform::RegDeleteValueW(key, u"IPTEnabled");
          platform::RegCloseKey(key);
        }
      }
      // The hardware path ends here and never contacts a provisioning URL.
      return;
    }

    log::CNQLog& log = ProvDllMgr().Log();
    provisioning::CServerRequestResponse exchange(&log);
    CNQStoreError error;
    std::u16string request;
    WipedText body;
    const std::u16string code = activationCode != nullptr ? activationCode : u"";
    // The TIME flag selects a time-based request and anything else an event one. The request is
    // then converted to UTF-8 for sending.
    const bool prepared =
        exchange.PrepareRequest(code,
                                (flags & NQST_TOKEN_TIME) != 0 ? provisioning::kOtpTypeTime
                                                               : provisioning::kOtpTypeEvent,
                                prefix, &request, &error) &&
        platform::Utf16ToUtf8(request, &body.bytes);
    // The UTF-16 request is wiped here; WipedText wipes the UTF-8 copy when the lambda ends.
    platform::SecureZero(request.data(), request.size() * sizeof(char16_t));
    std::u16string nonce;
    // The nonce is kept so the answer can be checked against it. A failure in preparation or in
    // reading the nonce reports the reader's code as the system error.
    if (!prepared || !exchange.GetNonce(&nonce, &error)) {
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAcquireToken: PrepareRequest failed.");
      status->Set(kProvProvisioningFailed, error.AppErr);
      return;
    }

    // The deployment's setting names the service; without it, the service
    // the caller named, and without that the product's own.
    std::u16string url = ConfiguredProvisioningUrl();
    if (url.empty()) url = provisioningUrl != nullptr ? provisioningUrl : u"";
    // With no machine setting and a null or empty provisioningUrl, the built-in address is used.
    if (url.empty()) url = kDefaultProvisioningUrl;
    XEL_PROV_LOG(u"INFO", u"CSPOTPProvider::SPOTPAcquireToken: Sending the request to [%s]", url);
    Response response;
    // Schema "1" sends 1 and "2" sends 2. Both credential sets and the proxy name go with the
    // request, empty or not.
    const std::uint32_t rc = provisioning::SendAndGetInfoOnHTTP(
        url.c_str(), nullptr, body.bytes.c_str(), authSchema == u"1" ? 1 : 2, server, proxy,
        &response.data, &response.length, &log, proxyNameAndPort.c_str());
    // Read straight after the send, so that no later call can change the system error first.
    const platform::DWORD transportError = platform::GetLastError();
    if (rc != provisioning::kHttpSuccess) {
      ParseHttpClientError(transportError != 0 ? transportError : rc, status);
      return;
    }
    // An empty answer goes to the reader like any other: it reports that
    // there is no response to read.
    std::u16string responseText;
    WipedText password;
    CNQTokenInfoEx token;
    const bool converted =
        platform::Utf8ToUtf16(response.data != nullptr ? response.data : "", &responseText) &&
        platform::Utf16ToUtf8(code, &password.bytes);
    // A failed conversion records the reader's text-conversion code, so the failure below carries
    // it.
    if (!converted) error.Set(provisioning::kRespTextConversion);
    // The answer must parse against the activation code and the nonce, then pass the cipher digest
    // check.
    const bool parsed = converted &&
                        exchange.ParseResponse(responseText.c_str(), flags, &token, password.bytes,
                                               false, true, nonce, &error) &&
                        exchange.CheckCipherDigest(token, &error);
    platform::SecureZero(responseText.data(), responseText.size() * sizeof(char16_t));
    if (!parsed) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPAcquireToken: ParseResponse of Server-Response failed.");
      // A refusal carries the service's reason code; anything else the
      // reader's own code. A reason code that reads as 0 ("ZZZZ", " 0000")
      // or as one of the reader's codes would pass for a wrong nonce or
      // another fault of the answer: it is carried as 0, which nothing else
      // gives, and its text is in the log.
      std::int32_t code = error.AppErr;
      if (exchange.Refused()) {
        XEL_PROV_LOG(u"ERROR",
                     u"CSPOTPProvider::SPOTPAcquireToken: The service refused the request, "
                     u"reason code \"%s\".",
                     exchange.ReasonCode());
        // For a refusal whose SysErr is 12 and outside the reader's range, 12 is carried; a SysErr
        // that falls in that range is carried as 0.
        code = IsReaderCode(error.SysErr) ? 0 : error.SysErr;
      }
      // In either case the application code is response-unusable.
      status->Set(kProvResponseUnusable, code);
      return;
    }
    // The friendly name keeps the service's address for a later reset.
    token.FriendlyName = provisioningUrl != nullptr ? provisioningUrl : u"";

    // A fresh store for the add; a token that another process stored in
    // the meantime is refused as on any add.
    store::CCCredentialStore store;
    if (!OpenStore(u"SPOTPAcquireToken", &store, status)) return;
    if (xel) {
      bool exists = false;
      if (!XelTokenExists(u"SPOTPAcquireToken", &store, &exists, status)) return;
      if (exists) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPAcquireToken: A XEL Token Already Exists.");
        status->Set(kProvAlreadyExists);
        return;
      }
    }
    StoreNewToken(u"SPOTPAcquireToken", &store, context, container ? container : u"", flags, &token,
                  credential, kStringTokenAcquired, status);
  });
}

void CSPOTPProvider::SPOTPResetToken(CCredential* credential, CNQSTStatus* status) {
  RunOperation(u"SPOTPResetToken", status, [&] {
    // The first lookup only fetches the URL and checks the token type. Its store closes at the end
    // of this block, so the network call below runs without an open store.
    std::u16string url;
    {
      store::CCCredentialStore store;
      CNQTokenInfoEx token;
      if (!FindToken(u"SPOTPResetToken", *credential, &store, &token, status)) return;
      const otp::CNQEventOtpUsage* usage = token.EventUsage();
      if (usage == nullptr || usage->OtpType != otp::kOtpTypeTime) {
        XEL_PROV_LOG(u"ERROR",
                     u"CSPOTPProvider::SPOTPResetToken: only supported for time-based token.");
        status->Set(kProvNotImplemented);
        return;
      }
      // The friendly name holds the provisioning URL the caller passed when the token was
      // acquired, which may be empty.
      url = token.FriendlyName;
    }
    XEL_PROV_LOG(u"INFO", u"CSPOTPProvider::SPOTPResetToken: Getting server time from [%s]", url);
    std::uint32_t transportError = 0;
    const std::int64_t serverTime = GetServerTime(url, &transportError);
    if (serverTime == -1) {
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPResetToken: GetServerTime failed.");
      // Reports internal-error with the transport error, which is 0 when the service sent no body.
      status->Set(kProvInternal, static_cast<std::int32_t>(transportError));
      return;
    }
    // The record is read again under the store's lock: a code generated by
    // another process meanwhile keeps its counter.
    store::CCCredentialStore store;
    CNQTokenInfoEx token;
    if (!FindToken(u"SPOTPResetToken", *credential, &store, &token, status)) return;
    otp::CNQEventOtpUsage* usage = token.EventUsage();
    // The type is checked again because the record may have changed between the two reads.
    if (usage == nullptr || usage->OtpType != otp::kOtpTypeTime) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPResetToken: only supported for time-based token.");
      status->Set(kProvNotImplemented);
      return;
    }
    // The weight is local time minus server time, computed unsigned and then taken as signed. A
    // local clock behind the server gives a negative weight: local 1000 and server 1030 give
    // 4294967266, read as −30.
    usage->TimeWeight = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(otp::CNQTime::Now() - otp::CNQTime::Cut(serverTime)));
    XEL_PROV_LOG(u"INFO", u"CSPOTPProvider::SPOTPResetToken: TimeWeight(%d) from server time(%u).",
                 usage->TimeWeight, otp::CNQTime::Cut(serverTime));
    CNQStoreError error;
    // Only the weight changes; the rest of the record is written back as it was read.
    if (!store.UpdateCredentials(kStoreKind, &token, &error)) {
      ConvertStoreError(error, status);
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPResetToken: UpdateCredentials of Credential Store "
                   u"failed.");
      status->Set(kProvWriteBackFailed, status->SysErr);
      return;
    }
    status->Set(kProvSuccess);
  });
}

// Opens the store in the caller's object, so that object stays open for a later write-back by the
// caller.
bool CSPOTPProvider::FindToken(const char16_t* operation, const CCredential& credential,
                               store::CCCredentialStore* store, CNQTokenInfoEx* token,
                               CNQSTStatus* status, std::source_location where) {
  store::CNQCredentialFilter filter;
  filter.FilterKind = store::kFilterCredentialId;
  filter.TokenId = credential.TokenId();
  XEL_PROV_LOG_AT(where, u"INFO", u"CSPOTPProvider::%s: Search for TokenID(%s).", operation,
                  credential.TokenId());
  CNQStoreError error;
  if (!OpenStore(operation, store, status, where)) return false;
  std::vector<CNQTokenInfoEx> list;
  if (!store->GetCredentials(kStoreKind, &filter, &list, &error)) {
    XEL_PROV_LOG_AT(where, u"ERROR",
                    u"CSPOTPProvider::%s: GetCredentials of Credential Store failed.", operation);
    const std::int32_t storeCode = error.AppErr;
    ConvertStoreError(error, status);
    // A store report of a missing token becomes no-credential, and any other failure read-failed;
    // both keep the store's system error.
    status->Set(storeCode == store::kStoreTokenMissing ? kProvNoCredential : kProvReadFailed,
                status->SysErr);
    return false;
  }
  const auto count = static_cast<std::int32_t>(list.size());
  if (count == 0) {
    XEL_PROV_LOG_AT(where, u"ERROR", u"CSPOTPProvider::%s: No Credential found: Count:%d",
                    operation, count);
    status->Set(kProvNoCredential);
    return false;
  }
  // More than one record for a token ID is treated as an internal error rather than choosing one.
  if (count > 1) {
    XEL_PROV_LOG_AT(where, u"ERROR",
                    u"CSPOTPProvider::%s: More then One Credentials returned: Count:%d", operation,
                    count);
    status->Set(kProvInternal);
    return false;
  }
  *token = std::move(list.front());
  // Checked here so that callers can use CredentialData without a null test.
  if (token->CredentialData == nullptr) {
    XEL_PROV_LOG_AT(where, u"ERROR", u"CSPOTPProvider::%s: Data of the Credential is null.",
                    operation);
    status->Set(kProvInternal);
    return false;
  }
  return true;
}

void CSPOTPProvider::SPOTPGenrateOTP(CCredential* credential, char16_t** otp, CNQSTStatus* status) {
  RunOperation(u"SPOTPGenrateOTP", status, [&] {
    // One store for the read and the write-back: it holds the store's
    // inter-process lock until the new counter is saved.
    store::CCCredentialStore store;
    CNQTokenInfoEx token;
    if (!FindToken(u"SPOTPGenrateOTP", *credential, &store, &token, status)) return;

    // The 16-byte buffer holds a code of up to 15 characters and a terminator.
    char code[16] = {};
    bool software = true;
    // The hardware key's registry mark is looked at first: without it the
    // code is the software token's, and the probe for the hardware
    // component (a search of the library path) is not needed.
    if (HardwareTokenKeyExists() && HasHWTokenSupport()) {
      char hardwareCode[kHardwareCodeBuffer] = {};
      std::uint32_t length = kHardwareCodeBuffer;
      const std::uint32_t rc = provisioning::Dskpp::GenerateOTP(
          &token, platform::CurrentUserSid(), hardwareCode, &length, &ProvDllMgr().Log());
      if (rc != 0) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: Internal error generating OTP");
        status->Set(kProvInternal);
        return;
      }
      // At most 15 of the bytes the component reports are copied; the buffer's zero fill ends the
      // string.
      std::memcpy(code, hardwareCode, std::min<std::size_t>(length, sizeof code - 1));
      platform::SecureZero(hardwareCode, sizeof hardwareCode);
      // A hardware code leaves the stored record untouched, because the write-back below applies
      // only to software codes.
      software = false;
    } else {
      otp::CNQEventOtpUsage* usage = token.EventUsage();
      if (token.CredentialType != store::kCredentialHotp || usage == nullptr) {
        XEL_PROV_LOG(u"ERROR",
                     u"CSPOTPProvider::SPOTPGenrateOTP: Usage of the Credential is null.");
        status->Set(kProvInternal);
        return;
      }
      const std::uint32_t now = otp::CNQTime::Now();
      // The last-code time is changed in the in-memory record before any check, but it is saved
      // only when a code is made and written back.
      usage->LastOTPTime = now;
      const otp::SecretBytes secret = token.CredentialData->DecodeSecret();
      if (usage->OtpType == otp::kOtpTypeEvent) {
        XEL_PROV_LOG(u"INFO", u"CSPOTPProvider::SPOTPGenrateOTP: Token(%s) is Event based.",
                     token.TokenId);
      } else if (usage->OtpType == otp::kOtpTypeTime) {
        XEL_PROV_LOG(u"INFO", u"CSPOTPProvider::SPOTPGenrateOTP: Token(%s) is Time based.",
                     token.TokenId);
      } else {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: Unknown token type.");
        status->Set(kProvInternal);
        return;
      }
      if (usage->Algorithm.empty()) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: OTP Algorithm Type is null.");
        status->Set(kProvInternal);
        return;
      }
      XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPGenrateOTP: OTP Algorithm Type is %s.",
                   usage->Algorithm);
      const std::int32_t algorithm = otp::GetAlgorithmCode(usage->Algorithm);
      if (algorithm == -1) {
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: OTP ALgorithm(%d) Not Supported.",
                     algorithm);
        status->Set(kProvAlgorithmNotSupported);
        return;
      }
      otp::MovingFactor factor;
      // Any status other than kOk ends the call before a code is made, and the stored counter is
      // unchanged.
      if (otp::ComputeMovingFactor(*usage, now, &factor) != otp::MovingFactorStatus::kOk) {
        LogMovingFactorFailure(*usage, now);
        status->Set(kProvInternal);
        return;
      }
      if (usage->OtpType == otp::kOtpTypeTime) {
        XEL_PROV_LOG(u"ERROR",
                     u"CSPOTPProvider::SPOTPGenrateOTP: TOTP Moving factor calculation: curr "
                     u"time(%u) eff time(%u) TimeStep(%u) TimeWeight(%d) Counter(%u) "
                     u"EventStep(%u) EventWeight(%u) MovingFactor(%u)",
                     factor.currentTime, factor.effectiveTime, usage->TimeStep, usage->TimeWeight,
                     usage->Counter, usage->EventStep, usage->EventWeight,
                     static_cast<std::uint32_t>(factor.value));
      }
      // The generator receives the algorithm code, the decoded secret and the moving factor, and
      // writes the code into the 16-byte buffer.
      if (CodeGenerator().GetOtp(algorithm, secret.data(), secret.size(), factor.value, code,
                                 sizeof code) != log::kUtilSuccess) {
        // A code that could not be computed is never handed out, and the
        // counter stays where it was.
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: Internal error generating OTP");
        status->Set(kProvInternal);
        return;
      }
      // The counter advances for time and event tokens alike.
      usage->Counter = usage->Counter + 1;
    }

    // The advanced counter is saved before the code leaves: a code whose
    // counter could not be saved would come again from the next call, so
    // the call fails and the code is dropped.
    if (software) {
      // When the tracking copy exists, the advanced counter is not saved, but the code is still
      // returned.
      if (TrackingCopyExists()) {
        XEL_PROV_LOG(u"INFO",
                     u"CSPOTPProvider::SPOTPGenrateOTP: Skipped updating credential as "
                     u"it exists for tracking.");
      } else {
        CNQStoreError error;
        if (!store.UpdateCredentials(kStoreKind, &token, &error)) {
          platform::SecureZero(code, sizeof code);
          ConvertStoreError(error, status);
          XEL_PROV_LOG(u"ERROR",
                       u"CSPOTPProvider::SPOTPGenrateOTP: UpdateCredentials of "
                       u"Credential Store failed.");
          status->Set(kProvWriteBackFailed, status->SysErr);
          return;
        }
      }
    }

    // Seven zero-filled char16_t from calloc, owned by the caller once *otp is set.
    auto* out = static_cast<char16_t*>(std::calloc(kOtpChars, sizeof(char16_t)));
    if (out == nullptr) {
      platform::SecureZero(code, sizeof code);
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: New NQ_WCHAR failed");
      status->Set(kProvNoMemory);
      return;
    }
    // The length passed includes the terminator, so the output ends terminated. A code longer than
    // six characters does not fit the seven elements: the conversion returns 0 and nothing is
    // returned.
    const int converted = platform::MultiByteToWideChar(platform::CP_UTF8, 0, code,
                                                        static_cast<int>(std::strlen(code)) + 1,
                                                        out, static_cast<int>(kOtpChars));
    platform::SecureZero(code, sizeof code);
    if (converted == 0) {
      std::free(out);
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenrateOTP: Can't convert from char to wchar");
      status->Set(kProvInternal);
      return;
    }
    *otp = out;
    status->Set(kProvSuccess);
  });
}

void CSPOTPProvider::SPOTPGetTokenList(CSTContext* context,
                                       const store::CNQCredentialFilter& filter,
                                       NQST_CREDENTIAL_LIST* list, CNQSTStatus* status) {
  // This operation is written out rather than run through RunOperation. The roll-back after the
  // catch runs for every failure, including one ended by an exception.
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPGetTokenList Start.");
  status->Set(kProvSuccess);
  std::uint32_t made = 0;  // items made so far, for the roll-back
  bool arrayMade = false;
  try {
    // The immediately called lambda lets each failure return early to the shared roll-back.
    [&] {
      store::CCCredentialStore store;
      CNQStoreError error;
      if (!OpenStore(u"SPOTPGetTokenList", &store, status)) return;
      std::vector<CNQTokenInfoEx> records;
      if (!store.GetCredentials(kStoreKind, &filter, &records, &error)) {
        ConvertStoreError(error, status);
        XEL_PROV_LOG(
            u"ERROR",
            u"CSPOTPProvider::SPOTPGetTokenList: GetCredentials of Credential Store failed.");
        // A store error that converts to a success status still fails the call, as read-failed.
        if (status->Ok()) status->Set(kProvReadFailed);
        return;
      }
      if (records.empty()) {
        XEL_PROV_LOG(u"DEBUG",
                     u"CSPOTPProvider::SPOTPGetTokenList: No Credentials Found for the Filter.");
        // An empty result is a success with a null array and a count of 0.
        list->Count = 0;
        list->Items = nullptr;
        status->Set(kProvSuccess);
        return;
      }
      // The count is set before the array is filled, and the roll-back resets it on failure.
      list->Count = static_cast<std::uint32_t>(records.size());
      list->Items = static_cast<NQST_CREDENTIAL_ITEM**>(
          std::calloc(records.size(), sizeof(NQST_CREDENTIAL_ITEM*)));
      if (list->Items == nullptr) {
        list->Count = 0;
        status->Set(kProvNoMemory);
        return;
      }
      arrayMade = true;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const CNQTokenInfoEx& record = records[i];
        auto* item =
            static_cast<NQST_CREDENTIAL_ITEM*>(std::calloc(1, sizeof(NQST_CREDENTIAL_ITEM)));
        if (item == nullptr) {
          status->Set(kProvNoMemory);
          return;
        }
        item->Version = 1;
        list->Items[i] = item;
        // made is raised as soon as the item is in the array, so the roll-back frees the item even
        // if its strings fail below; the strings of a zero-filled item start null, and freeing
        // null does nothing.
        made = static_cast<std::uint32_t>(i + 1);
        item->Version = static_cast<std::uint32_t>(record.Version);
        item->TokenId = HeapCopy(record.TokenId);
        item->Issuer = HeapCopy(record.Issuer);
        if (item->TokenId == nullptr || item->Issuer == nullptr) {
          status->Set(kProvNoMemory);
          return;
        }
        // Each listed record gets a new credential in the context, and its handle goes back in the
        // item.
        std::unique_ptr<CCredential> token =
            std::make_unique<CSTToken>(record.TokenId, record.Container);
        const std::uint32_t handle = context->AddCredential(token, status);
        // AddCredential has set the table-full status, which starts the roll-back; the credentials
        // added for earlier records are removed there.
        if (handle == 0) return;
        item->CredentialHandle = handle;
      }
      status->Set(kProvSuccess);
    }();
  } catch (...) {
    XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGetTokenList: Inside Catch block.");
    status->Set(kProvInternal);
  }
  if (!status->Ok() && arrayMade) {
    // Nothing of a failed list stays behind: neither the credentials added
    // to the context nor the caller's buffers.
    for (std::uint32_t i = 0; i < made; ++i) {
      NQST_CREDENTIAL_ITEM* item = list->Items[i];
      if (item == nullptr) continue;
      // A handle of 0, left by the zero-filled allocation, marks an item whose credential was
      // never added.
      if (item->CredentialHandle != 0) {
        // A separate status, so that a failed removal does not change the error being reported.
        CNQSTStatus removal;
        if (!context->RemoveCredential(item->CredentialHandle, &removal)) {
          XEL_PROV_LOG(u"ERROR",
                       u"CSPOTPProvider::SPOTPGetTokenList: Unable to Remove the "
                       u"Credential from the Context");
        }
      }
      std::free(item->TokenId);
      std::free(item->Issuer);
      std::free(item);
    }
    std::free(list->Items);
    list->Items = nullptr;
    list->Count = 0;
  }
  XEL_PROV_LOG(u"DEBUG", u"CSPOTPProvider::SPOTPGetTokenList End.");
}

void CSPOTPProvider::SPOTPGetTokenInfo(CCredential* credential, CNQTokenInfoEx* info,
                                       CNQSTStatus* status) {
  // Reads the store directly rather than through FindToken; when several records match, the first
  // one is returned.
  RunOperation(u"SPOTPGetTokenInfo", status, [&] {
    store::CCCredentialStore store;
    CNQStoreError error;
    if (!OpenStore(u"SPOTPGetTokenInfo", &store, status)) return;
    store::CNQCredentialFilter filter;
    filter.FilterKind = store::kFilterCredentialId;
    filter.TokenId = credential->TokenId();
    std::vector<CNQTokenInfoEx> records;
    if (!store.GetCredentials(kStoreKind, &filter, &records, &error)) {
      XEL_PROV_LOG(
          u"ERROR",
          u"CSPOTPProvider::SPOTPGetTokenInfo: GetCredentials of Credential Store failed.");
      // Any read failure reports no-credential with the store's system error.
      status->Set(kProvNoCredential, error.SysErr);
      return;
    }
    if (records.empty()) {
      // The credential's token is no longer stored (deleted by another
      // process, say): there is no record to report.
      XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGetTokenInfo: Null found for token Info.");
      status->Set(kProvInternal);
      return;
    }
    *info = std::move(records.front());
    status->Set(kProvSuccess);
  });
}

void CSPOTPProvider::SPOTPSetTokenInfo(CSTContext* context, std::uint32_t credentialHandle,
                                       store::CNQTokenUpdate* update, CNQSTStatus* status) {
  RunOperation(u"SPOTPSetTokenInfo", status, [&] {
    // The lookup's own status is discarded; an unknown handle is reported below as invalid-handle.
    CNQSTStatus lookup;
    CCredential* credential = context->GetCredential(credentialHandle, &lookup);
    if (credential == nullptr) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPSetTokenInfo: Credential Obj is Null for Cred "
                   u"Handle(%d), trying to use a released handle.",
                   credentialHandle);
      status->Set(kProvInvalidHandle);
      return;
    }
    store::CCCredentialStore store;
    CNQStoreError error;
    if (!OpenStore(u"SPOTPSetTokenInfo", &store, status)) return;
    // The update's token ID is overwritten with the credential's, so the update applies to the
    // handle's token whatever the caller put there.
    update->TokenId = credential->TokenId();
    if (!store.SetCredentials(kStoreKind, update, &error)) {
      ConvertStoreError(error, status);
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPSetTokenInfo: SetCredential of Credential Store failed.");
      status->Set(kProvWriteBackFailed, status->SysErr);
      return;
    }
    status->Set(kProvSuccess);
  });
}

void CSPOTPProvider::SPOTPDeleteToken(CSTContext* context, std::uint32_t credentialHandle,
                                      CNQSTStatus* status) {
  RunOperation(u"SPOTPDeleteToken", status, [&] {
    CNQSTStatus lookup;
    CCredential* credential = context->GetCredential(credentialHandle, &lookup);
    if (credential == nullptr) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPDeleteToken: Cred Obj is Null for Cred "
                   u"Handle(%d), trying to use a released handle.",
                   credentialHandle);
      status->Set(kProvInvalidHandle);
      return;
    }
    store::CCCredentialStore store;
    CNQStoreError error;
    if (!OpenStore(u"SPOTPDeleteToken", &store, status)) return;
    // Container and token ID are copied into locals that are passed to the store and later to the
    // event.
    const std::u16string container = credential->Container();
    const std::u16string tokenId = credential->TokenId();
    if (!store.DeleteCredential(kStoreKind, &container, &tokenId, &error)) {
      ConvertStoreError(error, status);
      XEL_PROV_LOG(
          u"ERROR",
          u"CSPOTPProvider::SPOTPDeleteToken: DeleteCredential of Credential Store failed.");
      status->Set(kProvDeleteFailed, status->SysErr);
      return;
    }
    // The deleted token's secret may be the one the generator holds.
    CodeGenerator().Forget();
    status->Set(kProvSuccess);
    // The event is written only after a successful delete; the credential stays in the context.
    TokenEvent(kStringTokenDeleted, tokenId);
  });
}

void CSPOTPProvider::SPOTPGenerateOTPKey(CCredential* credential, char** key,
                                         std::uint16_t keySelector, CNQSTStatus* status) {
  RunOperation(u"SPOTPGenerateOTPKey", status, [&] {
    store::CCCredentialStore store;
    CNQTokenInfoEx token;
    if (!FindToken(u"SPOTPGenerateOTPKey", *credential, &store, &token, status)) return;
    otp::CNQEventOtpUsage* usage = token.EventUsage();
    if (token.CredentialType != store::kCredentialHotp || usage == nullptr) {
      XEL_PROV_LOG(u"ERROR",
                   u"CSPOTPProvider::SPOTPGenerateOTPKey: Usage of the Credential is null.");
      status->Set(kProvInternal);
      return;
    }
    // The time is read once and used for the moving factor below.
    const std::uint32_t now = otp::CNQTime::Now();
    // 33 zero-filled bytes: 32 key characters and a terminator.
    char text[kKeyChars + 1] = {};
    const std::u16string& secret = token.CredentialData->Secret;
    // Each UTF-16 character of the secret is cut to its low byte. A secret shorter than 32
    // characters leaves the rest zero, and a longer one is cut at 32.
    for (std::size_t i = 0; i < kKeyChars && i < secret.size(); ++i) {
      text[i] = static_cast<char>(secret[i]);
    }
    // A non-zero selector mixes the moving factor into the key, and only time tokens allow it.
    if (keySelector != 0) {
      if (usage->OtpType != otp::kOtpTypeTime) {
        platform::SecureZero(text, sizeof text);
        XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGenerateOTPKey: Unknown token type.");
        status->Set(kProvInternal);
        return;
      }
      otp::MovingFactor factor;
      if (otp::ComputeMovingFactor(*usage, now, &factor) != otp::MovingFactorStatus::kOk) {
        platform::SecureZero(text, sizeof text);
        LogMovingFactorFailure(*usage, now);
        status->Set(kProvInternal);
        return;
      }
      log::XelLogWriteLine("Adding Moving Factor as entropy");
      std::uint64_t moving = factor.value;
      // The factor's eight bytes are XORed into the last eight key bytes, lowest byte into
      // position 31. A factor of 0x0102 XORs 0x02 into text[31], 0x01 into text[30], and 0 into
      // positions 24 to 29.
      for (int position = 31; position >= 24; --position) {
        text[position] = static_cast<char>(text[position] ^ static_cast<char>(moving & 0xFF));
        moving >>= 8;
      }
    }
    // The caller owns the 33-byte buffer. The 32 key bytes can include zero bytes, so the key is
    // 32 bytes long rather than a terminated string.
    auto* out = static_cast<char*>(std::calloc(kKeyChars + 1, 1));
    if (out == nullptr) {
      platform::SecureZero(text, sizeof text);
      status->Set(kProvNoMemory);
      return;
    }
    std::memcpy(out, text, kKeyChars);
    platform::SecureZero(text, sizeof text);
    *key = out;
    status->Set(kProvSuccess);
  });
}

bool CSPOTPProvider::HasHWTokenSupport() {
  // The component is asked again on every call; no result is cached.
  return provisioning::Dskpp::Init(&ProvDllMgr().Log()) == provisioning::kDskppSupported;
}

void CSPOTPProvider::SPOTPGetAcquireReq(std::uint32_t* requirement, CNQSTStatus* status) {
  status->Set(kProvSuccess);
  try {
    // NQST_AR_NONE is returned when hardware support is present and NQST_AR_AC otherwise. The
    // status stays success unless the probe throws.
    if (HasHWTokenSupport()) {
      *requirement = NQST_AR_NONE;
      XEL_PROV_LOG(u"DEBUG", u"SPOTPGetAcquireReq NQST_AR_NONE");
    } else {
      *requirement = NQST_AR_AC;
      XEL_PROV_LOG(u"DEBUG", u"SPOTPGetAcquireReq NQST_AR_AC");
    }
  } catch (...) {
    XEL_PROV_LOG(u"ERROR", u"CSPOTPProvider::SPOTPGetAcquireReq: Inside Catch block.");
    status->Set(kProvInternal);
  }
}

}  // namespace xel::provider
