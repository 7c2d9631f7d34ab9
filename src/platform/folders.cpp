#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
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

// Paths are bytes on this system and need not be valid UTF-8. A byte that
// does not belong to a valid UTF-8 sequence is carried through the
// product's UTF-16 text as the lone low surrogate U+DC80 + byte, which no
// valid text contains, and turned back into that byte on the way out; so a
// folder named with byte 0xE9 is the same folder after the round trip.
std::u16string FromPath(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    std::u16string piece;
    if (length != 0 && i + length <= bytes.size() &&
        Utf8ToUtf16(std::string_view(bytes).substr(i, length), &piece)) {
      out += piece;
      i += length;
    } else {
      out += static_cast<char16_t>(0xDC00 + lead);
      ++i;
    }
  }
  return out;
}

std::filesystem::path ToPath(const std::u16string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const char16_t unit = path[i];
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out += static_cast<char>(unit - 0xDC00);
      ++i;
      continue;
    }
    std::size_t length = 1;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
        path[i + 1] <= 0xDFFF) {
      length = 2;
    }
    out += Narrow(std::u16string_view(path).substr(i, length));
    i += length;
  }
  return std::filesystem::path(out);
}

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
    // The machine's folder is shared by every user; the user's own are private.
    bool made;
    if ((csidl & ~CSIDL_FLAG_CREATE) == CSIDL_COMMON_APPDATA) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      made = !ec;
    } else {
      made = CreatePrivateDirectories(folder) == ERROR_SUCCESS;
    }
    if (!made) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  *path = FromPath(folder);
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(int csidl, std::u16string* path, BOOL create) {
  return SUCCEEDED(SHGetFolderPathW(csidl | (create ? CSIDL_FLAG_CREATE : 0), path)) ? TRUE : FALSE;
}

int CreateDirectoryW(const std::u16string& path) {
  const std::filesystem::path folder = ToPath(path);
  // Callers make their folders on every start, and mostly they are there:
  // one look answers that without a failing mkdir.
  struct stat existing {};
  if (::stat(folder.c_str(), &existing) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) return -1;
  ::chmod(folder.c_str(), 0700);  // private whatever the umask
  return 0;
}

}  // namespace xel::platform
