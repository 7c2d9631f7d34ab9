/*
 * Provisions a hardware-backed soft token through hardware::CProvisioner and later generates its
 * OTPs. Provision checks the user SID, reads settings from the machine registry, runs the nonce
 * request, unprotects the sealed result with the SID as entropy, parses the XML, marks the user's
 * registry key and only then hands the token to the caller. Init probes once whether the
 * provisioner initialises and caches the answer under a mutex until ResetSupportCache clears it.
 * GenerateOTP decodes the stored secret, asks a fresh provisioner for the OTP at the current time,
 * and wipes its intermediate copies.
 */
#include "provisioning/Dskpp.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/mscrypt.h"
#include "hardware/Provisioner.h"
#include "hardware/ha_functions.h"
#include "log/nq_log.h"
#include "otp/nq_time.h"
#include "platform/crypt.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provisioning/base64.h"
#include "provisioning/dskpp_exchange.h"
#include "store/Token.h"

namespace xel::provisioning {

namespace {

constexpr char16_t kSettingsKey[] = u"Software\\Korvane\\XELAccessSDK";
constexpr char kBuiltInAppletId[] = "5A1C3E0F9B7D42A6C8E01F2D3B4A5C6E";
// This limit counts UTF-8 bytes, because both Provision and GenerateOTP check it after converting
// the SID.
constexpr std::size_t kMaxUserSid = 128;

std::mutex g_supportGuard;
// An empty optional means support has not been probed yet. It is read and written only while
// g_supportGuard is held.
std::optional<std::uint32_t> g_support;

// Gives empty text when the value is missing, the read fails or the type is not REG_SZ, so callers
// can treat empty as not configured and fall back.
std::u16string Setting(const char16_t* name) {
  platform::RegValue value;
  if (platform::RegGetValue(platform::HKEY_LOCAL_MACHINE, kSettingsKey, name, &value) !=
          static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS) ||
      value.type != platform::REG_SZ) {
    return {};
  }
  return platform::BytesLEToUtf16(value.data.data(), value.data.size());
}

// Resolves "." and ".." segments of a backslash-separated path, as
// PathCanonicalize does.
std::u16string Canonicalise(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  for (;;) {
    // find returns npos after the last backslash; the min clamps that to the end so the final
    // segment is still taken. For example, "C:\a\.\b\..\oath.pack" splits into C:, a, ., b, ..,
    // oath.pack and comes out as "C:\a\oath.pack".
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    std::u16string part = path.substr(start, end - start);
    if (part == u"..") {
      // Never above the first segment (the drive).
      if (parts.size() > 1) parts.pop_back();
    } else if (part != u".") {
      parts.push_back(std::move(part));
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  std::u16string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += u'\\';
    out += parts[i];
  }
  return out;
}

// Text that held a secret is wiped when it goes.
struct WipedText {
  // The destructor wipes whatever the string holds at destruction, before the string's own storage
  // is released.
  std::string bytes;
  ~WipedText() { platform::SecureZero(bytes.data(), bytes.size()); }
};

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Looks only at immediate element children and returns the first match. A null parent yields null,
// so lookups can be chained as ParsePayload does without checking each level.
xmlNodePtr DirectChild(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr child = parent != nullptr ? parent->children : nullptr; child != nullptr;
       child = child->next) {
    if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, X(name)) == 0) return child;
  }
  return nullptr;
}

// Expects a local named log in scope and does nothing when it is null.
#define XEL_DSKPP_LOG(level, ...)                                           \
  do {                                                                      \
    if (log != nullptr) log->Log(XEL_LOG_POS, u"PROV", level, __VA_ARGS__); \
  } while (0)

}  // namespace

