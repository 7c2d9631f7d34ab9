// The functions of the platform's hardware OTP component that this system
// calls, as its host-agent library exports them (looked up by name). Every
// function returns the component's status: 0 is success.
#pragma once

#include <cstdint>

extern "C" {

typedef std::uint32_t (*PFN_IHA_Init)();
typedef std::uint32_t (*PFN_IHA_DeInit)();
// Status of the applet: 14 means it is not installed.
typedef std::uint32_t (*PFN_IHA_GetOTPSStatus)(const char* applet, std::uint32_t reserved,
                                               std::uint16_t length, std::uint8_t* status);
typedef std::uint32_t (*PFN_IHA_InstallOTPS)(const char* applet, const char16_t* appletFile);
// The code of a wrapped secret at a 4-byte input (the time in seconds since
// 1970, most significant byte first). `outLength` holds the buffer size on
// entry and the code's length on return.
typedef std::uint32_t (*PFN_IHA_GetOTP)(const char* applet, std::uint32_t reserved,
                                        std::uint16_t secretLength, const std::uint8_t* secret,
                                        std::uint32_t inputLength, const std::uint8_t* input,
                                        std::uint32_t* outLength, std::uint8_t* out,
                                        std::uint32_t reserved2, std::uint32_t reserved3);

}  // extern "C"

namespace xel::hardware {

// The component's answers this system tests.
constexpr std::uint32_t kIhaSuccess = 0;
constexpr std::uint32_t kIhaMissingFunction = 1;
constexpr std::uint32_t kIhaMoreData = 11;
constexpr std::uint32_t kIhaNotInstalled = 14;

}  // namespace xel::hardware
