// The structured logger of the SDK, the provider and the credential store.
//
// One text line per call, appended to "XELAccessToolbar.log" in the user's
// log directory when the DWORD DebugLevel under
// HKCU\SOFTWARE\Kestrix\XELAccessToolbar is non-zero. The directory is the
// string DebugLogLocation of the same key, or LocalAppData\Kestrix. Lines
// look like
//
//   UTILS  :DEBUG:12/12/2026 13:45:19          xelctl[4242] [       otp_event_time.cpp][  57] text
//
// LogEvent reports to the event log (source "XELAccess") whatever DebugLevel
// says; LogError does both, at level "ERROR".
//
// The formats are printf-style (see log/format.h) and type-checked. Every
// operation returns a utility status (log/util_status.h); callers ignore it.
#pragma once

#include <atomic>
#include <source_location>
#include <string>

#include "log/format.h"
#include "log/util_status.h"
#include "platform/win32.h"

namespace xel::log {

// The file name part of a source path, for the position in a log line.
constexpr const char* SourceBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// The line and source file arguments of Log for the current position.
#define XEL_LOG_POS __LINE__, ::xel::log::SourceBaseName(__FILE__)

// The line and source file arguments of Log for a position a helper was
// given (a std::source_location), so that a line logged by a shared helper
// names the code that called it.
#define XEL_LOG_AT(where) \
  static_cast<int>((where).line()), ::xel::log::SourceBaseName((where).file_name())

// A log format together with the position of the code that passes it. A
// helper that logs on its caller's behalf takes its format as one of these:
// the conversion from the literal happens at the call, and so does the
// position.
struct SourceFormat {
  SourceFormat(const char16_t* format, std::source_location where = std::source_location::current())
      : text(format), where(where) {}
  const char16_t* text;
  std::source_location where;
};

class CNQLog {
 public:
  CNQLog();
  CNQLog(const CNQLog&) = delete;
  CNQLog& operator=(const CNQLog&) = delete;

  // The type-checked front ends of the three operations below.
  template <class... A>
  UtilStatus LogError(const char16_t* module, const char16_t* format, const A&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    return LogErrorV(module, format, FormatArgs(list, sizeof...(A)));
  }
  template <class... A>
  UtilStatus LogEvent(platform::WORD type, platform::DWORD eventId, const char16_t* format,
                      const A&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    return LogEventV(type, eventId, format, FormatArgs(list, sizeof...(A)));
  }
  template <class... A>
  UtilStatus Log(int line, const char* file, const char16_t* module, const char16_t* level,
                 const char16_t* format, const A&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    return LogV(line, file, module, level, format, FormatArgs(list, sizeof...(A)));
  }

  // Reports the message (event type 2, event ID 0xC0001001) and writes it at
  // "ERROR" under `module`. The formatted message is passed on as data.
  virtual UtilStatus LogErrorV(const char16_t* module, const char16_t* format, FormatArgs args);
  // Reports one event with the formatted message (at most 9999 units) to
  // the event source "XELAccess". Returns the system error of a failing
  // event-log call.
  virtual UtilStatus LogEventV(platform::WORD type, platform::DWORD eventId, const char16_t* format,
                               FormatArgs args);
  // Appends one line to the log file. `file` is the source file (UTF-8).
  virtual UtilStatus LogV(int line, const char* file, const char16_t* module, const char16_t* level,
                          const char16_t* format, FormatArgs args);
  virtual ~CNQLog();

  const std::u16string& ProcessName() const { return processName_; }
  const std::u16string& LogFilePath() const { return logFilePath_; }
  const std::u16string& Directory() const { return directory_; }
  bool DirectoryReady() const { return directoryReady_; }
  platform::DWORD Enabled() const { return enabled_; }

 private:
  std::u16string processName_;
  std::u16string logFilePath_;
  // Set to 4 at construction and before every line; events are reported
  // while it is non-zero. Written by every caller, hence atomic.
  std::atomic<platform::DWORD> level_{4};
  platform::DWORD enabled_ = 0;
  bool directoryReady_ = false;
  std::u16string directory_;  // DebugLogLocation or the default folder
};

// The same logger with file logging and event reports switched off in code.
// LogError still formats its message, then writes nothing.
class CNQDummyLog : public CNQLog {
 public:
  UtilStatus LogEventV(platform::WORD type, platform::DWORD eventId, const char16_t* format,
                       FormatArgs args) override;
  UtilStatus LogV(int line, const char* file, const char16_t* module, const char16_t* level,
                  const char16_t* format, FormatArgs args) override;
};

}  // namespace xel::log
