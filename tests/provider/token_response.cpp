/*
 * Test helpers and a gtest fixture for the OTP provider. BuildResponse writes a provisioning XML
 * reply in which the secret is encrypted under a key derived from the activation code, and tests
 * can drop fields, tamper with the digest or set odd values. Hotp computes the codes a test
 * expects from the provider. CaptureLog records provider log lines and events under a mutex.
 * ProviderTest opens the provider and the NQGLOBAL container in SetUp, wraps the add, generate and
 * list calls for tests, and undoes its setup in TearDown.
 */
#include "token_response.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/format.h"
#include "otp/nq_time.h"
#include "platform/clock.h"
#include "platform/crypt.h"
#include "platform/text.h"
#include "provider/STProvDllMgr.h"
#include "provisioning/base64.h"
#include "store/CredentialStore.h"

#ifndef XEL_RESOURCE_DIR
#error "XEL_RESOURCE_DIR names the folder of the English resource library"
#endif

namespace xel::test {

namespace {

// Names in fields.omit must match exactly. Each match drops that element or attribute, so a test
// can check how the provider handles a missing field.
bool Omitted(const ResponseFields& fields, const std::string& name) {
  return std::find(fields.omit.begin(), fields.omit.end(), name) != fields.omit.end();
}

std::string Element(const ResponseFields& fields, const std::string& name,
                    const std::string& text) {
  // An omitted element becomes an empty string, so the concatenation in BuildResponse simply skips
  // it.
  if (Omitted(fields, name)) return "";
  return "<" + name + ">" + text + "</" + name + ">";
}

}  // namespace

// Salt and IV are random on every call, so two calls with the same fields give different Cipher
// text. The key comes from the activation code by PBKDF2-HMAC-SHA1, and the Digest is an HMAC-SHA1
// over the counter, keyed by the plain secret.
std::string BuildResponse(const ResponseFields& fields) {
  using provisioning::Base64Encode;
  std::uint8_t salt[8];
  std::uint8_t iv[16];
  EXPECT_TRUE(platform::RandomBytes(salt, sizeof salt));
  EXPECT_TRUE(platform::RandomBytes(iv, sizeof iv));
  const std::uint32_t iterations = fields.iterations;
  std::uint8_t key[32];
  EXPECT_TRUE(platform::Pbkdf2HmacSha1(fields.activationCode.data(), fields.activationCode.size(),
                                       salt, sizeof salt, iterations, key, sizeof key));
  std::string cipher;
  EXPECT_TRUE(
      platform::Aes128CbcEncrypt(key, iv, fields.secret.data(), fields.secret.size(), &cipher));
  // The counter is packed big-endian. For example, 258 becomes the bytes 00 00 01 02.
  const std::uint8_t counter[4] = {static_cast<std::uint8_t>(fields.counter >> 24),
                                   static_cast<std::uint8_t>(fields.counter >> 16),
                                   static_cast<std::uint8_t>(fields.counter >> 8),
                                   static_cast<std::uint8_t>(fields.counter)};
  std::uint8_t digest[20];
  EXPECT_TRUE(platform::Hmac(platform::HashAlg::Sha1, fields.secret.data(), fields.secret.size(),
                             counter, sizeof counter, digest));
  // Flipping one bit keeps the digest at 20 bytes and valid base64, so only the digest check can
  // fail.
  if (fields.tamperDigest) digest[0] ^= 1;
  // A serverTime of 0 means the current time, so a test cannot put a literal 0 in the timestamp.
  const std::int64_t serverTime = fields.serverTime != 0 ? fields.serverTime : platform::Time64();

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<GetSharedSecretResponse xmlns=\"http://service.example/xels\" Version=\"2.0\"";
  // RequestId is an attribute rather than an element, so it checks the omit list directly instead
  // of going through Element.
  if (!Omitted(fields, "RequestId")) xml += " RequestId=\"" + fields.requestId + "\"";
  xml += ">";
  xml += Element(fields, "ReasonCode", fields.reasonCode);
  xml += Element(fields, "UTCTimestamp", std::to_string(serverTime));
  xml += Element(fields, "EncryptionAlgorithm", "PBE-AES128-CBC");
  xml += Element(fields, "PBESalt", Base64Encode(std::string(reinterpret_cast<char*>(salt), 8)));
  xml += Element(fields, "IV", Base64Encode(std::string(reinterpret_cast<char*>(iv), 16)));
  // iterationText replaces only the text in the XML. The key is still derived with
  // fields.iterations, so a test can send a malformed or mismatched count.
  xml += Element(fields, "PBEIterationCount",
                 fields.iterationText.empty() ? std::to_string(iterations) : fields.iterationText);
  // The Secret, Usage and Data wrappers and the AI element are written every time. Only the leaf
  // fields can be omitted.
  xml += "<Secret type=\"HOTP\" Id=\"" + fields.tokenId + "\">";
  xml += Element(fields, "Issuer", fields.issuer);
  xml += "<Usage otp=\"TRUE\"><AI type=\"" + fields.algorithm + "\"/>";
  xml += Element(fields, "Counter", std::to_string(fields.counter));
  xml += Element(fields, "EventStep", "1");
  xml += Element(fields, "EventWeight", "0");
  xml += Element(fields, "TimeStep", std::to_string(fields.timeStep));
  xml += Element(fields, "Time", "0");
  xml += Element(fields, "TimeWeight", "0");
  xml += Element(fields, "Type", "XEL");
  xml += "</Usage>";
  xml += Element(fields, "FriendlyName", fields.friendlyName);
  xml += "<Data>" + Element(fields, "Cipher", Base64Encode(cipher));
  // Digest carries an attribute, so it is built by hand here but still follows the omit list.
  if (!Omitted(fields, "Digest")) {
    xml += "<Digest algorithm=\"HMAC-SHA1\">" +
           Base64Encode(std::string(reinterpret_cast<char*>(digest), 20)) + "</Digest>";
  }
  xml += "</Data>";
  xml += Element(fields, "Expiry", "2031-01-01T00:00:00Z");
  if (fields.withLogo) xml += "<IssuerLogo MimeType=\"image/png\">iVBORw0KGgo=</IssuerLogo>";
  xml += "</Secret></GetSharedSecretResponse>\n";
  return xml;
}

std::u16string BuildResponseW(const ResponseFields& fields) {
  return platform::Widen(BuildResponse(fields));
}

// Computes a standard HOTP code. The moving factor is written as eight big-endian bytes, and the
// low nibble of the last MAC byte picks an offset from 0 to 15. That keeps offset+3 within the
// 20-byte MAC.
std::string Hotp(const std::string& secret, std::uint64_t movingFactor) {
  std::uint8_t message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<std::uint8_t>(movingFactor & 0xFF);
    movingFactor >>= 8;
  }
  std::uint8_t mac[20];
  EXPECT_TRUE(platform::Hmac(platform::HashAlg::Sha1, secret.data(), secret.size(), message,
                             sizeof message, mac));
  const int offset = mac[19] & 0xF;
  const std::uint32_t binary =
      (mac[offset] & 0x7Fu) << 24 | mac[offset + 1] << 16 | mac[offset + 2] << 8 | mac[offset + 3];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", binary % 1000000u);
  return text;
}

