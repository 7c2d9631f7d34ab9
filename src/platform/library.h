// Library loading and string resources (LoadLibraryW, GetProcAddress,
// FreeLibrary, LoadStringW, GetUserDefaultUILanguage).
//
// A library name "X.dll" stands for the shared object "libX.so". A bare name
// is looked up beside the module (the directory of the shared object or
// executable that contains this code), then in the directories of
// XEL_LIBRARY_PATH (colon-separated, read at every call), then on the
// system's library path. A name with a directory ("\" or "/") is loaded from
// that directory only. Symbols are found by name.
//
// A string-table resource library is a shared object of ours that exports
//
//   extern "C" const char16_t* XelResourceString(unsigned id);
//
// returning the zero-terminated text of a string identifier, or null.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace xel::platform {

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

// The exported lookup of a string-table resource library.
constexpr char kResourceStringExport[] = "XelResourceString";
using ResourceStringLookup = const char16_t* (*)(unsigned id);

// Loads a library. Null on failure with the last error ERROR_MOD_NOT_FOUND
// (or ERROR_INVALID_PARAMETER for a null or empty name).
HMODULE LoadLibraryW(const char16_t* fileName);
// The shared-object file name a library name stands for ("dir\X.dll" →
// "dir/libX.so"); names that do not end in ".dll" keep their base name.
std::string SharedObjectName(std::u16string_view fileName);
// Unloads a library loaded by LoadLibraryW. FALSE with ERROR_INVALID_HANDLE
// for null.
BOOL FreeLibrary(HMODULE module);
// A symbol by name; null with ERROR_PROC_NOT_FOUND when absent (or
// ERROR_INVALID_HANDLE for a null module).
FARPROC GetProcAddress(HMODULE module, const char* procName);
// The same as a typed pointer.
template <class F>
F GetProcAddressAs(HMODULE module, const char* procName) {
  return reinterpret_cast<F>(GetProcAddress(module, procName));
}

// Copies the string `id` of a resource library into `buffer` (`size` units
// including the terminator, cut to fit) and returns the units copied
// without the terminator. 0 when the library has no such string (the buffer
// then holds an empty string), with ERROR_RESOURCE_NAME_NOT_FOUND.
int LoadStringW(HMODULE module, unsigned id, char16_t* buffer, int size);
// The whole string; false when missing.
bool LoadStringText(HMODULE module, unsigned id, std::u16string* text);

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// The user's interface language from LC_ALL, LC_MESSAGES or LANG (the first
// one set): "en" → 0x0409, "de" → 0x0407, "en_GB" → 0x0809 and so on. C,
// POSIX, unset and unknown languages give 0x0409.
WORD GetUserDefaultUILanguage();

// Directory of the module that contains this code, with a trailing "/".
std::string ModuleDirectory();

// The current user's security identifier as text ("S-1-22-1-<uid>", the
// form Windows interoperability gives a Unix user).
std::u16string CurrentUserSid();

}  // namespace xel::platform
