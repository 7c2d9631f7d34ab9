// The shared-secret response reader: refusals, missing items by token kind,
// decryption under the activation code, the digest check, and Base64.
#include <gtest/gtest.h>

#include "../provider/token_response.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/base64.h"

namespace xel::test {
namespace {

using provisioning::CServerRequestResponse;

// Gathers what a ParseResponse call returns, so each case can check the result, the error and the
// token together.
struct Parsed {
  bool ok = false;
  store::CNQStoreError error;
  store::CNQTokenInfoEx token;
};

// Widens the XML to UTF-16 for the reader. The MissingItems cases show that flag 0x20 marks an
// event token and 0x40 a time token.
Parsed Parse(const std::string& xml, std::uint32_t flags, const std::string& password,
             bool checkNonce = false, const std::u16string& nonce = {}, CaptureLog* log = nullptr) {
  Parsed result;
  CServerRequestResponse reader(log);
  const std::u16string text = platform::Widen(xml);
  result.ok = reader.ParseResponse(text.c_str(), flags, &result.token, password, false, checkNonce,
                                   nonce, &result.error);
  return result;
}

TEST(SharedSecretResponse, ReadsTheTokenAndDecryptsItsSecret) {
  // The fixed local time 1700000100 less the server time 1700000000 gives the expected TimeWeight
  // of 100.
  platform::FixedClock clock(1700000100);
  platform::ScopedClock scoped(&clock);
  ResponseFields fields;
  fields.counter = 7;
  fields.serverTime = 1700000000;
  fields.withLogo = true;
  // The check passes with u"nonce-1", so that is the nonce BuildResponse writes by default.
  Parsed parsed = Parse(BuildResponse(fields), 0x20, fields.activationCode, true, u"nonce-1");
  ASSERT_TRUE(parsed.ok) << parsed.error.AppErr;
  EXPECT_EQ(parsed.error.AppErr, 40000);
  const store::CNQTokenInfoEx& token = parsed.token;
  EXPECT_EQ(token.TokenId, u"TOKEN-1");
  EXPECT_EQ(token.Issuer, u"Korvane");
  EXPECT_EQ(token.FriendlyName, u"Work token");
  EXPECT_EQ(token.CredentialType, 1);
  EXPECT_EQ(*token.Expiry, u"2031-01-01T00:00:00Z");
  EXPECT_EQ(*token.LogoMimeType, u"image/png");
  ASSERT_NE(token.EventUsage(), nullptr);
  EXPECT_EQ(token.EventUsage()->Counter, 7u);
  EXPECT_EQ(token.EventUsage()->TimeWeight, 100);  // local time less the server's
  EXPECT_EQ(token.EventUsage()->Algorithm, u"HMAC-SHA1-TRUNC-6DIGITS");
  EXPECT_EQ(token.EventUsage()->Type, 2);
  EXPECT_EQ(token.CredentialData->Secret, u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=");
  EXPECT_EQ(token.CredentialData->DigestAlgorithm, u"HMAC-SHA1");

  // The digest is checked in a separate call after parsing, on the token the parse produced.
  CServerRequestResponse reader(nullptr);
  EXPECT_TRUE(reader.CheckCipherDigest(token, &parsed.error));
}

TEST(SharedSecretResponse, RefusalsAndBrokenInput) {
  CaptureLog log;
  ResponseFields refused;
  refused.reasonCode = "00A1";
  // The reason code is read as hex: "00A1" gives SysErr 0xA1, with AppErr 40046.
  Parsed parsed = Parse(BuildResponse(refused), 0x20, refused.activationCode, false, {}, &log);
  EXPECT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.error.AppErr, 40046);
  EXPECT_EQ(parsed.error.SysErr, 0xA1);
  EXPECT_TRUE(log.Contains(
      "CServerRequestResponse::ParseResponse: Invalid Response. Reason Code :0x00A1."));

  ResponseFields fields;
  // A nonce that does not match gives the same AppErr, 40046, as a refusal.
  parsed = Parse(BuildResponse(fields), 0x20, fields.activationCode, true, u"other-nonce", &log);
  EXPECT_EQ(parsed.error.AppErr, 40046);
  EXPECT_TRUE(log.Contains("Nonce value from response incorrect."));

  EXPECT_EQ(Parse("", 0x20, "x").error.AppErr, 40001);
  EXPECT_EQ(Parse("<unclosed>", 0x20, "x").error.AppErr, 40001);

  // Wrong password: the padding or, failing that, the digest gives it away.
  parsed = Parse(BuildResponse(fields), 0x20, "wrong-code");
  if (parsed.ok) {
    CServerRequestResponse reader(nullptr);
    EXPECT_FALSE(reader.CheckCipherDigest(parsed.token, &parsed.error));
    EXPECT_EQ(parsed.error.AppErr, 40032);
  } else {
    EXPECT_EQ(parsed.error.AppErr, 40049);
  }

  ResponseFields tampered;
  tampered.tamperDigest = true;
  // A tampered digest still parses; only CheckCipherDigest rejects it.
  parsed = Parse(BuildResponse(tampered), 0x20, tampered.activationCode, false, {}, &log);
  ASSERT_TRUE(parsed.ok);
  CServerRequestResponse reader(&log);
  EXPECT_FALSE(reader.CheckCipherDigest(parsed.token, &parsed.error));
  EXPECT_EQ(parsed.error.AppErr, 40032);
  EXPECT_TRUE(log.Contains("Invalid Digest received from the shared secret."));
}

TEST(SharedSecretResponse, ARefusalStaysARefusalWhateverItsCodeReadsAs) {
  // Codes that read as 0, or as one of the reader's own codes, are still
  // refusals, with their text; only a wrong nonce is none.
  struct Case {
    const char* reason;
    std::int32_t sys;
  } cases[] = {{"ZZZZ", 0},  {"0", 0},         {" 0000", 0},
               {"0000 ", 0}, {"9C6E", 0x9C6E}, {"0102", 0x102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    CaptureLog log;
    ResponseFields fields;
    fields.reasonCode = c.reason;
    CServerRequestResponse reader(&log);
    store::CNQStoreError error;
    store::CNQTokenInfoEx token;
    const std::u16string text = platform::Widen(BuildResponse(fields));
    EXPECT_FALSE(reader.ParseResponse(text.c_str(), 0x20, &token, fields.activationCode, false,
                                      true, u"nonce-1", &error));
    EXPECT_EQ(error.AppErr, 40046);
    EXPECT_EQ(error.SysErr, c.sys);
    EXPECT_TRUE(reader.Refused());
    EXPECT_EQ(reader.ReasonCode(), c.reason);
    EXPECT_TRUE(log.Contains(std::string("Invalid Response. Reason Code :0x") + c.reason + "."));
  }
  ResponseFields fields;
  CServerRequestResponse reader(nullptr);
  store::CNQStoreError error;
  store::CNQTokenInfoEx token;
  const std::u16string text = platform::Widen(BuildResponse(fields));
  // A nonce that does not match gives 40046 but is not a refusal: Refused() is false and
  // ReasonCode() is empty.
  EXPECT_FALSE(reader.ParseResponse(text.c_str(), 0x20, &token, fields.activationCode, false, true,
                                    u"another nonce", &error));
  EXPECT_EQ(error.AppErr, 40046);
  EXPECT_FALSE(reader.Refused());
  EXPECT_EQ(reader.ReasonCode(), "");
}

TEST(SharedSecretResponse, IterationCountsUpToTheBoundAreUsedAndNoneIsTakenForAWrongCode) {
  ResponseFields current;
  current.iterations = 1300000;  // today's guidance for PBKDF2-HMAC-SHA1
  Parsed parsed = Parse(BuildResponse(current), 0x20, current.activationCode);
  ASSERT_TRUE(parsed.ok) << parsed.error.AppErr;
  EXPECT_EQ(parsed.token.CredentialData->Secret, u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=");
  ResponseFields spaced;
  spaced.iterationText = "\n  1000\n";
  EXPECT_TRUE(Parse(BuildResponse(spaced), 0x20, spaced.activationCode).ok);

  // Beyond the bound the key is not derived at all: its own code, whatever
  // the password.
  struct Case {
    const char* text;
    std::int32_t app;
  } cases[] = {
      {"100000001", 40066}, {"4294967296", 40066}, {"99999999999999999999999999999999", 40066},
      {"0", 40047},         {" ", 40047},          {"-1000", 40047},
      {"1e6", 40047},       {"1,300,000", 40047},
  };
  for (const Case& c : cases) {
    ResponseFields fields;
    fields.iterationText = c.text;
    CaptureLog log;
    parsed = Parse(BuildResponse(fields), 0x20, fields.activationCode, false, {}, &log);
    EXPECT_FALSE(parsed.ok) << c.text;
    EXPECT_EQ(parsed.error.AppErr, c.app) << c.text;
    // This log check shows that no decryption was attempted for these counts.
    EXPECT_FALSE(log.Contains("Decryption of shared secret failed")) << c.text;
  }
  EXPECT_EQ(provisioning::kMaxPbeIterations, 100000000u);
}

TEST(SharedSecretResponse, AnUndeclaredPrefixHidesNoElementOrAttribute) {
  // Every element and the RequestId attribute written with an "xels:"
  // prefix that the response never declares.
  platform::FixedClock clock(1700000100);
  platform::ScopedClock scoped(&clock);
  ResponseFields fields;
  fields.serverTime = 1700000000;
  std::string xml = BuildResponse(fields);
  std::string prefixed;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    prefixed += xml[i];
    // Adds the prefix after every '<' that is not followed by '?'. For example, "</Secret>"
    // becomes "</xels:Secret>", while "<?xml" is left alone.
    if (xml[i] == '<' && i + 1 < xml.size() && xml[i + 1] != '?') {
      if (xml[i + 1] == '/') prefixed += xml[++i];
      prefixed += "xels:";
    }
  }
  const std::size_t at = prefixed.find(" RequestId=");
  ASSERT_NE(at, std::string::npos);
  // at + 1 puts the prefix after the space, so " RequestId=" becomes " xels:RequestId=".
  prefixed.insert(at + 1, "xels:");
  ASSERT_NE(prefixed.find("<xels:Secret"), std::string::npos);
  ASSERT_EQ(prefixed.find("xmlns:xels"), std::string::npos);
  // The expected values show the reader finds items by their local name, whatever the undeclared
  // prefix.
  const Parsed parsed = Parse(prefixed, 0x20, fields.activationCode, true, u"nonce-1");
  ASSERT_TRUE(parsed.ok) << parsed.error.AppErr;
  EXPECT_EQ(parsed.token.TokenId, u"TOKEN-1");
  EXPECT_EQ(parsed.token.Issuer, u"Korvane");
  EXPECT_EQ(parsed.token.EventUsage()->TimeWeight, 100);
  EXPECT_EQ(parsed.token.CredentialData->Secret, u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=");
}

TEST(SharedSecretResponse, MissingItemsDependOnTheTokenKind) {
  struct Case {
    const char* omitted;
    std::uint32_t flags;
    std::int32_t app;
  } cases[] = {
      {"ReasonCode", 0x20, 40048},
      {"RequestId", 0x20, 40048},
      {"UTCTimestamp", 0x20, 40048},
      {"PBESalt", 0x20, 40048},
      {"IV", 0x20, 40048},
      {"PBEIterationCount", 0x20, 40048},
      {"EncryptionAlgorithm", 0x20, 40048},
      {"Issuer", 0x20, 40048},
      {"Cipher", 0x20, 40048},
      {"Digest", 0x20, 40048},
      {"Expiry", 0x40, 40048},
      {"Type", 0x40, 40048},
      // Optional for event tokens, required for time tokens.
      {"TimeStep", 0x20, 40000},
      {"TimeStep", 0x40, 40048},
      {"Time", 0x20, 40000},
      // Optional for time tokens, required for event tokens.
      {"Counter", 0x40, 40000},
      {"Counter", 0x20, 40048},
      {"FriendlyName", 0x40, 40000},
      {"EventWeight", 0x20, 40000},
      // With neither flag every item is required, the logo too.
      {"FriendlyName", 0, 40048},
  };
  for (const Case& c : cases) {
    ResponseFields fields;
    // The logo is left out only in the FriendlyName case with flag 0, so that case fails because
    // FriendlyName is missing, not because the logo is.
    fields.withLogo = std::string(c.omitted) != "FriendlyName" || c.flags != 0;
    fields.omit = {c.omitted};
    const Parsed parsed = Parse(BuildResponse(fields), c.flags, fields.activationCode);
    EXPECT_EQ(parsed.error.AppErr, c.app) << c.omitted << " flags " << c.flags;
  }
  ResponseFields noLogo;
  // A default ResponseFields has no logo. That fails with flag 0 but passes with 0x40.
  EXPECT_EQ(Parse(BuildResponse(noLogo), 0, noLogo.activationCode).error.AppErr, 40048);
  EXPECT_EQ(Parse(BuildResponse(noLogo), 0x40, noLogo.activationCode).error.AppErr, 40000);
}

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"Zm9vYmE=", true, "fooba"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9vZg==YmFy", true, "foof"},  // the padded group ends the data
      {"Zm9v=YmFy", false, ""},
      {"Zm9vY", false, ""},
      {"Zm 9v", false, ""},
      {"Zm9v\n", false, ""},
      {"Zm-v", false, ""},
      {"=", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(provisioning::Base64Decode(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
  // Round trips of 0 to 6 bytes cover all three remainder cases: 0, 1 and 2 leftover bytes.
  for (const char* bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string out;
    ASSERT_TRUE(provisioning::Base64Decode(provisioning::Base64Encode(bytes), &out));
    EXPECT_EQ(out, bytes);
  }
}

}  // namespace
}  // namespace xel::test
