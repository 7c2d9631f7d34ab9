#include "log/nq_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::log {

using namespace xel::platform;

namespace {

constexpr char16_t kToolbarKey[] = u"SOFTWARE\\Kestrix\\XELAccessToolbar";
constexpr char16_t kEventSource[] = u"XELAccess";
constexpr DWORD kLogErrorEventId = 0xC0001001u;
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kEventMessageUnits = 10000;  // including the terminator

DWORD ReadDword(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, name, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return 0;
  }
  return value;
}

std::u16string ReadString(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return {};
  }
  std::vector<BYTE> data(size);
  if (size == 0 || RegQueryValueExW(key, name, &type, data.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  return BytesLEToUtf16(data.data(), size);
}

// Whether the source file name converts from UTF-8. Source names are ASCII
// nearly always, and this check runs for every line even with logging off,
// so ASCII is answered without converting anything, eight bytes at a time.
bool IsUtf8(const char* text) {
  const std::size_t size = std::strlen(text);
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    high |= word;
  }
  for (; i < size; ++i) high |= static_cast<unsigned char>(text[i]);
  if ((high & 0x8080808080808080ull) == 0) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0) != 0;
}

// Writes one finished line. The file is opened, appended to and closed for
// every line; line ends are written as CR LF, as a text-mode stream would.
UtilStatus AppendLine(const std::u16string& path, const std::u16string& line) {
  std::string bytes;
  bytes.reserve(line.size() + 8);
  for (char c : Narrow(line)) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  std::FILE* file = OpenPrivateFileForAppend(ToPath(path));
  if (file == nullptr) return kUtilLogFileNotOpened;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  written = std::fflush(file) == 0 && written;
  written = std::fclose(file) == 0 && written;
  // A line that did not reach the file (a full disk, say) is not a success;
  // the one failure code of the file is the one for opening it.
  return written ? kUtilSuccess : kUtilLogFileNotOpened;
}

// Formats and appends one line. Kept out of LogV so that a call with
// logging off costs the checks only.
[[gnu::noinline]] UtilStatus WriteLogLine(const std::u16string& path,
                                          const std::u16string& processName, int line,
                                          const char* file, const char16_t* module,
                                          const char16_t* level, const char16_t* format,
                                          FormatArgs args) {
  std::u16string text = FormatW(u"%-7s:%-5s:", module, level);
  text += FormatW(u"%s %15s[%4d] [%25s][%4d] ", FormatLocalTime(Time64(), "%m/%d/%Y %H:%M:%S"),
                  processName, GetCurrentProcessId(), file, line);
  text += VFormatW(format, args);
  text += u'\n';
  return AppendLine(path, text);
}

}  // namespace

CNQLog::CNQLog() {
  processName_ = ProcessModuleBaseName();
  if (processName_.size() >= kMaxPath) processName_.resize(kMaxPath - 1);
  level_ = 4;

  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kToolbarKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    enabled_ = ReadDword(key, u"DebugLevel");
    directory_ = ReadString(key, u"DebugLogLocation");
    RegCloseKey(key);
  }
  if (directory_.empty()) {
    // The local application-data folder always exists on a Windows
    // account; here it is made on first use.
    std::u16string local;
    if (SUCCEEDED(SHGetFolderPathW(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &local))) {
      directory_ = FromPath(ToPath(local) / "Kestrix");
    }
  }
  // The file path is known before the folder's line is logged, so that the
  // line reaches the file it describes.
  if (!directory_.empty()) logFilePath_ = FromPath(ToPath(directory_) / "XELAccessToolbar.log");
  if (!directory_.empty() && CreateDirectoryW(directory_) == 0) {
    directoryReady_ = true;
    Log(XEL_LOG_POS, u"UTILS", u"DEBUG", u"Directory '%s' successfully created", directory_);
  } else if (!directory_.empty() && errno == EEXIST) {
    directoryReady_ = true;
    Log(XEL_LOG_POS, u"UTILS", u"DEBUG", u"Directory '%s' already exists.", directory_);
  } else {
    Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"Unable to create directory '%s'.", directory_);
  }
}

CNQLog::~CNQLog() = default;

UtilStatus CNQLog::LogV(int line, const char* file, const char16_t* module, const char16_t* level,
                        const char16_t* format, FormatArgs args) {
  if (file == nullptr || format == nullptr || !IsUtf8(file)) return kUtilInvalidParameter;
  level_.store(4, std::memory_order_relaxed);
  if (processName_.empty() || !directoryReady_ || enabled_ == 0) return kUtilLoggingNotPossible;
  return WriteLogLine(logFilePath_, processName_, line, file, module, level, format, args);
}

UtilStatus CNQLog::LogEventV(WORD type, DWORD eventId, const char16_t* format, FormatArgs args) {
  if (format == nullptr) {
    Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"CNQLog::LogEvent: Event String is Null.");
    return kUtilInvalidParameter;
  }
  if (level_ == 0) return kUtilSuccess;

  std::u16string message = VFormatW(format, args);
  if (message.size() > kEventMessageUnits - 1) {
    std::size_t keep = kEventMessageUnits - 1;
    // Never split a surrogate pair.
    if (message[keep - 1] >= 0xD800 && message[keep - 1] <= 0xDBFF) --keep;
    message.resize(keep);
  }
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  if (source == nullptr) {
    DWORD error = GetLastError();
    Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"CNQLog::LogEvent: RegisterEventSource failed.");
    return error;
  }
  const char16_t* strings[] = {message.c_str()};
  if (!ReportEventW(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr)) {
    DWORD error = GetLastError();
    Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"CNQLog::LogEvent: ReportEvent failed.");
    // The source is still closed so that a failing report does not leak it.
    DeregisterEventSource(source);
    return error;
  }
  if (!DeregisterEventSource(source)) {
    DWORD error = GetLastError();
    Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"CNQLog::LogEvent: DeregisterEventSource failed.");
    return error;
  }
  return kUtilSuccess;
}

UtilStatus CNQLog::LogErrorV(const char16_t* module, const char16_t* format, FormatArgs args) {
  if (format == nullptr || *format == u'\0' || WideLength(format) >= kEventMessageUnits) {
    Log(XEL_LOG_POS, u"UTILS", u"ERROR", u"CNQLog::LogError: Invalid Parameter.");
    return kUtilInvalidParameter;
  }
  std::u16string message = VFormatW(format, args);
  // The message is finished text: it goes on as an argument, so a "%" in it
  // (from a URL or a file name, say) is written as it stands.
  LogEvent(EVENTLOG_WARNING_TYPE, kLogErrorEventId, u"%s", message);
  Log(XEL_LOG_POS, module, u"ERROR", u"%s", message);
  return kUtilSuccess;
}

UtilStatus CNQDummyLog::LogEventV(WORD, DWORD, const char16_t*, FormatArgs) { return 0; }

UtilStatus CNQDummyLog::LogV(int, const char*, const char16_t*, const char16_t*, const char16_t*,
                             FormatArgs) {
  return 0;
}

}  // namespace xel::log
