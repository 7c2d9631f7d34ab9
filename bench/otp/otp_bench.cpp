// One security code per iteration, computed by COtpEventTime::GetOtp, by
// liboath's oath_hotp_generate, and by OpenSSL's one-shot HMAC plus the
// truncation; and the platform HMAC alone. Same secret (RFC 4226's), six
// digits, a counter that moves every iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>

#include "log/nq_log.h"
#include "otp/otp_event_time.h"
#include "platform/crypt.h"

#ifdef XEL_HAVE_LIBOATH
#include <liboath/oath.h>
#endif

namespace {

const char kSecret[] = "12345678901234567890";
constexpr std::size_t kSecretSize = 20;

void Message(std::uint64_t counter, unsigned char* message) {
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter);
    counter >>= 8;
  }
}

// Codes for successive counters, as a token's generations give them.
void RunGetOtp(benchmark::State& state, xel::otp::COtpEventTime& otp) {
  char out[16];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto status = otp.GetOtp(262, reinterpret_cast<const std::uint8_t*>(kSecret), kSecretSize,
                             counter++, out, sizeof out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out);
  }
}

void BM_GetOtp(benchmark::State& state) {
  // The product's logger with file logging off (the default).
  xel::otp::COtpEventTime otp;
  RunGetOtp(state, otp);
}
BENCHMARK(BM_GetOtp);

void BM_GetOtpDummyLog(benchmark::State& state) {
  xel::otp::COtpEventTime otp(std::make_unique<xel::log::CNQDummyLog>());
  RunGetOtp(state, otp);
}
BENCHMARK(BM_GetOtpDummyLog);

#ifdef XEL_HAVE_LIBOATH
void BM_LiboathHotp(benchmark::State& state) {
  oath_init();
  char out[16];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    int rc = oath_hotp_generate(kSecret, kSecretSize, counter++, 6, false,
                                OATH_HOTP_DYNAMIC_TRUNCATION, out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
  oath_done();
}
BENCHMARK(BM_LiboathHotp);
#endif

// OpenSSL's one-shot HMAC() looks the digest up and builds its contexts on
// every call; with the truncation this is the "bare OpenSSL" code.
void BM_OpenSslOneShotHotp(benchmark::State& state) {
  unsigned char message[8];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Message(counter++, message);
    HMAC(EVP_sha1(), kSecret, kSecretSize, message, sizeof message, mac, &macSize);
    unsigned offset = mac[19] & 0x0F;
    std::uint32_t value = (mac[offset] & 0x7Fu) << 24 | mac[offset + 1] << 16 |
                          mac[offset + 2] << 8 | mac[offset + 3];
    benchmark::DoNotOptimize(value % 1000000);
  }
}
BENCHMARK(BM_OpenSslOneShotHotp);

void BM_PlatformHmacSha1(benchmark::State& state) {
  unsigned char message[8];
  std::uint8_t mac[20];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Message(counter++, message);
    bool ok = xel::platform::Hmac(xel::platform::HashAlg::Sha1, kSecret, kSecretSize, message,
                                  sizeof message, mac);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_PlatformHmacSha1);

}  // namespace

BENCHMARK_MAIN();
