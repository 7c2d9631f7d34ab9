// Test helpers for the provider: shared-secret responses built the way the
// provisioning service builds them, an HOTP reference, a log that keeps its
// lines, and a fixture that opens a provider and a container.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/nq_log.h"
#include "platform/eventlog.h"
#include "provider/nqsofttokenproviders.h"

namespace xel::test {

// The RFC 4226 test secret.
inline const std::string kRfcSecret = "12345678901234567890";

struct ResponseFields {
  std::string tokenId = "TOKEN-1";
  std::string secret = kRfcSecret;
  std::string activationCode = "AC-12345";
  std::string requestId = "nonce-1";
  std::string reasonCode = "0000";
  std::uint32_t counter = 0;
  std::uint32_t timeStep = 30;
  std::int64_t serverTime = 0;  // UTCTimestamp; 0: the installed clock's time
  std::string issuer = "Korvane";
  std::string friendlyName = "Work token";
  std::string algorithm = "HMAC-SHA1-TRUNC-6DIGITS";
  bool withLogo = false;
  bool tamperDigest = false;
  // PBKDF2 iterations of the secret's key, and the PBEIterationCount text
  // (empty: the number of iterations).
  std::uint32_t iterations = 1000;
  std::string iterationText;
  // Elements to leave out, by name.
  std::vector<std::string> omit;
};

// The response text: token, PBE-AES128-CBC secret under the activation
// code, keyed digest of the counter.
std::string BuildResponse(const ResponseFields& fields);
std::u16string BuildResponseW(const ResponseFields& fields);

// The six-digit HOTP of `secret` at `movingFactor` (RFC 4226), computed
// here independently of the product.
std::string Hotp(const std::string& secret, std::uint64_t movingFactor);

// A log that keeps every formatted line ("LEVEL text") and event.
class CaptureLog : public log::CNQLog {
 public:
  log::UtilStatus LogV(int line, const char* file, const char16_t* module, const char16_t* level,
                       const char16_t* format, log::FormatArgs args) override;
  log::UtilStatus LogEventV(platform::WORD type, platform::DWORD eventId, const char16_t* format,
                            log::FormatArgs args) override;
  std::vector<std::string> Lines() const;
  std::vector<std::string> Events() const;
  bool Contains(const std::string& text) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

// A provider (handle provider) and a container "NQGLOBAL" (handle
// context), opened for each test with the English resource library, and
// released afterwards; the provider log is captured.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds a token; returns the credential handle (0 on failure, with the
  // status in `status`).
  std::uint32_t AddToken(const ResponseFields& fields, std::uint32_t flags, NQST_STATUS* status);
  std::uint32_t AddToken(const ResponseFields& fields, std::uint32_t flags);
  // A code through SPGenerateOTP; empty on failure.
  std::string Generate(std::uint32_t credential, NQST_STATUS* status);
  // The stored counter of a token, read from the store directly.
  std::uint32_t StoredCounter(const std::string& tokenId);
  // Lists with kind-0 filter; the caller frees with FreeList.
  NQST_CREDENTIAL_LIST List(NQST_STATUS* status);
  static void FreeList(NQST_CREDENTIAL_LIST* list);

  std::uint32_t provider = 0;
  std::uint32_t context = 0;
  CaptureLog capture;
  platform::MemoryEventSink events;

 private:
  platform::EventSink* previousSink_ = nullptr;
  unsigned char config_ = 0;
};

std::string Narrow(const char16_t* text);

}  // namespace xel::test
