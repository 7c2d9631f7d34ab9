/*
 * Wraps the hardware OTP component for the lifetime of one object. The constructor loads the
 * host-agent library, preferring the first file name, picks the matching applet file, calls
 * IHA_Init and then installs the applet, and Status() keeps the first step that failed.
 * IntelGetOTP reuses the loaded library and calls IHA_Init again when the constructor's call
 * failed. The destructor calls IHA_DeInit only after an IHA_Init succeeded, then unloads the
 * library.
 */
#include "hardware/Provisioner.h"

#include <algorithm>
#include <cstring>

#include "hardware/ha_functions.h"
#include "log/nq_log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::hardware {

namespace {

constexpr char kSource[] = "Provisioner.cpp";
// The 2012 platform's library and applet file, then the 2011 platform's.
constexpr char16_t kLibrary2012[] = u"Iha64.dll";
constexpr char16_t kLibrary2011[] = u"otpIha64.dll";
constexpr char16_t kApplet2012[] = u"oath.dalp";
constexpr char16_t kApplet2011[] = u"oath.pack";
// This system runs as a 64-bit process on a 64-bit system, so the
// component's 32-bit view of its key is the Wow6432Node branch.
constexpr char16_t kComponentKey[] = u"SOFTWARE\\Wow6432Node\\Intel\\Services\\IPT";

}  // namespace

std::u16string ComponentInstallFolder() {
  platform::RegValue value;
  // The value is used only when it reads successfully and its type is REG_SZ. Its raw bytes are
  // decoded as little-endian UTF-16, so a read failure or any other type gives an empty folder.
  if (platform::RegGetValue(platform::HKEY_LOCAL_MACHINE, kComponentKey, u"FILELOCALE", &value) !=
          static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS) ||
      value.type != platform::REG_SZ) {
    return {};
  }
  return platform::BytesLEToUtf16(value.data.data(), value.data.size());
}

void CProvisioner::Log(int line, const char16_t* level, const char16_t* text) const {
  if (log_ != nullptr) log_->Log(line, kSource, u"PROV", level, text);
}

CProvisioner::CProvisioner(std::u16string appletFile, std::string appletId,
                           std::u16string serverUrl, log::CNQLog* log)
    : appletFile_(std::move(appletFile)),
      appletId_(std::move(appletId)),
      serverUrl_(std::move(serverUrl)),
      log_(log) {
  library_ = platform::LoadLibraryW(kLibrary2012);
  // is2012_ records which file loaded, and so which applet file name an empty appletFile_ gets
  // below.
  is2012_ = library_ != nullptr;
  if (library_ == nullptr) library_ = platform::LoadLibraryW(kLibrary2011);
  if (library_ == nullptr) {
    Log(__LINE__, u"INFO",
        u"INFO : Intel DLL is not present, so considering this as non IPT platform");
    return;
  }
  if (appletFile_.empty()) {
    std::u16string folder = ComponentInstallFolder();
    // A separator is added only to a non-empty folder that does not already end in one. For
    // example, "D:\App" gives "D:\App\oath.dalp", and an empty folder leaves just the file name.
    if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
    appletFile_ = folder + (is2012_ ? kApplet2012 : kApplet2011);
  }
  auto init = platform::GetProcAddressAs<PFN_IHA_Init>(library_, "IHA_Init");
  // A library without IHA_Init counts as status 1, the same value as no library at all.
  initStatus_ = init != nullptr ? init() : kIhaMissingFunction;
  status_ = initStatus_;
  // On failure initialised_ stays false, so the destructor skips IHA_DeInit and IntelGetOTP tries
  // IHA_Init again.
  if (initStatus_ != kIhaSuccess) return;
  initialised_ = true;
  status_ = InstallApplet();
}

