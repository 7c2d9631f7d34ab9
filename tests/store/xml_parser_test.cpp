/*
 * Exercises the XML token store parser from end to end. A parser is initialized from text, and
 * tokens are added, updated, set, deleted and listed through filters. Serialize turns the document
 * back into text, which tests compare with exact layouts or search for fragments. Each call
 * reports its outcome in a CNQStoreError: AppErr holds the store code, and for a failed add SysErr
 * holds the inner cause. ParserTest shares one parser and one error across a test's steps, so
 * later checks see the document left by earlier ones.
 */
#include "store/XMLParser.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "store/Token.h"
#include "store_fixtures.h"

namespace xel::store {
namespace {

using testing::MakeToken;

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(parser.Initialize(u"", nullptr, &error)); }

  // Narrows the whole serialized document so tests can compare it with literal XML; a failing
  // Serialize is counted as a test failure, but whatever text holds is still returned.
  std::string Xml() {
    std::u16string text;
    EXPECT_TRUE(parser.Serialize(&text, &error));
    return platform::Narrow(text);
  }
  // The boolean result is dropped, so callers read error.AppErr to tell a failure or no match from
  // a real empty list; the filter is taken by value so calls can pass temporaries.
  std::vector<CNQTokenInfoEx> List(std::int32_t kind, CNQCredentialFilter filter = {}) {
    std::vector<CNQTokenInfoEx> list;
    parser.GetCredentialList(kind, &filter, &list, &error);
    return list;
  }

  // Both live for one test; error keeps only the codes of the latest call, which the assertions
  // after it read.
  CXmlParser parser;
  CNQStoreError error;
};

// Empty or malformed XML text still initializes and gives the same empty store; only a null
// pointer is refused.
TEST_F(ParserTest, EmptyOrNonXmlTextGivesAnEmptyStore) {
  for (const char16_t* text : {u"", u"not xml at all", u"<unclosed"}) {
    CXmlParser p;
    CNQStoreError e;
    ASSERT_TRUE(p.Initialize(text, nullptr, &e));
    std::u16string out;
    ASSERT_TRUE(p.Serialize(&out, &e));
    EXPECT_EQ(platform::Narrow(out), "<?xml version=\"1.0\"?>\n<SecretContainer/>\n");
  }
  // This parser's Initialize is refused, so it stays uninitialized and Serialize fails with
  // kStoreParserNotInitialized instead of giving an empty document.
  CXmlParser p;
  EXPECT_FALSE(p.Initialize(nullptr, nullptr, &error));
  EXPECT_EQ(error.AppErr, kStoreNullArgument);
  std::u16string out;
  EXPECT_FALSE(p.Serialize(&out, &error));
  EXPECT_EQ(error.AppErr, kStoreParserNotInitialized);
}

// Pins the exact layout: one Device per container with the container as Manufacturer, the token as
// SoftTokenSecret with type and Id attributes, and a fixed child order. OtpType 1 is written as
// EVENT, usage kUsageXel as XEL and LockTime as OTPDelay.
TEST_F(ParserTest, TokenIsWrittenInTheDocumentLayout) {
  CNQTokenInfoEx token = MakeToken(u"XEL", u"T1");
  token.Logo = u"data";
  token.LogoMimeType = u"image/png";
  // Store kind 1 is the kind these tests act on; ContainersAndDuplicates shows that kind 2 leaves
  // the document untouched.
  ASSERT_TRUE(parser.AddCredential(1, &token, &error)) << error.AppErr;
  EXPECT_EQ(Xml(),
            "<?xml version=\"1.0\"?>\n"
            "<SecretContainer>\n"
            "  <Device>\n"
            "    <ID>\n"
            "      <Manufacturer>XEL</Manufacturer>\n"
            "    </ID>\n"
            "    <SoftTokenSecret type=\"HOTP\" Id=\"T1\">\n"
            "      <Issuer>Example Bank</Issuer>\n"
            "      <Usage otp=\"TRUE\">\n"
            "        <AI type=\"HMAC-SHA1-TRUNC-6DIGITS\"/>\n"
            "        <Counter>7</Counter>\n"
            "        <OtpType>EVENT</OtpType>\n"
            "        <EventStep>1</EventStep>\n"
            "        <EventWeight>2</EventWeight>\n"
            "        <TimeStep>30</TimeStep>\n"
            "        <Time>1000</Time>\n"
            "        <TimeWeight>-5</TimeWeight>\n"
            "        <Type>XEL</Type>\n"
            "        <OTPDelay>30</OTPDelay>\n"
            "        <LastOTPGenTime>1234567</LastOTPGenTime>\n"
            "      </Usage>\n"
            "      <FriendlyName>My token</FriendlyName>\n"
            "      <Data>\n"
            "        <Cipher>MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=</Cipher>\n"
            "      </Data>\n"
            "      <AccessRules userPIN=\"FALSE\"/>\n"
            "      <Expiry>2030-01-01</Expiry>\n"
            "      <IssuerLogo MimeType=\"image/png\">data</IssuerLogo>\n"
            "    </SoftTokenSecret>\n"
            "  </Device>\n"
            "</SecretContainer>\n");
}

