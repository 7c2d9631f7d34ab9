#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.h"

namespace xel::platform {

namespace {

std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path FromXdg(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // Relative XDG values are invalid and ignored, as the base-directory rules say.
  if (value && *value == '/') return value;
  std::filesystem::path home = Home();
  if (home.empty()) return {};
  return home / fallback;
}

}  // namespace

std::filesystem::path MachineRoot() {
  const char* root = std::getenv("XEL_MACHINE_ROOT");
  return (root && *root) ? std::filesystem::path(root) : std::filesystem::path("/");
}

std::filesystem::path UserConfigRoot() { return FromXdg("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path AppDataRoot() {
  std::filesystem::path data = FromXdg("XDG_DATA_HOME", ".local/share");
  return data.empty() ? data : data / "xelaccess";
}

std::filesystem::path ToPath(const std::u16string& path) {
  return std::filesystem::path(Narrow(path));
}

std::u16string FromPath(const std::filesystem::path& path) { return Widen(path.string()); }

HRESULT SHGetKnownFolderPath(KnownFolder folder, std::u16string* path) {
  std::filesystem::path root = AppDataRoot();
  if (root.empty() || path == nullptr) return E_FAIL;
  switch (folder) {
    case KnownFolder::LocalAppData:
      *path = FromPath(root / "Local");
      return S_OK;
    case KnownFolder::LocalAppDataLow:
      *path = FromPath(root / "LocalLow");
      return S_OK;
    case KnownFolder::RoamingAppData:
      *path = FromPath(root / "Roaming");
      return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT SHGetFolderPathW(int csidl, std::u16string* path) {
  if (path == nullptr) return E_INVALIDARG;
  bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  std::filesystem::path folder;
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_LOCAL_APPDATA:
      folder = AppDataRoot().empty() ? std::filesystem::path() : AppDataRoot() / "Local";
      break;
    case CSIDL_APPDATA:
      folder = AppDataRoot().empty() ? std::filesystem::path() : AppDataRoot() / "Roaming";
      break;
    case CSIDL_COMMON_APPDATA:
      folder = MachineRoot() / "var/lib/xelaccess";
      break;
    default:
      return E_INVALIDARG;
  }
  if (folder.empty()) return E_FAIL;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  *path = FromPath(folder);
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(int csidl, std::u16string* path, BOOL create) {
  return SUCCEEDED(SHGetFolderPathW(csidl | (create ? CSIDL_FLAG_CREATE : 0), path)) ? TRUE : FALSE;
}

int CreateDirectoryW(const std::u16string& path) {
  std::string narrow;
  if (!Utf16ToUtf8(path, &narrow)) {
    errno = EINVAL;
    return -1;
  }
  return ::mkdir(narrow.c_str(), 0700) == 0 ? 0 : -1;
}

}  // namespace xel::platform