// Returns 0 or kDskppUnexpected. An empty server URL falls back to kDskppDefaultServerUrl. A
// configured AppletFile is used exactly as stored, without canonicalising it or checking its
// length.
std::uint32_t Dskpp::ReadSettings(DskppSettings* settings) {
  settings->AppletId = AppletId();
  settings->ServerUrl = Setting(u"XELProvServerURL");
  if (settings->ServerUrl.empty()) settings->ServerUrl = kDskppDefaultServerUrl;
  settings->AppletFile = Setting(u"AppletFile");
  if (!settings->AppletFile.empty()) return 0;
  // The applet file that fits the component's library: the 2012 library
  // takes "oath.dalp", the 2011 library "oath.pack". Without either, the
  // provisioner reports the missing component itself.
  platform::HMODULE library = platform::LoadLibraryW(u"Iha64.dll");
  // The libraries are loaded only to test that they are present; which one loaded first decides
  // the file name, and the handle is freed straight away.
  const bool is2012 = library != nullptr;
  if (library == nullptr) library = platform::LoadLibraryW(u"otpIha64.dll");
  // With neither library present, this returns success and leaves AppletFile empty.
  if (library == nullptr) return 0;
  platform::FreeLibrary(library);
  std::u16string folder = hardware::ComponentInstallFolder();
  // The separator is added only to a non-empty folder, so an empty folder gives the bare file
  // name.
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  const std::u16string path = Canonicalise(folder + (is2012 ? u"oath.dalp" : u"oath.pack"));
  if (path.size() > kMaxAppletPath) return kDskppUnexpected;
  settings->AppletFile = path;
  return 0;
}

bool Dskpp::ParsePayload(const std::string& xml, store::CNQTokenInfoEx* token) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A failed parse gives a null doc, then a null root, then a null secret, which ends in a false
  // return.
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  xmlNodePtr secret = DirectChild(DirectChild(root, "Device"), "SoftTokenSecret");
  if (secret == nullptr) return false;
  // The document of the hardware path has no access rules, which the store
  // reader counts as missing: what matters here is the ID and the secret.
  store::CToken reader(nullptr, nullptr);
  store::CNQStoreError error;
  (void)reader.FillToken(secret, token, &error);
  if (token->TokenId.empty() || token->CredentialData == nullptr ||
      token->CredentialData->Secret.empty() || token->EventUsage() == nullptr) {
    return false;
  }
  // A document that carries the server's time aligns the token with it.
  if (xmlNodePtr timestamp = store::CToken::FindChildElement(root, "UTCTimestamp")) {
    std::string text;
    if (store::GetElementText(timestamp, &text) && !text.empty() &&
        text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 10) {
      const auto serverTime = static_cast<std::uint32_t>(std::stoull(text));
      token->EventUsage()->TimeWeight =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(otp::CNQTime::Now()) - serverTime);
    }
  }
  return true;
}