// Characters that need escaping in an attribute and in text, an already escaped-looking "&amp;", a
// non-ASCII letter, an empty expiry and a large counter must all survive Serialize followed by
// Initialize on a second parser.
TEST_F(ParserTest, RoundTripThroughTextKeepsEveryField) {
  CNQTokenInfoEx token = MakeToken(u"XEL", u"T&1 <x>");
  token.FriendlyName = u"AT&T &amp; \u00e9";
  token.Expiry = u"";
  auto* usage = token.EventUsage();
  usage->Counter = 4000000000u;  // beyond the signed range
  usage->OtpType = 2;
  ASSERT_TRUE(parser.AddCredential(1, &token, &error));
  std::u16string text;
  ASSERT_TRUE(parser.Serialize(&text, &error));

  CXmlParser again;
  ASSERT_TRUE(again.Initialize(text.c_str(), nullptr, &error));
  std::vector<CNQTokenInfoEx> list;
  CNQCredentialFilter all;
  ASSERT_TRUE(again.GetCredentialList(kFilterAll, &all, &list, &error)) << error.AppErr;
  ASSERT_EQ(list.size(), 1u);
  const CNQTokenInfoEx& back = list[0];
  EXPECT_EQ(back.Container, u"XEL");
  EXPECT_EQ(back.TokenId, u"T&1 <x>");
  EXPECT_EQ(back.FriendlyName, u"AT&T &amp; \u00e9");
  // An empty Expiry comes back present but empty, while the unset logo fields stay absent, so the
  // reader tells an empty element from a missing one.
  EXPECT_EQ(back.Expiry, std::optional<std::u16string>(u""));
  EXPECT_FALSE(back.Logo.has_value());
  EXPECT_FALSE(back.LogoMimeType.has_value());
  ASSERT_NE(back.EventUsage(), nullptr);
  EXPECT_EQ(back.EventUsage()->Counter, 4000000000u);
  EXPECT_EQ(back.EventUsage()->TimeWeight, -5);
  EXPECT_EQ(back.EventUsage()->OtpType, 2);
  EXPECT_EQ(back.EventUsage()->Algorithm, u"HMAC-SHA1-TRUNC-6DIGITS");
  EXPECT_EQ(back.CredentialData->Secret, u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=");
}

// Tokens are keyed by container and Id together: the same Id may sit in two containers, each
// container gets its own Device, and update, delete and existence checks act within one container
// only.
TEST_F(ParserTest, ContainersAndDuplicates) {
  CNQTokenInfoEx a = MakeToken(u"XEL", u"A");
  CNQTokenInfoEx b = MakeToken(u"XEL", u"B");
  CNQTokenInfoEx c = MakeToken(u"UA", u"A", kUsageUa);
  ASSERT_TRUE(parser.AddCredential(1, &a, &error));
  ASSERT_TRUE(parser.AddCredential(1, &b, &error));
  ASSERT_TRUE(parser.AddCredential(1, &c, &error));  // same ID, other container
  EXPECT_FALSE(parser.AddCredential(1, &a, &error));
  EXPECT_EQ(error.AppErr, kStoreTokenExists);
  std::string xml = Xml();
  size_t devices = 0;
  // Counts each occurrence of <Device>; 2 means XEL's two tokens share one Device and UA has its
  // own.
  for (size_t p = xml.find("<Device>"); p != std::string::npos; p = xml.find("<Device>", p + 1))
    ++devices;
  EXPECT_EQ(devices, 2u);

  EXPECT_TRUE(parser.DoesTokenExist(u"XEL", u"B", &error));
  EXPECT_FALSE(parser.DoesTokenExist(u"UA", u"B", &error));  // B lives in the other container
  EXPECT_FALSE(parser.DoesTokenExist(u"NONE", u"A", &error));

  // Updating the UA container's A leaves the XEL container's A alone.
  c.EventUsage()->Counter = 500;
  ASSERT_TRUE(parser.UpdateCredential(1, &c, &error));
  CNQCredentialFilter byId;
  byId.TokenId = u"A";
  // Both tokens with Id A come back in document order, XEL's first, and XEL's still holds the
  // fixture counter 7.
  auto both = List(kFilterCredentialId, byId);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Container, u"XEL");
  EXPECT_EQ(both[0].EventUsage()->Counter, 7u);
  EXPECT_EQ(both[1].EventUsage()->Counter, 500u);

  // Deleting A of the UA container leaves the XEL container's A alone.
  ASSERT_TRUE(parser.DeleteCredential(1, u"UA", u"A", &error));
  EXPECT_TRUE(parser.DoesTokenExist(u"XEL", u"A", &error));
  EXPECT_FALSE(parser.DoesTokenExist(u"UA", u"A", &error));
  EXPECT_FALSE(parser.DeleteCredential(1, u"UA", u"A", &error));
  EXPECT_EQ(error.AppErr, kStoreTokenMissing);
  // Another store kind does nothing and succeeds.
  EXPECT_TRUE(parser.DeleteCredential(2, u"XEL", u"A", &error));
  EXPECT_TRUE(parser.DoesTokenExist(u"XEL", u"A", &error));
}

