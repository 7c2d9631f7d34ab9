// The Base64 secret decoder and the code computation over whatever it
// yields: no input may crash, and the code is always digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "log/nq_log.h"

#include "otp/credential_data.h"
#include "otp/otp_event_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  xel::otp::SecretBytes secret = xel::otp::DecodeBase64Secret(text);
  if (secret.size() > size) std::abort();
  xel::otp::COtpEventTime otp(std::make_unique<xel::log::CNQDummyLog>());
  char out[16];
  const std::uint32_t code = size > 0 ? 0x100u | (data[0] & 0x1Fu) : 0x106u;
  if (otp.GetOtp(static_cast<std::int32_t>(code), secret.data(), secret.size(), size, out,
                 sizeof out) == 40000) {
    for (const char* p = out; *p; ++p) {
      if (*p < '0' || *p > '9') std::abort();
    }
  }
  return 0;
}
