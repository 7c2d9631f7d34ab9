// The provider's way to the hardware OTP component: whether tokens can be
// held by it, and their security codes.
#pragma once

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

  // The applet identifier: the machine's "AppName" setting, else the
  // built-in one.
  static std::string AppletId();
};

}  // namespace xel::provisioning
