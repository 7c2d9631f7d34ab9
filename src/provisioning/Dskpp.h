// The provider's way to the hardware OTP component: whether tokens can be
// held by it, their provisioning over DSKPP, and their security codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/token_info.h"

namespace xel::log {
class CNQLog;
}

namespace xel::provisioning {

// Support codes of Init.
constexpr std::uint32_t kDskppSupported = 0;
constexpr std::uint32_t kDskppNotSupported = 6;

// Results of Provision besides 0 (success) and 1 (failure).
constexpr std::uint32_t kDskppInvalidArgument = 0x80070057u;  // E_INVALIDARG
constexpr std::uint32_t kDskppUnexpected = 0x8000FFFFu;       // E_UNEXPECTED

// The service's DSKPP endpoint when the machine names none.
constexpr char16_t kDskppDefaultServerUrl[] = u"https://provisioning.korvane.com/dskpp";
// The longest applet file path derived from the component's folder.
constexpr std::size_t kMaxAppletPath = 260;
// The user's mark that the hardware path holds a token.
constexpr char16_t kIptEnabledKey[] = u"SOFTWARE\\AppDataLow\\IntelIPT";

// The machine's provisioning settings.
struct DskppSettings {
  std::string AppletId;       // "AppName", else the built-in identifier
  std::u16string AppletFile;  // "AppletFile", else derived from the component
  std::u16string ServerUrl;   // "XELProvServerURL", else the default endpoint
};

class Dskpp {
 public:
  // 0 when the component's IHA_Init succeeds, 6 otherwise; asked once per
  // process and kept.
  static std::uint32_t Init(log::CNQLog* log);
  // Forgets the kept answer, so the next Init asks again (tests change the
  // component between cases).
  static void ResetSupportCache();

  // The code of a token whose secret the component holds, into `out`
  // (`*outLength` bytes on entry, the code's length on return). `userSid`
  // must be 1..128 bytes of UTF-8. Returns the component's status (0
  // success); E_INVALIDARG for missing input.
  static std::uint32_t GenerateOTP(const store::CNQTokenInfoEx* token,
                                   const std::u16string& userSid, char* out,
                                   std::uint32_t* outLength, log::CNQLog* log);

  // Provisions a new token through the component for the user whose SID
  // this is (1..128 bytes of UTF-8) and fills `token` with it. 0 success,
  // 1 failure (`*flowResult`, when given, then holds the exchange's result
  // code), E_INVALIDARG for a missing token or an unusable SID (before any
  // traffic), E_UNEXPECTED for an applet path over 260 characters. The
  // user's "IPTEnabled" mark is written only after success.
  static std::uint32_t Provision(const std::u16string& userSid, store::CNQTokenInfoEx* token,
                                 log::CNQLog* log, std::uint32_t* flowResult = nullptr);

  // Reads the settings; E_UNEXPECTED when the derived applet path is too
  // long, else 0.
  static std::uint32_t ReadSettings(DskppSettings* settings);

  // Fills `token` from the single-token document of a provisioning. False
  // when the document has no token ID or no secret.
  static bool ParsePayload(const std::string& xml, store::CNQTokenInfoEx* token);

  // The applet identifier: the machine's "AppName" setting, else the
  // built-in one.
  static std::string AppletId();
};

}  // namespace xel::provisioning
