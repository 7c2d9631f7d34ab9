#include "platform/debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text.h"

namespace xel::platform {

namespace {

std::atomic<DebugOutputHook> g_hook{nullptr};

void Emit(std::string_view text) {
  if (DebugOutputHook hook = g_hook.load(std::memory_order_acquire)) {
    hook(text);
    return;
  }
  const char* enabled = std::getenv("XEL_DEBUG_OUTPUT");
  if (enabled == nullptr || *enabled == '\0') return;
  // A debugger shows each call on a line of its own; on a terminal the
  // texts would run together without the line end.
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void OutputDebugStringA(const char* text) {
  if (text != nullptr) Emit(text);
}

void OutputDebugStringW(const char16_t* text) {
  if (text != nullptr) Emit(Narrow(text));
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace xel::platform
