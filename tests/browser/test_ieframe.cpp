// A test stand-in for the browser library that answers whether the process
// runs in Protected Mode: XEL_TEST_PROTECTED_MODE is "1" (S_OK, yes), "0"
// (S_OK, no), "notimpl" (E_NOTIMPL) or "fail" (E_FAIL); unset means no.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) std::int32_t IEIsProtectedModeProcess(
    int* protectedMode) {
  const char* mode = std::getenv("XEL_TEST_PROTECTED_MODE");
  if (protectedMode) *protectedMode = 0;
  if (mode == nullptr || std::strcmp(mode, "0") == 0) return 0;
  if (std::strcmp(mode, "notimpl") == 0) return static_cast<std::int32_t>(0x80004001u);
  if (std::strcmp(mode, "fail") == 0) return static_cast<std::int32_t>(0x80004005u);
  if (protectedMode) *protectedMode = 1;
  return 0;
}
