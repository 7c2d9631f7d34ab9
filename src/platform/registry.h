// The registry: two hives kept in SQLite databases, with the Win32 calling
// conventions the product relies on (error numbers, buffer sizes, the
// predefined root keys, RegOpenCurrentUser).
//
//   HKEY_LOCAL_MACHINE  $XEL_MACHINE_ROOT/var/lib/xelaccess/registry.db
//   HKEY_CURRENT_USER   ${XDG_CONFIG_HOME:-~/.config}/xelaccess/registry.db
//   HKEY_CLASSES_ROOT   HKCU\Software\Classes over HKLM\SOFTWARE\Classes
//
// Key and value names compare case-insensitively (ASCII folding). Sub-key
// paths use "\" as separator; "Wow6432Node" is an ordinary key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace xel::platform {

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

// Predefined root keys (the Windows pseudo-handle values).
inline const HKEY HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline const HKEY HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights. They are recorded but not enforced beyond the hive's own
// file permissions: a hive that cannot be written gives ERROR_ACCESS_DENIED.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest key name and value name, in UTF-16 units, as on Windows.
constexpr DWORD kMaxKeyNameLength = 255;
constexpr DWORD kMaxValueNameLength = 16383;

// Opens an existing key. `subKey` may be empty (a new handle to `key`).
LSTATUS RegOpenKeyExW(HKEY key, std::u16string_view subKey, DWORD options, REGSAM access,
                      HKEY* result);
// Opens or creates a key with all missing parents. `disposition` may be null.
LSTATUS RegCreateKeyExW(HKEY key, std::u16string_view subKey, DWORD options, REGSAM access,
                        HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);

// Reads a value. With `data` null, only the type and the size are returned.
// A buffer smaller than the value gives ERROR_MORE_DATA and the needed size
// in *dataSize; the buffer's content is then unspecified (left untouched).
// An empty or null `valueName` is the key's default value.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* type, BYTE* data,
                         DWORD* dataSize);
// Writes a value as raw bytes of the given type (REG_SZ data is UTF-16LE,
// the caller decides whether the terminator is counted).
LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName);
// Deletes `subKey` (or, when empty, every sub-key and value of `key`) with
// everything beneath it.
LSTATUS RegDeleteTreeW(HKEY key, std::u16string_view subKey);
// Deletes a key that has no sub-keys.
LSTATUS RegDeleteKeyW(HKEY key, std::u16string_view subKey);

// Enumerates sub-keys (in name order) and values (in creation order). The
// name buffer size is in UTF-16 units including the terminator; too small
// gives ERROR_MORE_DATA. Past the end gives ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength);
LSTATUS RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* type,
                      BYTE* data, DWORD* dataSize);

// The current user's hive. On this platform it is the same hive as
// HKEY_CURRENT_USER, returned as a handle that must be closed.
LSTATUS RegOpenCurrentUser(REGSAM access, HKEY* result);

// Convenience forms for our own code (tools, tests): whole values in one call.
struct RegValue {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
LSTATUS RegGetValue(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                    RegValue* value);
LSTATUS RegSetString(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                     std::u16string_view text);
LSTATUS RegSetDword(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                    DWORD number);
LSTATUS RegSetBinary(HKEY key, std::u16string_view subKey, std::u16string_view valueName,
                     const std::vector<BYTE>& bytes);
LSTATUS RegListValues(HKEY key, std::u16string_view subKey, std::vector<RegValue>* values);
LSTATUS RegListSubKeys(HKEY key, std::u16string_view subKey, std::vector<std::u16string>* names);

// Where each hive is kept (for tools and diagnostics).
std::string MachineHivePath();
std::string UserHivePath();

// A mark of what a hive (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER) holds: two
// marks are equal only when no write was committed to the hive between them,
// by this process or any other, and the hive was not made or moved
// meanwhile. A caller may keep values it read after a mark for as long as
// the mark stays the same. Costs one read transaction, not a query. False
// when the hive exists but cannot be read, or for any other key.
struct RegHiveMark {
  std::uint64_t epoch = 0;
  std::int64_t version = 0;
  bool operator==(const RegHiveMark&) const = default;
};
bool RegGetHiveMark(HKEY root, RegHiveMark* mark);

}  // namespace xel::platform

namespace xel::platform {

// The user's atom table, kept in the user's hive: returns in *id the
// identifier (0xC000-0xFFFF) of `name`, handing out the lowest free one the
// first time a name is seen. Names compare case-insensitively; the first
// spelling is kept. One write transaction, so processes that add the same
// name at the same time get the same identifier. ERROR_INVALID_PARAMETER for
// an empty name, one over 255 units or not valid UTF-16;
// ERROR_NOT_ENOUGH_MEMORY when every identifier is taken.
LSTATUS RegAddAtom(std::u16string_view name, DWORD* id);

}  // namespace xel::platform