// Each filter kind reads only its own field: f keeps Issuer and TokenId from earlier steps, yet
// the usage kind and both all kinds ignore them. Results follow the order in which tokens were
// added.
TEST_F(ParserTest, FiltersSelectByIssuerIdAndUsage) {
  CNQTokenInfoEx x1 = MakeToken(u"XEL", u"X1");
  CNQTokenInfoEx u1 = MakeToken(u"UA", u"U1", kUsageUa);
  u1.Issuer = u"Other";
  CNQTokenInfoEx u2 = MakeToken(u"UA", u"U2", kUsageUa);
  for (auto* t : {&x1, &u1, &u2}) ASSERT_TRUE(parser.AddCredential(1, t, &error));

  auto ids = [](const std::vector<CNQTokenInfoEx>& list) {
    std::u16string out;
    for (const auto& t : list) out += t.TokenId + u" ";
    return out;
  };
  CNQCredentialFilter f;
  f.UsageType = kUsageXel;
  EXPECT_EQ(ids(List(kFilterUsageType, f)), u"X1 ");
  f.UsageType = kUsageUa;
  EXPECT_EQ(ids(List(kFilterUsageType, f)), u"U1 U2 ");
  f.Issuer = u"Other";
  EXPECT_EQ(ids(List(kFilterIssuer, f)), u"U1 ");
  f.TokenId = u"U2";
  EXPECT_EQ(ids(List(kFilterCredentialId, f)), u"U2 ");
  // Both all kinds return every token, even though TokenId is still U2.
  EXPECT_EQ(ids(List(kFilterAll, f)), u"X1 U1 U2 ");
  EXPECT_EQ(ids(List(kFilterAllToo, f)), u"X1 U1 U2 ");

  std::int32_t count = -1;
  f.UsageType = kUsageUa;
  // Counting applies the same filter as listing and writes the number of matches, here the two UA
  // tokens.
  ASSERT_TRUE(parser.GetCredentialCount(kFilterUsageType, &f, &count, &error));
  EXPECT_EQ(count, 2);

  struct Case {
    std::int32_t kind;
    std::u16string issuer, id;
    std::int32_t usage;
    std::int32_t code;
  };
  // A filter that matches nothing gives kStoreNotFound; values that contain quote characters,
  // usage type 3, and kinds 5 and -1 all give kStoreInvalidFilter. Each case gives an empty list.
  const Case cases[] = {
      {kFilterIssuer, u"Nobody", u"", kUsageXel, kStoreNotFound},
      {kFilterIssuer, u"a\"] | //*[@Id", u"", kUsageXel, kStoreInvalidFilter},
      {kFilterCredentialId, u"", u"x' or '1'='1", kUsageXel, kStoreInvalidFilter},
      {kFilterUsageType, u"", u"", 3, kStoreInvalidFilter},
      {5, u"", u"", kUsageXel, kStoreInvalidFilter},
      {-1, u"", u"", kUsageXel, kStoreInvalidFilter},
  };
  for (const Case& c : cases) {
    CNQCredentialFilter filter;
    filter.Issuer = c.issuer;
    filter.TokenId = c.id;
    filter.UsageType = c.usage;
    EXPECT_TRUE(List(c.kind, filter).empty()) << c.kind;
    EXPECT_EQ(error.AppErr, c.code) << c.kind;
  }
}

