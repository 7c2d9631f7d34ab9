// Status codes of the utilities (logging, security codes; the transport adds
// its own in the same family later). 40000 is success. The numbers are part
// of what callers test and are never renumbered.
#pragma once

#include <cstdint>

namespace xel::log {

using UtilStatus = std::uint32_t;

constexpr UtilStatus kUtilSuccess = 40000;
constexpr UtilStatus kUtilLogFileNotOpened = 40025;    // the log file could not be opened
constexpr UtilStatus kUtilLoggingNotPossible = 40026;  // no process name, no directory, or off
constexpr UtilStatus kUtilOtpFailed = 40027;           // security code could not be computed
constexpr UtilStatus kUtilOtpBufferTooSmall = 40028;   // output buffer too small for the code
constexpr UtilStatus kUtilInvalidParameter = 40030;

// The symbolic name and a short description of a code; null for a number
// that is not a utility status.
struct UtilStatusInfo {
  UtilStatus code;
  const char* name;
  const char* text;
};
const UtilStatusInfo* FindUtilStatus(UtilStatus code);

}  // namespace xel::log
