/*
 * Maps a utility status code to its symbolic name and short description by searching one constant
 * table, where each entry pairs a code with both strings.
 */
#include "log/util_status.h"

#include <iterator>

namespace xel::log {

namespace {

// One table gives both the name and the text of every code.
constexpr UtilStatusInfo kTable[] = {
    {kUtilSuccess, "kUtilSuccess", "success"},
    {kUtilLogFileNotOpened, "kUtilLogFileNotOpened", "the log file could not be opened"},
    {kUtilLoggingNotPossible, "kUtilLoggingNotPossible",
     "logging is not possible (no process name, no log directory, or switched off)"},
    {kUtilOtpFailed, "kUtilOtpFailed", "the security code could not be computed"},
    {kUtilOtpBufferTooSmall, "kUtilOtpBufferTooSmall",
     "the output buffer is too small for the security code"},
    {kUtilInvalidParameter, "kUtilInvalidParameter", "invalid parameter"},
};

}  // namespace

const UtilStatusInfo* FindUtilStatus(UtilStatus code) {
  // A linear scan in table order that returns the first entry whose code matches.
  for (const auto& entry : kTable) {
    if (entry.code == code) return &entry;
  }
  // Any number outside the table, such as 40029, gets null.
  return nullptr;
}

}  // namespace xel::log
