// The current process: its identifier and its module name.
#pragma once

#include <string>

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
