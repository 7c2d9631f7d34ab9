// Known folders and the roots of everything the platform layer touches.
//
//   machine root     $XEL_MACHINE_ROOT (default "/")
//   user config      ${XDG_CONFIG_HOME:-$HOME/.config}
//   AppData root     ${XDG_DATA_HOME:-$HOME/.local/share}/xelaccess
//   LocalAppData     <AppData root>/Local
//   LocalAppDataLow  <AppData root>/LocalLow  ("the local folder with Low appended")
//   RoamingAppData   <AppData root>/Roaming
#pragma once

#include <filesystem>
#include <string>

#include "platform/win32.h"

namespace xel::platform {

std::filesystem::path MachineRoot();
std::filesystem::path UserConfigRoot();
std::filesystem::path AppDataRoot();

enum class KnownFolder { LocalAppData, LocalAppDataLow, RoamingAppData };

// SHGetKnownFolderPath: the folder's path (not created). E_FAIL when the
// user's home cannot be determined.
HRESULT SHGetKnownFolderPath(KnownFolder folder, std::u16string* path);

constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

// SHGetSpecialFolderPathW: TRUE on success; with `create` the folder is made.
BOOL SHGetSpecialFolderPathW(int csidl, std::u16string* path, BOOL create);
// SHGetFolderPathW: S_OK or an HRESULT; CSIDL_FLAG_CREATE may be or-ed in.
HRESULT SHGetFolderPathW(int csidl, std::u16string* path);

// Creates one folder as _wmkdir does: 0 when created, -1 with errno EEXIST
// when it already exists, -1 with another errno otherwise.
int CreateDirectoryW(const std::u16string& path);

// Path conversions between the product's UTF-16 text and the file system.
std::filesystem::path ToPath(const std::u16string& path);
std::u16string FromPath(const std::filesystem::path& path);

}  // namespace xel::platform
