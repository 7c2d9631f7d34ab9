// The hardware OTP component for the time of one operation: construction
// loads its host-agent library ("Iha64.dll", else "otpIha64.dll"),
// initialises it and installs the OTP applet when it is missing;
// destruction de-initialises and unloads it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/library.h"

namespace xel::log {
class CNQLog;
}

namespace xel::hardware {

class CProvisioner {
 public:
  // `appletFile` empty: the component's install folder with the applet
  // file of the library that loaded. `log` is borrowed and may be null.
  CProvisioner(std::u16string appletFile, std::string appletId, std::u16string serverUrl,
               log::CNQLog* log);
  CProvisioner(const CProvisioner&) = delete;
  CProvisioner& operator=(const CProvisioner&) = delete;
  ~CProvisioner();

  // True when a component library loaded.
  bool Loaded() const { return library_ != nullptr; }
  // 0 when the library loaded, IHA_Init succeeded and the applet is
  // installed; otherwise the failing status (1 when nothing loaded).
  std::uint32_t Status() const { return status_; }
  // Result of IHA_Init (1 when no library or no such function).
  std::uint32_t InitStatus() const { return initStatus_; }
  // The applet file used for installation.
  const std::u16string& AppletFile() const { return appletFile_; }
  const std::string& AppletId() const { return appletId_; }
  const std::u16string& ServerUrl() const { return serverUrl_; }
  // A function of the loaded library by name (null when there is no library
  // or no such function); the provisioning exchange calls the component
  // through it.
  template <class F>
  F Function(const char* name) const {
    return library_ != nullptr ? platform::GetProcAddressAs<F>(library_, name) : nullptr;
  }

  // Computes the code of a wrapped secret at `time` (seconds since 1970)
  // into `out` (`*outLength` bytes on entry, the code's length on return;
  // the text is zero-terminated and cut to fit). Returns the component's
  // status.
  std::uint32_t IntelGetOTP(const std::uint8_t* secret, std::size_t secretLength,
                            std::uint32_t time, char* out, std::uint32_t* outLength);

 private:
  std::uint32_t InstallApplet();
  void Log(int line, const char16_t* level, const char16_t* text) const;

  platform::HMODULE library_ = nullptr;
  bool initialised_ = false;
  bool is2012_ = false;
  std::uint32_t status_ = kNoLibrary;
  std::uint32_t initStatus_ = kNoLibrary;
  std::u16string appletFile_;
  std::string appletId_;
  std::u16string serverUrl_;
  log::CNQLog* log_;

  static constexpr std::uint32_t kNoLibrary = 1;
};

// The component's install folder from the machine's registry ("FILELOCALE");
// empty when the component is not installed.
std::u16string ComponentInstallFolder();

}  // namespace xel::hardware