// Returns 0, kDskppInvalidArgument, kDskppUnexpected or 1. flowResult is zeroed first, so early
// returns leave 0 there; after the flow it holds the provisioner's status or RequestNonce's
// result.
std::uint32_t Dskpp::Provision(const std::u16string& userSid, store::CNQTokenInfoEx* token,
                               log::CNQLog* log, std::uint32_t* flowResult) {
  if (flowResult != nullptr) *flowResult = 0;
  XEL_DSKPP_LOG(u"DEBUG", u"Entering Dskpp::Provision\n");
  std::string sid;
  if (token == nullptr) {
    XEL_DSKPP_LOG(u"ERROR",
                  u"Dskpp Provision_new TokenInfo == NULL, returning E_INVALIDARG(0x80070057)");
    return kDskppInvalidArgument;
  }
  if (userSid.empty()) {
    XEL_DSKPP_LOG(u"ERROR",
                  u"Dskpp Provision_new UserSID == NULL, returning E_INVALIDARG(0x80070057)");
    return kDskppInvalidArgument;
  }
  // The SID is converted before its length is checked, so kMaxUserSid limits UTF-8 bytes.
  if (!platform::Utf16ToUtf8(userSid, &sid) || sid.empty()) {
    XEL_DSKPP_LOG(u"ERROR",
                  u"Dskpp Provision_new UserSID conversion failed, returning "
                  u"E_INVALIDARG(0x80070057)");
    return kDskppInvalidArgument;
  }
  if (sid.size() > kMaxUserSid) {
    XEL_DSKPP_LOG(u"ERROR",
                  u"Dskpp Provision_new UserSID too long, returning E_INVALIDARG(0x80070057)");
    return kDskppInvalidArgument;
  }

  XEL_DSKPP_LOG(u"DEBUG", u"Reading the Registry values");
  DskppSettings settings;
  if (ReadSettings(&settings) != 0) {
    XEL_DSKPP_LOG(u"ERROR",
                  u"Dskpp Provision_new applet file path is longer than %u characters, returning "
                  u"E_UNEXPECTED(0x8000FFFF)",
                  static_cast<std::uint32_t>(kMaxAppletPath));
    return kDskppUnexpected;
  }

  std::string sealed;
  std::string credentialId;
  std::uint32_t result;
  {
    hardware::CProvisioner provisioner(settings.AppletFile, settings.AppletId, settings.ServerUrl,
                                       log);
    if (provisioner.Status() != hardware::kIhaSuccess) {
      result = provisioner.Status();
      XEL_DSKPP_LOG(u"ERROR", u"Dskpp Provision_new IHA initialization failed (%u)", result);
    } else {
      XEL_DSKPP_LOG(u"DEBUG", u"IHA initialized");
      result = RequestNonce(provisioner, sid, &sealed, &credentialId, log);
    }
  }
  if (flowResult != nullptr) *flowResult = result;
  if (result != 0) {
    XEL_DSKPP_LOG(u"ERROR", u"Dskpp Provision_new provision failed");
    // Every flow failure collapses to 1 here; the detailed code reaches the caller only through
    // flowResult.
    return 1;
  }

  crypto::CMSCrypt crypt;
  // The user's UTF-8 SID is the entropy of the unprotect step, so the SID given here has to match
  // the one used when the data was protected.
  platform::DATA_BLOB entropy{static_cast<platform::DWORD>(sid.size()),
                              reinterpret_cast<platform::BYTE*>(sid.data())};
  platform::DATA_BLOB data{static_cast<platform::DWORD>(sealed.size()),
                           reinterpret_cast<platform::BYTE*>(sealed.data())};
  platform::DATA_BLOB plain{0, nullptr};
  if (!crypt.UnprotectWithEntropy(&entropy, &data, &plain) || plain.pbData == nullptr) {
    XEL_DSKPP_LOG(u"ERROR", u"Dskpp Provision_new mpCrypt Decrypt failed");
    return 1;
  }
  WipedText xml;
  xml.bytes.assign(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
  // The plaintext now lives in xml, which wipes itself, so the system buffer is zeroed before it
  // is freed.
  platform::SecureZero(plain.pbData, plain.cbData);
  crypt.FreeSystemBuffer(&plain);

  // Parsing into a local copy leaves the caller's token untouched on every later failure; it is
  // overwritten only after the registry mark succeeds.
  store::CNQTokenInfoEx provisioned;
  if (!ParsePayload(xml.bytes, &provisioned)) {
    XEL_DSKPP_LOG(u"ERROR", u"Dskpp Provision_new parsePayload failed");
    return 1;
  }

  // The user's mark that the hardware path is in use, only now that the
  // token exists.
  platform::HKEY key = nullptr;
  const std::vector<platform::BYTE> enable = platform::Utf16ToBytesLE(u"Enable", true);
  const bool marked = platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, kIptEnabledKey, 0,
                                                platform::KEY_WRITE, &key, nullptr) ==
                          static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS) &&
                      platform::RegSetValueExW(key, u"IPTEnabled", platform::REG_SZ, enable.data(),
                                               static_cast<platform::DWORD>(enable.size())) ==
                          static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS);
  // The key is closed whether or not the write succeeded. If creating the key failed, key is still
  // null and nothing is closed.
  if (key != nullptr) platform::RegCloseKey(key);
  if (!marked) {
    XEL_DSKPP_LOG(u"ERROR", u"Dskpp Provision_new writing IPTEnabled failed");
    return 1;
  }
  *token = std::move(provisioned);
  XEL_DSKPP_LOG(u"DEBUG", u"Exiting Dskpp::Provision");
  return 0;
}

