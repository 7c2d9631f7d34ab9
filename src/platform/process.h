// The current process: its identifier and its module name.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace xel::platform {

DWORD GetCurrentProcessId();

// The base name of the process's first module, the host executable (the
// base name of /proc/self/exe). Empty on failure, with the last error set.
std::u16string ProcessModuleBaseName();

// GetModuleBaseNameW for the process's own executable: copies the base name
// into `name` (`size` units including the terminator, cut when too small)
// and returns the units copied without the terminator; 0 on failure.
DWORD GetModuleBaseNameW(char16_t* name, DWORD size);

}  // namespace xel::platform

namespace xel::platform {

using HWND = void*;
using HINSTANCE = void*;

// Show commands (only recorded: there are no windows to show).
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// ShellExecuteW for the verb "open" (or a null verb) on a program: starts it
// detached, in a session of its own, and does not wait for it. A Windows
// path "<dir>\X.exe" names the executable "<dir>/X" (backslashes are
// separators, the ".exe" suffix is dropped). `parameters` is split into
// arguments at spaces, with double quotes grouping. Returns a value above 32
// on success; otherwise ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3),
// ERROR_ACCESS_DENIED (5) or ERROR_NOT_SUPPORTED (50, another verb), also
// set as the last error.
HINSTANCE ShellExecuteW(HWND owner, const char16_t* verb, const char16_t* file,
                        const char16_t* parameters, const char16_t* directory, int showCommand);

// The executable that a Windows-style program path names (see above).
std::string ExecutableFromWindowsPath(std::u16string_view file);

}  // namespace xel::platform