// UpdateCredential rewrites the usage values of an existing token and keeps its other fields;
// SetCredentials changes the delay, name and logo of the token found by TokenId. Both give
// kStoreTokenMissing for an unknown Id.
TEST_F(ParserTest, UpdateAndSetRewriteOnlyTheirElements) {
  CNQTokenInfoEx token = MakeToken(u"XEL", u"T1");
  ASSERT_TRUE(parser.AddCredential(1, &token, &error));
  token.EventUsage()->Counter = 8;
  // 3000000000 is above 2147483647, so LastOTPGenTime has to be written as unsigned.
  token.EventUsage()->LastOTPTime = 3000000000u;
  token.EventUsage()->TimeWeight = 12;
  // Changed only to show that the update ignores it; the check below expects the old name.
  token.FriendlyName = u"ignored by update";
  ASSERT_TRUE(parser.UpdateCredential(1, &token, &error));
  std::string xml = Xml();
  EXPECT_NE(xml.find("<Counter>8</Counter>"), std::string::npos);
  EXPECT_NE(xml.find("<LastOTPGenTime>3000000000</LastOTPGenTime>"), std::string::npos);
  EXPECT_NE(xml.find("<TimeWeight>12</TimeWeight>"), std::string::npos);
  EXPECT_NE(xml.find("<FriendlyName>My token</FriendlyName>"), std::string::npos);

  CNQTokenUpdate update;
  update.TokenId = u"T1";
  update.OtpDelay = 60;
  update.FriendlyName = u"Renamed";
  // With no mime type set, the logo is written with an empty MimeType attribute.
  update.Logo = u"logo";
  ASSERT_TRUE(parser.SetCredentials(1, &update, &error));
  xml = Xml();
  EXPECT_NE(xml.find("<OTPDelay>60</OTPDelay>"), std::string::npos);
  EXPECT_NE(xml.find("<FriendlyName>Renamed</FriendlyName>"), std::string::npos);
  EXPECT_NE(xml.find("<IssuerLogo MimeType=\"\">logo</IssuerLogo>"), std::string::npos);

  update.TokenId = u"missing";
  EXPECT_FALSE(parser.SetCredentials(1, &update, &error));
  EXPECT_EQ(error.AppErr, kStoreTokenMissing);
  token.TokenId = u"missing";
  EXPECT_FALSE(parser.UpdateCredential(1, &token, &error));
  EXPECT_EQ(error.AppErr, kStoreTokenMissing);
}

