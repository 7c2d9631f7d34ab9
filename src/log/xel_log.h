// The trace log: raw narrow lines appended to one dated file per process,
// "<LocalAppDataLow>\Korvane\XELOTPProv\<dd-Mon-yy_HH-MM-SS>_xelsdk.log",
// when the DWORD LoggingEnabled under HKLM\SOFTWARE\Korvane\XELAccessSDK is
// non-zero. Every line also goes to the debugger output.
//
// One process-wide instance serves every subsystem through the two
// XelLogWriteLine functions, which never throw.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/win32.h"

namespace xel::log {

class CXelLog {
 public:
  CXelLog();
  CXelLog(const CXelLog&) = delete;
  CXelLog& operator=(const CXelLog&) = delete;
  virtual ~CXelLog();

  // Appends `text` and CR LF under the lock; nothing when disabled or null.
  virtual void WriteLine(const char* text);
  // The same for UTF-16 text, or for a string resource when `text` is a
  // resource ID made with MAKEINTRESOURCEW (a value below 65536).
  virtual void WriteLineW(const char16_t* text);

  bool Enabled() const { return enabled_ != 0; }
  const std::u16string& LogFilePath() const { return logFilePath_; }

 private:
  platform::DWORD enabled_ = 0;
  std::mutex mutex_;
  std::u16string logFilePath_;
};

// String resource IDs in place of text, as the Win32 macros make them.
inline const char16_t* MAKEINTRESOURCEW(unsigned id) {
  return reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(id & 0xFFFFu));
}
inline bool IS_INTRESOURCE(const char16_t* text) {
  return (reinterpret_cast<std::uintptr_t>(text) >> 16) == 0;
}

// Resolves string resource IDs for WriteLineW: false when the ID has no
// string. Installed by whoever loads the resource library; without one, a
// line given by ID is not written.
using StringResourceLoader = bool (*)(unsigned id, std::u16string* text);
StringResourceLoader SetStringResourceLoader(StringResourceLoader loader);

// The process-wide instance, constructed on first use.
CXelLog& GlobalXelLog();
// Makes the free functions write to `log` (borrowed) instead of the
// process-wide instance; null switches back. Returns the previous one.
CXelLog* SetGlobalXelLog(CXelLog* log);

// Write a line to the trace log; every exception is swallowed.
void XelLogWriteLine(const char* text) noexcept;
void XelLogWriteLine(const std::string& text) noexcept;

}  // namespace xel::log