log::UtilStatus CaptureLog::LogV(int, const char*, const char16_t*, const char16_t* level,
                                 const char16_t* format, log::FormatArgs args) {
  // Formatting happens before the lock is taken, so the lock is held only while appending the
  // "level message" line.
  std::string line = platform::Narrow(level) + " " + platform::Narrow(log::VFormatW(format, args));
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.push_back(std::move(line));
  return log::kUtilSuccess;
}

// Events go into a separate list. Contains searches only lines_, never events_.
log::UtilStatus CaptureLog::LogEventV(platform::WORD, platform::DWORD, const char16_t* format,
                                      log::FormatArgs args) {
  std::string text = platform::Narrow(log::VFormatW(format, args));
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back(std::move(text));
  return log::kUtilSuccess;
}

// Returns a copy taken under the lock, so the caller can iterate it while logging goes on.
std::vector<std::string> CaptureLog::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

std::vector<std::string> CaptureLog::Events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

bool CaptureLog::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void CaptureLog::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
  events_.clear();
}

// Turns a null pointer, such as an unset status.Desc, into an empty string.
std::string Narrow(const char16_t* text) { return text ? platform::Narrow(text) : std::string(); }

void ProviderTest::SetUp() {
  // The event sink and log capture are installed before SPInitProvider, so messages from
  // initialisation are recorded too. An ASSERT failure ends SetUp before the container is opened.
  previousSink_ = platform::SetEventSink(&events);
  provider::ProvDllMgr().SetLog(&capture);
  const std::u16string directory = platform::Widen(XEL_RESOURCE_DIR);
  // directory must stay alive while init points at its buffer. It does, because it lives until
  // SetUp returns.
  NQST_PROVIDER_INIT init{1, nullptr, u"NQSTProvider-OTP", directory.c_str(), &config_};
  NQST_STATUS status{};
  SPInitProvider(1, &init, &provider, &status);
  ASSERT_EQ(status.AppErr, 0) << Narrow(status.Desc);
  SPInitContainer(&provider, u"NQGLOBAL", 0, &context, &status);
  ASSERT_EQ(status.AppErr, 0) << Narrow(status.Desc);
}