// A token without OTPDelay gets it as a direct child of the token, and
// reading finds it there; a token missing an element never borrows the
// element of the token after it.
TEST_F(ParserTest, MissingElementsStayMissing) {
  // A hand-written store with two tokens in one Device: A has no OTPDelay, B has OTPDelay 99 and
  // userPIN TRUE.
  const char16_t* xml =
      u"<?xml version=\"1.0\"?><SecretContainer><Device><ID><Manufacturer>XEL</Manufacturer></ID>"
      u"<SoftTokenSecret type=\"HOTP\" Id=\"A\"><Issuer>I</Issuer><Usage otp=\"TRUE\">"
      u"<AI type=\"HMAC-SHA1-TRUNC-6DIGITS\"/><Counter>1</Counter><OtpType>EVENT</OtpType>"
      u"<EventStep>0</EventStep><EventWeight>0</EventWeight><TimeStep>30</TimeStep><Time>0</Time>"
      u"<TimeWeight>0</TimeWeight><Type>XEL</Type><LastOTPGenTime>0</LastOTPGenTime></Usage>"
      u"<FriendlyName>F</FriendlyName><Data><Cipher>QUJD</Cipher></Data>"
      u"<AccessRules userPIN=\"FALSE\"/><Expiry>E</Expiry></SoftTokenSecret>"
      u"<SoftTokenSecret type=\"HOTP\" Id=\"B\"><Issuer>I</Issuer><Usage otp=\"TRUE\">"
      u"<AI type=\"x\"/><Counter>2</Counter><OtpType>EVENT</OtpType><EventStep>0</EventStep>"
      u"<EventWeight>0</EventWeight><TimeStep>30</TimeStep><Time>0</Time><TimeWeight>0</TimeWeight>"
      u"<Type>XEL</Type><OTPDelay>99</OTPDelay><LastOTPGenTime>0</LastOTPGenTime></Usage>"
      u"<FriendlyName>G</FriendlyName><Data><Cipher>QUJD</Cipher></Data>"
      u"<AccessRules "
      u"userPIN=\"TRUE\"/><Expiry>E</Expiry></SoftTokenSecret></Device></SecretContainer>";
  ASSERT_TRUE(parser.Initialize(xml, nullptr, &error));
  CNQCredentialFilter f;
  f.TokenId = u"A";
  auto list = List(kFilterCredentialId, f);
  // Reading A reports kStoreElementMissing but still returns the record, and LockTime is 30, not
  // B's 99.
  EXPECT_EQ(error.AppErr, kStoreElementMissing);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].EventUsage()->LockTime, 30u) << "took B's OTPDelay";

  CNQTokenUpdate update;
  update.TokenId = u"A";
  update.OtpDelay = 45;
  // Setting a delay on A creates the missing element, so the next read succeeds with 45.
  ASSERT_TRUE(parser.SetCredentials(1, &update, &error));
  list = List(kFilterCredentialId, f);
  EXPECT_EQ(error.AppErr, kStoreSuccess);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].EventUsage()->LockTime, 45u);
  std::string out = Xml();
  // The new OTPDelay falls after A's Expiry and before B starts, that is, at the end of A's own
  // element.
  EXPECT_LT(out.find("<Expiry>E</Expiry>"), out.find("<OTPDelay>45</OTPDelay>")) << out;
  EXPECT_LT(out.find("<OTPDelay>45</OTPDelay>"), out.find("Id=\"B\"")) << out;
}