std::uint32_t CProvisioner::InstallApplet() {
  auto getStatus = platform::GetProcAddressAs<PFN_IHA_GetOTPSStatus>(library_, "IHA_GetOTPSStatus");
  std::uint8_t state[16] = {};
  const std::uint32_t rc = getStatus != nullptr
                               ? getStatus(appletId_.c_str(), 0, sizeof state, state)
                               : kIhaMissingFunction;
  if (rc == kIhaNotInstalled) {
    if (log_ != nullptr) {
      log_->Log(XEL_LOG_POS, u"PROV", u"INFO", u"IHA GetOTPSSTatus failed with error: %d", rc);
    }
    return kIhaSuccess;
  }
  auto install = platform::GetProcAddressAs<PFN_IHA_InstallOTPS>(library_, "IHA_InstallOTPS");
  // The install call's status is returned whether or not it succeeded, and the constructor stores
  // it in status_.
  const std::uint32_t installed =
      install != nullptr ? install(appletId_.c_str(), appletFile_.c_str()) : kIhaMissingFunction;
  if (installed != kIhaSuccess && log_ != nullptr) {
    log_->Log(XEL_LOG_POS, u"PROV", u"ERROR", u"Applet installation failed with error: %d",
              installed);
  }
  return installed;
}

std::uint32_t CProvisioner::IntelGetOTP(const std::uint8_t* secret, std::size_t secretLength,
                                        std::uint32_t time, char* out, std::uint32_t* outLength) {
  // The arguments are checked before out is touched. The secret's length must fit the component's
  // 16-bit length parameter, and out needs room for at least the terminator.
  if (out == nullptr || outLength == nullptr || *outLength == 0 || secret == nullptr ||
      secretLength == 0 || secretLength > 0xFFFF) {
    return kIhaMissingFunction;
  }
  out[0] = '\0';
  if (library_ == nullptr) return kNoLibrary;
  if (!initialised_) {
    auto init = platform::GetProcAddressAs<PFN_IHA_Init>(library_, "IHA_Init");
    initStatus_ = init != nullptr ? init() : kIhaMissingFunction;
    if (initStatus_ != kIhaSuccess) return initStatus_;
    initialised_ = true;
  }
  auto getOtp = platform::GetProcAddressAs<PFN_IHA_GetOTP>(library_, "IHA_GetOTP");
  if (getOtp == nullptr) return kIhaMissingFunction;
  // The time goes most significant byte first, so 0x5F5E1000 becomes 5F 5E 10 00.
  const std::uint8_t input[4] = {
      static_cast<std::uint8_t>(time >> 24), static_cast<std::uint8_t>(time >> 16),
      static_cast<std::uint8_t>(time >> 8), static_cast<std::uint8_t>(time)};
  const std::uint32_t capacity = *outLength;
  std::uint32_t length = capacity;
  std::uint8_t buffer[256] = {};
  // The component is offered at most 256 bytes, the size of the local buffer, whatever the
  // caller's buffer holds.
  if (length > sizeof buffer) length = sizeof buffer;
  const std::uint32_t rc = getOtp(appletId_.c_str(), 0, static_cast<std::uint16_t>(secretLength),
                                  secret, sizeof input, input, &length, buffer, 0, 0);
  if (rc != kIhaSuccess) {
    *outLength = 0;
    return rc;
  }
  // The code is copied with a terminating zero; a longer answer than the
  // caller's buffer is cut rather than written past it.
  const std::uint32_t copied =
      std::min({length, capacity - 1, static_cast<std::uint32_t>(sizeof buffer)});
  // With an 8-byte buffer, a 6-byte code copies 6 bytes; with a 4-byte buffer, at most 3 are
  // copied, leaving room for the zero.
  std::memcpy(out, buffer, copied);
  out[copied] = '\0';
  *outLength = copied;
  return kIhaSuccess;
}

CProvisioner::~CProvisioner() {
  if (library_ != nullptr) {
    // IHA_DeInit is paired only with a successful IHA_Init, and the call happens before
    // FreeLibrary so the function is still mapped.
    if (initialised_) {
      if (auto deinit = platform::GetProcAddressAs<PFN_IHA_DeInit>(library_, "IHA_DeInit"))
        deinit();
    }
    platform::FreeLibrary(library_);
  }
  Log(__LINE__, u"DEBUG", u"Exiting Provisioning Object");
}

}  // namespace xel::hardware
