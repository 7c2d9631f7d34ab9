// Debugger output (OutputDebugStringA / OutputDebugStringW). There is no
// debugger to attach here: the text goes to standard error when the
// environment variable XEL_DEBUG_OUTPUT is set to a non-empty value, and
// nowhere otherwise. A hook installed by a test receives every text instead.
#pragma once

#include <string_view>

namespace xel::platform {

void OutputDebugStringA(const char* text);
void OutputDebugStringW(const char16_t* text);

// Receives each text (UTF-8) in place of standard error; null removes it.
// Returns the previous hook.
using DebugOutputHook = void (*)(std::string_view text);
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

}  // namespace xel::platform