// Each case spoils one required part of an otherwise complete record. Every add fails with
// kStoreAddToContainerFailed, and SysErr holds the inner cause. The serialized text stays
// identical, so a failed add leaves no partial token behind.
TEST_F(ParserTest, AddRefusesIncompleteRecordsAndLeavesTheDocument) {
  std::string before = Xml();
  struct Case {
    const char* name;
    void (*spoil)(CNQTokenInfoEx&);
    std::int32_t inner;
  };
  // Only CredentialType 0 has its own inner code; a missing part, OtpType 3, usage Type 5 and
  // UserPin 2 all give kStoreDataMissing.
  const Case cases[] = {
      {"no usage", [](CNQTokenInfoEx& t) { t.Usage.reset(); }, kStoreDataMissing},
      {"type 0", [](CNQTokenInfoEx& t) { t.CredentialType = 0; }, kStoreInvalidCredentialType},
      {"otp type 3", [](CNQTokenInfoEx& t) { t.Usage->OtpType = 3; }, kStoreDataMissing},
      {"usage type 5", [](CNQTokenInfoEx& t) { t.Usage->Type = 5; }, kStoreDataMissing},
      {"no secret", [](CNQTokenInfoEx& t) { t.CredentialData.reset(); }, kStoreDataMissing},
      {"no expiry", [](CNQTokenInfoEx& t) { t.Expiry.reset(); }, kStoreDataMissing},
      {"pin 2", [](CNQTokenInfoEx& t) { t.UserPin = 2; }, kStoreDataMissing},
  };
  for (const Case& c : cases) {
    CNQTokenInfoEx token = MakeToken(u"NEW", u"T");
    c.spoil(token);
    EXPECT_FALSE(parser.AddCredential(1, &token, &error)) << c.name;
    EXPECT_EQ(error.AppErr, kStoreAddToContainerFailed) << c.name;
    EXPECT_EQ(error.SysErr, c.inner) << c.name;
    EXPECT_EQ(Xml(), before) << c.name;
  }
}

// The writer builds a whole one-token document with a UTF-8 declaration under Manufacturer XEL;
// the reader takes out only the Id and the cipher text, which is the text form written for Secret.
TEST(SingleToken, WriteAndReadBack) {
  SingleToken token;
  token.TokenId = u"HW1";
  token.FriendlyName = u"Hardware";
  token.Expiry = u"never";
  token.AlgorithmName = u"HMAC-SHA1-TRUNC-6DIGITS";
  token.TimeStep = 30;
  token.Time = 77;
  token.LastOTPGenTime = 5;
  token.Secret = {'a', 'b', 'c', 'd'};
  std::string xml;
  ASSERT_EQ(WriteSingleTokenXml(token, &xml), 0);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(xml.find("<Manufacturer>XEL</Manufacturer>"), std::string::npos);
  // OTPDelay is written as 30 here even though the token sets no delay.
  EXPECT_NE(xml.find("<OTPDelay>30</OTPDelay>"), std::string::npos);
  EXPECT_NE(xml.find("<AI type=\"HMAC-SHA1-TRUNC-6DIGITS\">"), std::string::npos);
  std::string id, cipher;
  ASSERT_EQ(ReadSingleTokenXml(xml, &id, &cipher), 0);
  EXPECT_EQ(id, "HW1");
  EXPECT_EQ(cipher, "YWJjZA==");

  // The reader returns 0 on success, otherwise a step number that grows the further it got: 1 for
  // unparsable text, 3 with no Device, 4 with no SoftTokenSecret or one without Id, 6 with no
  // Data/Cipher, 7 with an empty Cipher.
  const std::pair<const char*, int> bad[] = {
      {"", 1},
      {"<a", 1},
      {"<S/>", 3},
      {"<S><Device/></S>", 4},
      {"<S><Device><SoftTokenSecret/></Device></S>", 4},
      {"<S><Device><SoftTokenSecret Id='x'/></Device></S>", 6},
      {"<S><Device><SoftTokenSecret Id='x'><Data><Cipher/></Data></SoftTokenSecret></Device></S>",
       7},
  };
  for (const auto& [text, step] : bad)
    EXPECT_EQ(ReadSingleTokenXml(text, &id, &cipher), step) << text;
}

}  // namespace
}  // namespace xel::store
