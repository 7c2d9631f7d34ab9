#include "log/xel_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::log {

using namespace xel::platform;

namespace {

constexpr char16_t kSdkKey[] = u"SOFTWARE\\Korvane\\XELAccessSDK";
constexpr char kLogSuffix[] = "xelsdk.log";
// With more than this many other trace logs in the folder, the oldest goes.
constexpr std::size_t kMaxOtherLogs = 9;

std::atomic<StringResourceLoader> g_loader{nullptr};
std::atomic<CXelLog*> g_override{nullptr};

bool EndsWithNoCase(const std::string& name, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char a = name[name.size() - n + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

// The creation time in a trace log's name ("13-Feb-09_23-31-30_xelsdk.log")
// as a sortable key; false when the name does not carry one.
bool NameTime(const std::string& name, std::tuple<int, int, int, int, int, int>* key) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char month[4] = {};
  if (std::sscanf(name.c_str(), "%2d-%3[A-Za-z]-%2d_%2d-%2d-%2d_%n", &day, month, &year, &hour,
                  &minute, &second, &used) != 6 ||
      used == 0) {
    return false;
  }
  for (int m = 0; m < 12; ++m) {
    if (std::strcmp(month, kMonths[m]) == 0) {
      *key = {year, m, day, hour, minute, second};
      return true;
    }
  }
  return false;
}

// Keeps the folder from filling up: when more than kMaxOtherLogs trace logs
// besides one exist, the oldest is deleted. "Oldest" is read from the time
// in the names (names that carry none count as older than any that do),
// ties broken by name, so the choice does not depend on directory order.
void Rotate(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> logs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && EndsWithNoCase(name, kLogSuffix)) logs.push_back(entry.path());
  }
  if (logs.size() <= kMaxOtherLogs + 1) return;
  auto key = [](const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::tuple<int, int, int, int, int, int> time{};
    bool dated = NameTime(name, &time);
    return std::make_tuple(dated, time, name);
  };
  auto oldest = std::min_element(logs.begin(), logs.end(),
                                 [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::filesystem::remove(*oldest, ec);
}

}  // namespace

CXelLog::CXelLog() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSdkKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, u"LoggingEnabled", &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
      enabled_ = value;
    }
    RegCloseKey(key);
  }

  // The low-integrity local folder is the local application-data folder
  // with "Low" appended to its name. Windows keeps both; here they are made
  // on first use.
  std::filesystem::path folder = ".";
  std::u16string local;
  if (SUCCEEDED(SHGetFolderPathW(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &local))) {
    std::u16string low = local + u"Low";
    CreateDirectoryW(low);
    std::filesystem::path korvane = ToPath(low) / "Korvane";
    CreateDirectoryW(FromPath(korvane));
    folder = korvane / "XELOTPProv";
    CreateDirectoryW(FromPath(folder));
  }
  std::string stamp = FormatLocalTime(Time64(), "%d-%b-%y_%H-%M-%S");
  logFilePath_ = FromPath(folder / (stamp + "_" + kLogSuffix));
  if (enabled_ != 0) Rotate(folder);
}

CXelLog::~CXelLog() = default;

void CXelLog::WriteLine(const char* text) {
  if (enabled_ == 0 || text == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::FILE* file = OpenPrivateFileForAppend(ToPath(logFilePath_));
  if (file == nullptr) return;
  std::fwrite(text, 1, std::strlen(text), file);
  std::fwrite("\r\n", 1, 2, file);
  OutputDebugStringA(text);
  std::fclose(file);
}

void CXelLog::WriteLineW(const char16_t* text) {
  if (enabled_ == 0 || text == nullptr) return;
  std::u16string resolved;
  if (IS_INTRESOURCE(text)) {
    StringResourceLoader loader = g_loader.load(std::memory_order_acquire);
    auto id = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(text));
    if (loader == nullptr || !loader(id, &resolved)) return;
  } else {
    resolved = text;
  }
  WriteLine(Narrow(resolved).c_str());
}

StringResourceLoader SetStringResourceLoader(StringResourceLoader loader) {
  return g_loader.exchange(loader, std::memory_order_acq_rel);
}

CXelLog& GlobalXelLog() {
  static CXelLog log;
  return log;
}

CXelLog* SetGlobalXelLog(CXelLog* log) {
  return g_override.exchange(log, std::memory_order_acq_rel);
}

void XelLogWriteLine(const char* text) noexcept {
  try {
    CXelLog* log = g_override.load(std::memory_order_acquire);
    (log != nullptr ? *log : GlobalXelLog()).WriteLine(text);
  } catch (...) {
  }
}

void XelLogWriteLine(const std::string& text) noexcept {
  try {
    CXelLog* log = g_override.load(std::memory_order_acquire);
    (log != nullptr ? *log : GlobalXelLog()).WriteLine(text.c_str());
  } catch (...) {
  }
}

}  // namespace xel::log
