#include "provisioning/Dskpp.h"

#include <mutex>
#include <optional>

#include "hardware/Provisioner.h"
#include "hardware/ha_functions.h"
#include "log/nq_log.h"
#include "otp/nq_time.h"
#include "platform/crypt.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provisioning/base64.h"

namespace xel::provisioning {

namespace {

constexpr char16_t kSettingsKey[] = u"Software\\Korvane\\XELAccessSDK";
constexpr char kBuiltInAppletId[] = "5A1C3E0F9B7D42A6C8E01F2D3B4A5C6E";
constexpr std::size_t kMaxUserSid = 128;

std::mutex g_supportGuard;
std::optional<std::uint32_t> g_support;

std::u16string Setting(const char16_t* name) {
  platform::RegValue value;
  if (platform::RegGetValue(platform::HKEY_LOCAL_MACHINE, kSettingsKey, name, &value) !=
          static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS) ||
      value.type != platform::REG_SZ) {
    return {};
  }
  return platform::BytesLEToUtf16(value.data.data(), value.data.size());
}

}  // namespace

std::string Dskpp::AppletId() {
  const std::u16string configured = Setting(u"AppName");
  return configured.empty() ? std::string(kBuiltInAppletId) : platform::Narrow(configured);
}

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

void Dskpp::ResetSupportCache() {
  std::lock_guard<std::mutex> guard(g_supportGuard);
  g_support.reset();
}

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
  const bool decoded = platform::Utf16ToUtf8(token->CredentialData->Secret, &cipherText) &&
                       Base64Decode(cipherText, &wrapped) && !wrapped.empty();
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