void ProviderTest::TearDown() {
  NQST_STATUS status{};
  // Whatever a test left open goes with the provider.
  for (std::uint32_t handle = 1; handle <= 8; ++handle) SPReleaseProvider(1, &handle, &status);
  // Detaches the log and restores the previous sink, in the reverse order of SetUp.
  provider::ProvDllMgr().SetLog(nullptr);
  platform::SetEventSink(previousSink_);
}

std::uint32_t ProviderTest::AddToken(const ResponseFields& fields, std::uint32_t flags,
                                     NQST_STATUS* status) {
  const std::u16string xml = BuildResponseW(fields);
  const std::u16string code = platform::Widen(fields.activationCode);
  std::uint32_t credential = 0;
  SPAddToken(&context, flags, code.c_str(), xml.c_str(), &credential, status);
  // A failed add returns 0 instead of whatever SPAddToken left in credential.
  return status->AppErr == 0 ? credential : 0;
}

std::uint32_t ProviderTest::AddToken(const ResponseFields& fields, std::uint32_t flags) {
  NQST_STATUS status{};
  const std::uint32_t credential = AddToken(fields, flags, &status);
  // On failure, the captured log lines are added to the gtest message, but the test keeps running
  // with a credential of 0.
  if (status.AppErr != 0) {
    std::string lines;
    for (const std::string& line : capture.Lines()) lines += line + "\n";
    ADD_FAILURE() << status.AppErr << " " << Narrow(status.Desc) << "\n" << lines;
  }
  return credential;
}

std::string ProviderTest::Generate(std::uint32_t credential, NQST_STATUS* status) {
  char16_t* otp = nullptr;
  SPGenerateOTP(&credential, &otp, status);
  std::string code = Narrow(otp);
  // The provider allocates the OTP string and this side releases it with free. Narrow copes with
  // the null left when generation fails.
  std::free(otp);
  return code;
}

// Reads the credential store directly, bypassing the provider. It returns 0xFFFFFFFF when no token
// matches or the token has no event usage.
std::uint32_t ProviderTest::StoredCounter(const std::string& tokenId) {
  store::CCCredentialStore store;
  store::CNQStoreError error;
  store::CNQStoreInitData init{nullptr, nullptr};
  EXPECT_TRUE(store.Initialize(&init, &error));
  store::CNQCredentialFilter filter;
  filter.FilterKind = store::kFilterCredentialId;
  filter.TokenId = platform::Widen(tokenId);
  std::vector<store::CNQTokenInfoEx> list;
  EXPECT_TRUE(store.GetCredentials(1, &filter, &list, &error));
  EXPECT_EQ(list.size(), 1u);
  if (list.empty() || list[0].EventUsage() == nullptr) return 0xFFFFFFFFu;
  return list[0].EventUsage()->Counter;
}

// The returned list owns heap memory that the caller must release with FreeList.
NQST_CREDENTIAL_LIST ProviderTest::List(NQST_STATUS* status) {
  NQST_CREDENTIAL_LIST list{};
  NQST_CREDENTIAL_FILTER filter{1, 0, 0, 0, nullptr, nullptr};
  SPGetTokenList(&context, &filter, &list, status);
  return list;
}

void ProviderTest::FreeList(NQST_CREDENTIAL_LIST* list) {
  for (std::uint32_t i = 0; i < list->Count; ++i) {
    std::free(list->Items[i]->TokenId);
    std::free(list->Items[i]->Issuer);
    std::free(list->Items[i]);
  }
  std::free(list->Items);
  *list = NQST_CREDENTIAL_LIST{};
}

}  // namespace xel::test
