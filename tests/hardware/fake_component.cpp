// A stand-in for the hardware OTP component's host-agent library, for tests:
// it exports the functions the system calls and computes a six-digit code
// from the wrapped secret and the 4-byte time with FNV-1a. Counters tell a
// test what was called; FakeIha_SetAppletStatus chooses what
// IHA_GetOTPSStatus answers.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int g_inits = 0;
int g_deinits = 0;
int g_installs = 0;
int g_codes = 0;
std::uint32_t g_appletStatus = 0;
char16_t g_appletFile[512] = {};

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::uint32_t IHA_Init() {
  ++g_inits;
  return 0;
}

EXPORT std::uint32_t IHA_DeInit() {
  ++g_deinits;
  return 0;
}

EXPORT std::uint32_t IHA_GetOTPSStatus(const char*, std::uint32_t, std::uint16_t length,
                                       std::uint8_t* status) {
  if (status != nullptr && length > 0) status[0] = 1;
  return g_appletStatus;
}

EXPORT std::uint32_t IHA_InstallOTPS(const char* applet, const char16_t* appletFile) {
  if (applet == nullptr || appletFile == nullptr) return 2;
  std::size_t i = 0;
  for (; appletFile[i] != u'\0' && i + 1 < sizeof g_appletFile / sizeof g_appletFile[0]; ++i) {
    g_appletFile[i] = appletFile[i];
  }
  g_appletFile[i] = u'\0';
  ++g_installs;
  return 0;
}

// The code the fake computes, also exported so tests can check a result.
EXPORT std::uint32_t FakeIha_Code(const std::uint8_t* secret, std::uint16_t secretLength,
                                  const std::uint8_t* input, std::uint32_t inputLength) {
  std::uint32_t hash = 2166136261u;
  for (std::uint16_t i = 0; i < secretLength; ++i) hash = (hash ^ secret[i]) * 16777619u;
  for (std::uint32_t i = 0; i < inputLength; ++i) hash = (hash ^ input[i]) * 16777619u;
  return hash % 1000000u;
}

EXPORT std::uint32_t IHA_GetOTP(const char* applet, std::uint32_t, std::uint16_t secretLength,
                                const std::uint8_t* secret, std::uint32_t inputLength,
                                const std::uint8_t* input, std::uint32_t* outLength,
                                std::uint8_t* out, std::uint32_t, std::uint32_t) {
  if (applet == nullptr || secret == nullptr || input == nullptr || inputLength != 4 ||
      outLength == nullptr || out == nullptr || *outLength < 7) {
    return 2;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%06u", FakeIha_Code(secret, secretLength, input, inputLength));
  std::memcpy(out, text, 6);
  *outLength = 6;
  ++g_codes;
  return 0;
}

EXPORT void FakeIha_SetAppletStatus(std::uint32_t status) { g_appletStatus = status; }
EXPORT int FakeIha_Inits() { return g_inits; }
EXPORT int FakeIha_DeInits() { return g_deinits; }
EXPORT int FakeIha_Installs() { return g_installs; }
EXPORT int FakeIha_Codes() { return g_codes; }
EXPORT const char16_t* FakeIha_AppletFile() { return g_appletFile; }
