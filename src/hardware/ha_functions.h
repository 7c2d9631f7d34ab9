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


// The provisioning session. Sizes marked in/out hold the buffer size on
// entry and the data's size on return; a buffer too short for the data
// gives 11 with the size needed.
typedef std::uint32_t (*PFN_IHA_StartProvisioning)(const char* applet, std::uint32_t* session);
typedef std::uint32_t (*PFN_IHA_GetSVPMessage)(const char* applet, std::uint32_t session,
                                               std::uint32_t* size, std::uint8_t* buffer);
// `type` 1: the server's certificate record; 3: the key records.
typedef std::uint32_t (*PFN_IHA_SendData)(const char* applet, std::uint32_t session,
                                          std::uint32_t type, std::uint16_t size,
                                          const std::uint8_t* data);
typedef std::uint32_t (*PFN_IHA_ProcessSVPMessage)(const char* applet, std::uint32_t session,
                                                   std::uint16_t size, const std::uint8_t* data);
// `type` 2: the encrypted nonce, behind a 3-byte record header.
typedef std::uint32_t (*PFN_IHA_ReceiveData)(const char* applet, std::uint32_t session,
                                             std::uint32_t type, std::uint32_t* size,
                                             std::uint8_t* buffer);
// Ends the session; after a complete exchange the buffer receives the
// wrapped secret.
typedef std::uint32_t (*PFN_IHA_EndProvisioning)(const char* applet, std::uint32_t session,
                                                 std::uint32_t* size, std::uint8_t* buffer);

}  // extern "C"

namespace xel::hardware {

// The component's answers this system tests.
constexpr std::uint32_t kIhaSuccess = 0;
constexpr std::uint32_t kIhaMissingFunction = 1;
constexpr std::uint32_t kIhaMoreData = 11;
constexpr std::uint32_t kIhaNotInstalled = 14;

}  // namespace xel::hardware
