// A stand-in for the hardware OTP component's host-agent library, for tests:
// it exports the functions the system calls. It runs the provisioning
// exchange of simulated_component_protocol.h with a DSKPP service (the
// tests' own, or xel-provisioning-service with --dskpp-test-key), checking
// the service's proofs and MAC and wrapping the token key it derives, and
// computes the RFC 4226 code of a secret it wrapped; any other secret gets a
// six-digit code from the secret and the 4-byte time with FNV-1a. Counters
// and the call list tell a test what was called; FakeIha_SetAppletStatus
// chooses what IHA_GetOTPSStatus answers and FakeIha_Fail makes one call
// fail.
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "simulated_component_protocol.h"

namespace {

using namespace xel::simulated;

int g_inits = 0;
int g_deinits = 0;
int g_installs = 0;
int g_codes = 0;
std::uint32_t g_appletStatus = 0;
char16_t g_appletFile[512] = {};

// Statuses of the simulated component.
constexpr std::uint32_t kBadArgument = 2;
constexpr std::uint32_t kWrongOrder = 3;
constexpr std::uint32_t kIncomplete = 5;
constexpr std::uint32_t kMoreData = 11;
constexpr std::uint32_t kRejected = 20;

// The one provisioning session and how far it got.
enum Stage {
  kNone,
  kStarted,
  kHelloGiven,
  kCertificateTaken,
  kServerChecked,
  kNonceGiven,
  kMessageGiven,
  kRecordsTaken,
  kComplete
};
struct Session {
  std::uint32_t id = 0;
  Stage stage = kNone;
  std::string c1, rc, s1, en, certificate, rs, timeRecord, mac, digest;
} g_session;
std::uint32_t g_nextSession = 0x51;
int g_openSessions = 0;

std::string g_calls;
std::string g_failName;
int g_failSkip = 0;
std::uint32_t g_failStatus = 0;
std::uint32_t g_claimedSize = 0;

std::string Random(std::size_t size) {
  std::string bytes(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
  return bytes;
}

// Notes the call; a status other than 0 when the test asked this call to
// fail.
std::uint32_t Enter(const char* name) {
  if (!g_calls.empty()) g_calls += ',';
  g_calls += name;
  if (g_failName == name) {
    if (g_failSkip-- == 0) {
      g_failName.clear();
      return g_failStatus;
    }
  }
  return 0;
}

bool Current(std::uint32_t session) { return g_session.stage != kNone && session == g_session.id; }

// Hands out `data` by the two-call pattern: 11 with the size needed when
// the buffer is missing or short.
std::uint32_t GiveOut(const std::string& data, std::uint32_t* size, std::uint8_t* buffer) {
  if (size == nullptr) return kBadArgument;
  if (g_claimedSize != 0) {
    *size = g_claimedSize;
    g_claimedSize = 0;
    return kMoreData;
  }
  if (buffer == nullptr || *size < data.size()) {
    *size = static_cast<std::uint32_t>(data.size());
    return kMoreData;
  }
  std::memcpy(buffer, data.data(), data.size());
  *size = static_cast<std::uint32_t>(data.size());
  return 0;
}

// Reads tag, two-byte length and value records; false when they do not
// fill `data` exactly.
bool Records(const std::uint8_t* data, std::size_t size,
             void (*take)(std::uint8_t tag, const std::string& value)) {
  std::size_t at = 0;
  while (at < size) {
    if (size - at < 3) return false;
    const std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
    if (size - at - 3 < length) return false;
    take(data[at], std::string(reinterpret_cast<const char*>(data) + at + 3, length));
    at += 3 + length;
  }
  return true;
}

std::uint32_t Be32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<unsigned char>(bytes[at + 3]);
}

// The token key of a secret this component wrapped, with its time step and
// start; false for any other secret.
bool Unwrap(const std::uint8_t* secret, std::size_t size, std::string* key, std::uint32_t* step,
            std::uint32_t* start) {
  const std::string wrapped(reinterpret_cast<const char*>(secret), size);
  if (size != kWrappedSize || wrapped.compare(0, 3, kWrapMagic) != 0) return false;
  const std::size_t body = kWrappedSize - kTagSize;
  if (SharedMac("tag" + wrapped.substr(0, body)).substr(0, kTagSize) != wrapped.substr(body)) {
    return false;
  }
  *step = static_cast<unsigned char>(wrapped[3]);
  *start = Be32(wrapped, 4);
  const std::string iv = wrapped.substr(8, kIvSize);
  *key = Xor(wrapped.substr(8 + kIvSize, kTokenKeySize), SharedMac("wrap" + iv));
  return *step != 0;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::uint32_t IHA_Init() {
  if (const std::uint32_t failed = Enter("IHA_Init")) return failed;
  ++g_inits;
  return 0;
}

EXPORT std::uint32_t IHA_DeInit() {
  Enter("IHA_DeInit");
  ++g_deinits;
  return 0;
}

EXPORT std::uint32_t IHA_GetOTPSStatus(const char*, std::uint32_t, std::uint16_t length,
                                       std::uint8_t* status) {
  if (const std::uint32_t failed = Enter("IHA_GetOTPSStatus")) return failed;
  if (status != nullptr && length > 0) status[0] = 1;
  return g_appletStatus;
}

EXPORT std::uint32_t IHA_InstallOTPS(const char* applet, const char16_t* appletFile) {
  if (const std::uint32_t failed = Enter("IHA_InstallOTPS")) return failed;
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
  std::string key;
  std::uint32_t step = 0;
  std::uint32_t start = 0;
  if (Unwrap(secret, secretLength, &key, &step, &start)) {
    const std::uint32_t time = static_cast<std::uint32_t>(input[0]) << 24 |
                               static_cast<std::uint32_t>(input[1]) << 16 |
                               static_cast<std::uint32_t>(input[2]) << 8 | input[3];
    if (time < start) return kRejected;
    std::snprintf(text, sizeof text, "%s", Hotp(key, (time - start) / step).c_str());
  } else if (secretLength == kWrappedSize && std::memcmp(secret, kWrapMagic, 3) == 0) {
    return kRejected;  // wrapped here, then altered
  } else {
    std::snprintf(text, sizeof text, "%06u",
                  FakeIha_Code(secret, secretLength, input, inputLength));
  }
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

// ---- provisioning -------------------------------------------------------------

EXPORT std::uint32_t IHA_StartProvisioning(const char* applet, std::uint32_t* session) {
  if (const std::uint32_t failed = Enter("IHA_StartProvisioning")) return failed;
  if (applet == nullptr || session == nullptr) return kBadArgument;
  if (g_session.stage == kNone) ++g_openSessions;
  g_session = Session{};
  g_session.id = g_nextSession++;
  g_session.stage = kStarted;
  g_session.c1 = Random(kChallengeSize);
  g_session.rc = Random(kNonceSize);
  *session = g_session.id;
  return 0;
}

EXPORT std::uint32_t IHA_GetSVPMessage(const char* applet, std::uint32_t session,
                                       std::uint32_t* size, std::uint8_t* buffer) {
  if (const std::uint32_t failed = Enter("IHA_GetSVPMessage")) return failed;
  if (applet == nullptr || !Current(session)) return kWrongOrder;
  if (g_session.stage == kStarted) {
    const std::uint32_t rc = GiveOut(kHelloMagic + g_session.c1, size, buffer);
    if (rc == 0) g_session.stage = kHelloGiven;
    return rc;
  }
  if (g_session.stage == kNonceGiven) {
    const std::string message = kSvp2Magic + Svp2Proof(g_session.c1, g_session.s1, g_session.en);
    const std::uint32_t rc = GiveOut(message, size, buffer);
    if (rc == 0) g_session.stage = kMessageGiven;
    return rc;
  }
  return kWrongOrder;
}

EXPORT std::uint32_t IHA_SendData(const char* applet, std::uint32_t session, std::uint32_t type,
                                  std::uint16_t size, const std::uint8_t* data) {
  if (const std::uint32_t failed = Enter("IHA_SendData")) return failed;
  if (applet == nullptr || !Current(session) || data == nullptr) return kBadArgument;
  if (type == 1 && g_session.stage == kHelloGiven) {
    const bool ok = Records(data, size, [](std::uint8_t tag, const std::string& value) {
      if (tag == 1) g_session.certificate = value;
    });
    if (!ok || g_session.certificate.empty()) return kBadArgument;
    g_session.stage = kCertificateTaken;
    return 0;
  }
  if (type == 3 && g_session.stage == kMessageGiven) {
    const bool ok = Records(data, size, [](std::uint8_t tag, const std::string& value) {
      if (tag == 3) g_session.rs = value;
      if (tag == 4) g_session.timeRecord = value;
      if (tag == 5) g_session.mac = value;
      if (tag == 6) g_session.digest = value;
    });
    if (!ok || g_session.rs.empty() || g_session.timeRecord.size() != 13 || g_session.mac.empty() ||
        g_session.digest.size() != 32) {
      return kBadArgument;
    }
    g_session.stage = kRecordsTaken;
    return 0;
  }
  return kWrongOrder;
}

EXPORT std::uint32_t IHA_ProcessSVPMessage(const char* applet, std::uint32_t session,
                                           std::uint16_t size, const std::uint8_t* data) {
  if (const std::uint32_t failed = Enter("IHA_ProcessSVPMessage")) return failed;
  if (applet == nullptr || !Current(session) || data == nullptr) return kBadArgument;
  const std::string message(reinterpret_cast<const char*>(data), size);
  if (g_session.stage == kCertificateTaken) {
    // The server's first message proves that it holds the shared key.
    const std::size_t magic = sizeof kSvp1Magic - 1;
    if (message.size() != magic + kChallengeSize + 16 ||
        message.compare(0, magic, kSvp1Magic) != 0) {
      return kRejected;
    }
    const std::string s1 = message.substr(magic, kChallengeSize);
    if (message.substr(magic + kChallengeSize) != Svp1Proof(g_session.c1, s1)) return kRejected;
    g_session.s1 = s1;
    g_session.stage = kServerChecked;
    return 0;
  }
  if (g_session.stage == kRecordsTaken) {
    // The final message and the MAC over the exchange: both must come from
    // the server that took part in it.
    const std::string tokenKey = TokenKey(g_session.rc, g_session.rs);
    if (ServerMac(tokenKey, g_session.rs, g_session.timeRecord, g_session.digest) !=
            g_session.mac ||
        message != kFinalMagic + FinalProof(g_session.s1, g_session.mac) ||
        g_session.timeRecord[4] == 0) {
      return kRejected;
    }
    g_session.stage = kComplete;
    return 0;
  }
  return kWrongOrder;
}

EXPORT std::uint32_t IHA_ReceiveData(const char* applet, std::uint32_t session, std::uint32_t type,
                                     std::uint32_t* size, std::uint8_t* buffer) {
  if (const std::uint32_t failed = Enter("IHA_ReceiveData")) return failed;
  if (applet == nullptr || !Current(session) || type != 2) return kBadArgument;
  if (g_session.stage != kServerChecked) return kWrongOrder;
  g_session.en = Xor(g_session.rc, NonceMask(g_session.s1));
  const std::string record = std::string{2, 0, static_cast<char>(kNonceSize)} + g_session.en;
  const std::uint32_t rc = GiveOut(record, size, buffer);
  if (rc == 0) g_session.stage = kNonceGiven;
  return rc;
}

EXPORT std::uint32_t IHA_EndProvisioning(const char* applet, std::uint32_t session,
                                         std::uint32_t* size, std::uint8_t* buffer) {
  if (const std::uint32_t failed = Enter("IHA_EndProvisioning")) {
    if (g_session.stage != kNone && session == g_session.id) --g_openSessions;
    g_session = Session{};
    return failed;
  }
  if (applet == nullptr || size == nullptr || !Current(session)) return kWrongOrder;
  const bool complete = g_session.stage == kComplete;
  std::string wrapped;
  if (complete) {
    const std::string iv = Random(kIvSize);
    wrapped = std::string(kWrapMagic) + g_session.timeRecord[4] +
              g_session.timeRecord.substr(5, 4) + iv +
              Xor(TokenKey(g_session.rc, g_session.rs), SharedMac("wrap" + iv));
    wrapped += SharedMac("tag" + wrapped).substr(0, kTagSize);
  }
  --g_openSessions;
  g_session = Session{};
  if (!complete) {
    *size = 0;
    return kIncomplete;
  }
  if (buffer == nullptr || *size < wrapped.size()) return kBadArgument;
  std::memcpy(buffer, wrapped.data(), wrapped.size());
  *size = static_cast<std::uint32_t>(wrapped.size());
  return 0;
}

// ---- test controls --------------------------------------------------------------

// The next call of `name` after `skip` others returns `status`.
EXPORT void FakeIha_Fail(const char* name, int skip, std::uint32_t status) {
  g_failName = name != nullptr ? name : "";
  g_failSkip = skip;
  g_failStatus = status;
}
// The next sizing answer claims `size` bytes.
EXPORT void FakeIha_ClaimSize(std::uint32_t size) { g_claimedSize = size; }
// The functions called since the last reset, comma-separated.
EXPORT const char* FakeIha_Calls() { return g_calls.c_str(); }
EXPORT void FakeIha_Reset() {
  g_calls.clear();
  g_failName.clear();
  g_claimedSize = 0;
  g_appletStatus = 0;
}
// Provisioning sessions started and not ended.
EXPORT int FakeIha_OpenSessions() { return g_openSessions; }
