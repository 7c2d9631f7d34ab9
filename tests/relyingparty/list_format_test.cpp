/*
 * Tests for the binary list format. A hand-built Bytes writer encodes integers as little-endian
 * 32-bit values, strings as a length followed by raw bytes, bools as tag 1 plus one byte, and ints
 * as tag 4 plus four bytes. The writer's output is compared byte for byte with these encodings and
 * then read back. Further cases check how the reader handles wrong tags, versions, truncation,
 * huge counts and lengths, duplicate or empty domains, and trailing data. Each read reports a
 * status and how many bytes it consumed.
 */
#include "relyingparty/list_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace xel::relyingparty {
namespace {

// Builds serialised bytes by hand, independently of the writer under test.
struct Bytes {
  // Holds the encoded bytes in order; each helper appends to it and returns the builder so calls
  // can be chained.
  std::string out;
  Bytes& U32(std::uint32_t v) {
    // The low byte goes first: 0x01020304 appends 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // The default tag 1 says that one value byte follows; tests pass other tags to build malformed
  // input.
  Bytes& Bool(bool v, std::uint32_t tag = 1) {
    U32(tag);
    out.push_back(v ? 1 : 0);
    return *this;
  }
  // A negative value is written in two's complement: -5 becomes FB FF FF FF after the tag 4.
  Bytes& Int(std::int32_t v, std::uint32_t tag = 4) {
    U32(tag);
    return U32(static_cast<std::uint32_t>(v));
  }
  // No terminator follows the bytes; the empty string is just four zero bytes.
  Bytes& Str(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out += s;
    return *this;
  }
  // The four header strings are the format tag, the format version, the list's Version and its
  // LastUpdateTime.
  Bytes& Header(const std::string& version = "v7", const std::string& time = "2026-01-02") {
    return Str("XELVersion").Str("0.0.1").Str(version).Str(time);
  }
};

// Sets every field, mixing empty and non-empty names and IDs, so that zero-length strings are
// checked in every position.
XELRelyingParty SampleParty() {
  XELRelyingParty rp;
  rp.Registered = true;
  rp.NeverOffer = false;
  rp.Domain = "bank.test";
  rp.Organization = "Bank";
  rp.LoginPage.AuxFlag = true;
  rp.LoginPage.AutoFillCode = false;
  rp.LoginPage.OTPInput = {"otp", "otpId"};
  rp.LoginPage.OTPForm = {"f", ""};
  rp.LoginPage.PasswordForm = {"pf", "pfi"};
  rp.LoginPage.PasswordInput = {"pw", ""};
  rp.LoginPage.Submit = {"", "go"};
  rp.LoginPage.LoginPageURLs = {"https://bank.test/login"};
  rp.LoginPage.CodePageURLs = {"https://bank.test/code", "?step=otp"};
  rp.RegistrationPage.AutoFillRegistration = false;
  rp.RegistrationPage.NumberOfOTPRequired = 2;
  rp.RegistrationPage.RegistrationURL = "https://bank.test/us/enroll";
  rp.RegistrationPage.Form = "reg";
  rp.RegistrationPage.CredentialIDFormInput = {"cid", "cidId"};
  rp.RegistrationPage.OTPInput = {"c1", ""};
  rp.RegistrationPage.SecondOTPInput = {"c2", ""};
  rp.RegistrationPage.Submit = {"", "ok"};
  return rp;
}

// Must follow the writer's field order exactly, because the tests compare bytes rather than parsed
// values.
void AppendParty(Bytes& b, const XELRelyingParty& rp) {
  const auto& l = rp.LoginPage;
  const auto& r = rp.RegistrationPage;
  b.Bool(rp.Registered).Bool(rp.NeverOffer).Str(rp.Domain).Str(rp.Organization);
  b.Bool(l.AuxFlag).Bool(l.AutoFillCode);
  // Each page element is written as its Name followed by its ID.
  for (const auto* e : {&l.OTPInput, &l.OTPForm, &l.PasswordForm, &l.PasswordInput, &l.Submit}) {
    b.Str(e->Name).Str(e->ID);
  }
  for (const auto* list : {&l.LoginPageURLs, &l.CodePageURLs}) {
    // A URL list is a tagged int count followed by that many strings.
    b.Int(static_cast<std::int32_t>(list->size()));
    for (const auto& s : *list) b.Str(s);
  }
  b.Bool(r.AutoFillRegistration).Int(r.NumberOfOTPRequired).Str(r.RegistrationURL).Str(r.Form);
  for (const auto* e : {&r.CredentialIDFormInput, &r.OTPInput, &r.SecondOTPInput, &r.Submit}) {
    b.Str(e->Name).Str(e->ID);
  }
}

TEST(ListFormat, WritesTheLayoutByteForByteAndReadsItBack) {
  XELRelyingPartyList list;
  list.Version = "v7";
  list.LastUpdateTime = "2026-01-02";
  XELRelyingParty a = SampleParty();
  XELRelyingParty b;
  b.Domain = "a-first.test";    // sorts before bank.test: records go in map order
  b.RegistrationFilled = true;  // in-memory flags are never written
  b.OfferDismissed = true;
  list.RelyingParties[a.Domain] = a;
  list.RelyingParties[b.Domain] = b;
  // An ID map beside relying parties is not written at all.
  list.IdRelyingParties["id.test"].Domain = "id.test";

  Bytes expected;
  expected.Header().Int(2);
  // The reader returns the in-memory flags cleared, so this copy is both what is written and what
  // comes back.
  XELRelyingParty bWritten = b;
  bWritten.RegistrationFilled = bWritten.OfferDismissed = false;
  AppendParty(expected, bWritten);
  AppendParty(expected, a);
  const std::string written = WriteRelyingPartyList(list);
  EXPECT_EQ(written, expected.out);

  XELRelyingPartyList back;
  ListReadResult result = ReadRelyingPartyList(written, &back);
  EXPECT_EQ(result.status, ListReadStatus::Complete);
  // consumed equal to the size shows the reader stopped exactly at the end of the last record.
  EXPECT_EQ(result.consumed, written.size());
  EXPECT_EQ(back.Version, "v7");
  EXPECT_EQ(back.LastUpdateTime, "2026-01-02");
  ASSERT_EQ(back.RelyingParties.size(), 2u);
  EXPECT_EQ(back.RelyingParties["bank.test"], a);
  EXPECT_EQ(back.RelyingParties["a-first.test"], bWritten);
  // The ID map set above was not written, so it does not come back.
  EXPECT_TRUE(back.IdRelyingParties.empty());
}

TEST(ListFormat, IdListLayoutAndTheEmptyIdCount) {
  XELRelyingPartyList list;
  XELIDRelyingParty id;
  id.Domain = "shop.test";
  id.Organization = "Shop";
  id.XELIDForm = {"form", "fid"};
  id.IDInput = {"in", "iid"};
  id.IdPageURLs = {"https://shop.test/checkout", "https://shop.test/pay"};
  list.IdRelyingParties[id.Domain] = id;

  Bytes expected;
  // With no relying parties, the count 0 is followed by the ID count and each ID record: Domain,
  // Organization, form name and ID, input name and ID, then the URL list.
  expected.Header("", "").Int(0).Int(1);
  expected.Str("shop.test").Str("Shop").Str("form").Str("fid").Str("in").Str("iid");
  expected.Int(2).Str("https://shop.test/checkout").Str("https://shop.test/pay");
  EXPECT_EQ(WriteRelyingPartyList(list), expected.out);

  XELRelyingPartyList back;
  EXPECT_EQ(ReadRelyingPartyList(expected.out, &back).status, ListReadStatus::Complete);
  ASSERT_EQ(back.IdRelyingParties.size(), 1u);
  EXPECT_EQ(back.IdRelyingParties["shop.test"], id);

  // Neither kind: a relying-party count of 0, then 2147483647 for the ID map,
  // which reads back as no records.
  Bytes empty;
  // An empty list writes 0 relying parties and then 2147483647 as the ID count; the reader must
  // still finish as Complete with no ID records.
  empty.Header("", "").Int(0).Int(2147483647);
  EXPECT_EQ(WriteRelyingPartyList(XELRelyingPartyList{}), empty.out);
  XELRelyingPartyList none;
  EXPECT_EQ(ReadRelyingPartyList(empty.out, &none).status, ListReadStatus::Complete);
  EXPECT_TRUE(none.IdRelyingParties.empty());
  EXPECT_TRUE(none.RelyingParties.empty());
}

TEST(ListFormat, WrongTagOrVersionYieldsAnEmptyList) {
  struct Case {
    std::string name;
    std::string bytes;
    ListReadStatus status;
  } cases[] = {
      {"empty", "", ListReadStatus::NotAList},
      {"other tag", Bytes().Str("XELVersioN").Str("0.0.1").out, ListReadStatus::NotAList},
      {"tag prefix", Bytes().Str("XELVer").out, ListReadStatus::NotAList},
      {"other version", Bytes().Str("XELVersion").Str("0.0.2").Str("v").out,
       ListReadStatus::WrongVersion},
      {"huge first length", Bytes().U32(0xFFFFFFFFu).out + "XELVersion", ListReadStatus::NotAList},
  };
  for (const Case& c : cases) {
    XELRelyingPartyList list;
    EXPECT_EQ(ReadRelyingPartyList(c.bytes, &list).status, c.status) << c.name;
    // On every failure the output stays a default list.
    EXPECT_EQ(list, XELRelyingPartyList{}) << c.name;
  }
}

TEST(ListFormat, EmptyDomainsAreDroppedAndLaterDuplicatesWin) {
  XELRelyingParty first;
  first.Domain = "dup.test";
  first.Organization = "first";
  XELRelyingParty nameless;
  nameless.Organization = "nameless";
  XELRelyingParty second;
  second.Domain = "dup.test";
  second.Organization = "second";
  Bytes b;
  // Three records: the nameless one is dropped, and the second dup.test replaces the first.
  b.Header().Int(3);
  AppendParty(b, first);
  AppendParty(b, nameless);
  AppendParty(b, second);
  XELRelyingPartyList list;
  EXPECT_EQ(ReadRelyingPartyList(b.out, &list).status, ListReadStatus::Complete);
  ASSERT_EQ(list.RelyingParties.size(), 1u);
  EXPECT_EQ(list.RelyingParties["dup.test"].Organization, "second");

  Bytes ids;
  ids.Header().Int(0).Int(2);
  // An ID record with an empty Domain, Organization "nameless", four empty element strings and no
  // URLs.
  ids.Str("").Str("nameless").Str("").Str("").Str("").Str("").Int(0);
  ids.Str("x.test").Str("X").Str("").Str("").Str("").Str("").Int(0);
  XELRelyingPartyList idList;
  EXPECT_EQ(ReadRelyingPartyList(ids.out, &idList).status, ListReadStatus::Complete);
  ASSERT_EQ(idList.IdRelyingParties.size(), 1u);
  EXPECT_EQ(idList.IdRelyingParties.begin()->first, "x.test");
}

TEST(ListFormat, WrongBoolOrIntTagKeepsTheValueAndConsumesOnlyTheTag) {
  // Registered with tag 2: no value byte follows, the default stays.
  // NumberOfOTPRequired with tag 8: no value follows, the default 0 stays.
  XELRelyingParty rp;
  rp.Domain = "tag.test";
  Bytes b;
  b.Header().Int(1);
  // The reader consumes only the four tag bytes, so the following Bool(true) becomes NeverOffer.
  b.U32(2);  // Registered: wrong tag, nothing else
  b.Bool(true).Str("tag.test").Str("Org");
  // Bool(false) fills AuxFlag, then tag 0 for AutoFillCode leaves its default true.
  b.Bool(false).U32(0);  // AutoFillCode: wrong tag 0
  // Ten empty strings fill the five name and ID pairs of the login page.
  for (int i = 0; i < 10; ++i) b.Str("");
  // One login URL, then a code URL count of 0.
  b.Int(1).Str("https://tag.test/login").Int(0);
  b.Bool(false);  // AutoFillRegistration
  b.U32(8);       // NumberOfOTPRequired: wrong tag
  b.Str("https://tag.test/reg").Str("form");
  // Eight empty strings fill the four name and ID pairs of the registration page.
  for (int i = 0; i < 8; ++i) b.Str("");
  XELRelyingPartyList list;
  ListReadResult result = ReadRelyingPartyList(b.out, &list);
  EXPECT_EQ(result.status, ListReadStatus::Complete);
  // Consuming all bytes shows that each wrong tag took exactly four bytes and nothing more.
  EXPECT_EQ(result.consumed, b.out.size());
  const XELRelyingParty& got = list.RelyingParties["tag.test"];
  EXPECT_FALSE(got.Registered);
  EXPECT_TRUE(got.NeverOffer);
  EXPECT_EQ(got.Organization, "Org");
  EXPECT_TRUE(got.LoginPage.AutoFillCode);  // default kept
  EXPECT_EQ(got.LoginPage.LoginPageURLs, std::vector<std::string>{"https://tag.test/login"});
  EXPECT_FALSE(got.RegistrationPage.AutoFillRegistration);
  EXPECT_EQ(got.RegistrationPage.NumberOfOTPRequired, 0);
  EXPECT_EQ(got.RegistrationPage.RegistrationURL, "https://tag.test/reg");
  EXPECT_EQ(got.RegistrationPage.Form, "form");

  // A wrong tag on the relying-party count leaves it 0: the ID part follows.
  Bytes ids;
  // Tag 9 on the relying-party count leaves it 0, so Int(1) is read as the ID count.
  ids.Header().U32(9).Int(1).Str("id.test").Str("").Str("").Str("").Str("").Str("").Int(0);
  XELRelyingPartyList idList;
  EXPECT_EQ(ReadRelyingPartyList(ids.out, &idList).status, ListReadStatus::Complete);
  EXPECT_EQ(idList.IdRelyingParties.count("id.test"), 1u);
}

TEST(ListFormat, EveryTruncationStopsCleanly) {
  XELRelyingPartyList list;
  list.Version = "v";
  for (const char* d : {"a.test", "b.test", "c.test"}) {
    XELRelyingParty rp = SampleParty();
    rp.Domain = d;
    list.RelyingParties[d] = rp;
  }
  const std::string full = WriteRelyingPartyList(list);
  // Tries every proper prefix, from no bytes up to one byte short of the whole list.
  for (std::size_t n = 0; n < full.size(); ++n) {
    XELRelyingPartyList part;
    ListReadResult result = ReadRelyingPartyList(std::string_view(full).substr(0, n), &part);
    EXPECT_NE(result.status, ListReadStatus::Complete) << n;
    // A cut read may consume less than it was given, but never more.
    EXPECT_LE(result.consumed, n);
    // Whatever was read is a prefix of the full list, record by record; a
    // record cut short is kept only when its Domain was read.
    for (const auto& [domain, rp] : part.RelyingParties) {
      ASSERT_TRUE(list.RelyingParties.count(domain)) << n;
      EXPECT_EQ(rp.Domain, domain);
    }
    EXPECT_LE(part.RelyingParties.size(), 3u);
  }
}

TEST(ListFormat, HostileCountsAndLengthsEndQuickly) {
  // Counts near 2^31 with nothing behind them, and lengths beyond the data:
  // the reader stops at the end of the data instead of allocating or running
  // through billions of empty records (which would hit the test time-out).
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"huge relying-party count", Bytes().Header().Int(2147483646).out},
      {"huge ID count", Bytes().Header().Int(0).Int(2147483646).out},
      {"huge string length", Bytes().Header().Int(1).Bool(true).Bool(true).U32(0xFFFFFFF0u).out},
      {"huge URL count",
       [] {
         Bytes b;
         b.Header().Int(0).Int(1).Str("d.test").Str("").Str("").Str("").Str("").Str("");
         // An ID record is followed by a URL count of 2147483647 with no URLs behind it.
         return b.Int(2147483647).out;
       }()},
      {"negative count", Bytes().Header().Int(-5).Str("junk").out},
  };
  for (const Case& c : cases) {
    XELRelyingPartyList list;
    ListReadResult result = ReadRelyingPartyList(c.bytes, &list);
    EXPECT_LE(result.consumed, c.bytes.size()) << c.name;
    EXPECT_TRUE(list.RelyingParties.empty()) << c.name;
  }
  // The ID record whose URL count runs past the data is kept with the URLs
  // that were there (none).
  XELRelyingPartyList list;
  // cases[3] is the huge URL count: its record has a Domain, so it is kept with no URLs.
  ReadRelyingPartyList(cases[3].bytes, &list);
  ASSERT_EQ(list.IdRelyingParties.count("d.test"), 1u);
  EXPECT_TRUE(list.IdRelyingParties["d.test"].IdPageURLs.empty());
}

TEST(ListFormat, TrailingDataIsLeftUnread) {
  // The empty list's bytes are followed by five bytes, "extra", which the reader must leave
  // unconsumed.
  std::string bytes = WriteRelyingPartyList(XELRelyingPartyList{}) + "extra";
  XELRelyingPartyList list;
  ListReadResult result = ReadRelyingPartyList(bytes, &list);
  EXPECT_EQ(result.status, ListReadStatus::Complete);
  EXPECT_EQ(result.consumed, bytes.size() - 5);
}

}  // namespace
}  // namespace xel::relyingparty