std::string Dskpp::AppletId() {
  const std::u16string configured = Setting(u"AppName");
  // A non-empty AppName setting is narrowed and used; otherwise the built-in ID applies.
  return configured.empty() ? std::string(kBuiltInAppletId) : platform::Narrow(configured);
}

// The first call builds a provisioner with no server URL and stores kDskppSupported or
// kDskppNotSupported. Later calls return that stored value without probing again, whatever log
// they pass.
std::uint32_t Dskpp::Init(log::CNQLog* log) {
  std::lock_guard<std::mutex> guard(g_supportGuard);
  if (!g_support) {
    hardware::CProvisioner provisioner(Setting(u"AppletFile"), AppletId(), {}, log);
    g_support =
        provisioner.InitStatus() == hardware::kIhaSuccess ? kDskppSupported : kDskppNotSupported;
    if (log != nullptr) {
      log->Log(XEL_LOG_POS, u"PROV", u"DEBUG", u"DSKPP Support: %ud", *g_support);
    }
  }
  return *g_support;
}

// After this, the next Init probes the provisioner again.
void Dskpp::ResetSupportCache() {
  std::lock_guard<std::mutex> guard(g_supportGuard);
  g_support.reset();
}

// Returns E_INVALIDARG or the provisioner's own code, and every return passes through finish so
// each exit is logged. out and outLength go to IntelGetOTP unchanged.
std::uint32_t Dskpp::GenerateOTP(const store::CNQTokenInfoEx* token, const std::u16string& userSid,
                                 char* out, std::uint32_t* outLength, log::CNQLog* log) {
  auto finish = [&](std::uint32_t rc) {
    if (log != nullptr) {
      log->Log(XEL_LOG_POS, u"PROV", u"DEBUG", u"Exiting GenerateOTP with return value %d", rc);
    }
    return rc;
  };
  const auto invalid = static_cast<std::uint32_t>(platform::E_INVALIDARG);
  if (token == nullptr || token->CredentialData == nullptr) {
    if (log != nullptr) {
      log->Log(XEL_LOG_POS, u"PROV", u"ERROR", u"GenerateOTP : No token info provided!");
    }
    return finish(invalid);
  }
  std::string sid;
  if (!platform::Utf16ToUtf8(userSid, &sid) || sid.empty() || sid.size() > kMaxUserSid ||
      out == nullptr || outLength == nullptr) {
    return finish(invalid);
  }
  std::string cipherText;
  std::string wrapped;
  // Secret holds base64 text; it is converted to UTF-8 and decoded, and a decode that yields
  // nothing counts as invalid input.
  const bool decoded = platform::Utf16ToUtf8(token->CredentialData->Secret, &cipherText) &&
                       Base64Decode(cipherText, &wrapped) && !wrapped.empty();
  // The UTF-8 copy is wiped whether or not decoding succeeded.
  platform::SecureZero(cipherText.data(), cipherText.size());
  if (!decoded) return finish(invalid);
  std::uint32_t rc;
  {
    hardware::CProvisioner provisioner(Setting(u"AppletFile"), AppletId(), {}, log);
    rc = provisioner.IntelGetOTP(reinterpret_cast<const std::uint8_t*>(wrapped.data()),
                                 wrapped.size(), otp::CNQTime::Now(), out, outLength);
  }
  platform::SecureZero(wrapped.data(), wrapped.size());
  return finish(rc);
}

}  // namespace xel::provisioning
