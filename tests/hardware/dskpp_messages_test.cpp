// The DSKPP messages: the two requests as this system writes them, the
// readers of the server hello and of both forms of the final message with
// the step at which each refuses bad input, the component's records, the
// transcript digest and the Base64 rules.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <utility>
#include <vector>

#include "dskpp_service.h"
#include "provisioning/dskpp_messages.h"

namespace xel::test {
namespace {

using namespace provisioning;

// Replaces every occurrence and resumes the search just past the inserted text, so text that `to`
// brings in is never matched again. For example, ReplaceAll("aa", "a", "ab") finds "a" at 0 and
// gives "aba", then searches from 2 and gives "abab", then searches from 4 and stops.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Replaces only the first occurrence. When `from` is absent it records a failed expectation naming
// it and returns the text unchanged, so a case whose edit matched nothing fails loudly instead of
// quietly testing the untouched message.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DskppRequests, ClientHelloIsWrittenWithItsPrefixedNames) {
  std::string text;
  // BuildClientHello returns 0 and writes the whole document into `text`. The comparison is byte
  // for byte, so any change to indentation, attribute order, prefixes or the trailing newline
  // fails here. The argument appears verbatim as the Data element's text.
  ASSERT_EQ(BuildClientHello("TUVTU0FHRQ==", &text), 0);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<dskpp:KeyProvClientHello xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\" "
            "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\" "
            "xmlns:xels=\"http://schemas.korvane.com/xelaccess/provisioning/\" Version=\"1.0\">\n"
            "  <dskpp:SupportedKeyTypes>\n"
            "    <dskpp:Algorithm>http://www.ietf.org/keyprov/pskc#totp</dskpp:Algorithm>\n"
            "  </dskpp:SupportedKeyTypes>\n"
            "  <dskpp:SupportedEncryptionAlgorithms>\n"
            "    <dskpp:Algorithm>http://www.w3.org/2001/05/xmlenc#rsa_1_5</dskpp:Algorithm>\n"
            "    <dskpp:Algorithm>http://www.w3.org/2001/04/xmlenc#aes128-cbc</dskpp:Algorithm>\n"
            "  </dskpp:SupportedEncryptionAlgorithms>\n"
            "  <dskpp:SupportedMacAlgorithms>\n"
            "    <dskpp:Algorithm>http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256"
            "</dskpp:Algorithm>\n"
            "  </dskpp:SupportedMacAlgorithms>\n"
            "  <dskpp:SupportedKeyPackages>\n"
            "    <dskpp:KeyPackageFormat>urn:ietf:params:xml:ns:keyprov:dskpp:pskc-key-container"
            "</dskpp:KeyPackageFormat>\n"
            "  </dskpp:SupportedKeyPackages>\n"
            "  <dskpp:AuthenticationData>\n"
            "    <xels:ExternalAuthData Critical=\"true\">\n"
            "      <xels:Data Provider=\"INTEL_HA\">TUVTU0FHRQ==</xels:Data>\n"
            "    </xels:ExternalAuthData>\n"
            "  </dskpp:AuthenticationData>\n"
            "</dskpp:KeyProvClientHello>\n");
}

TEST(DskppRequests, ClientNonceCarriesTheSessionAndEscapesWhatItIsGiven) {
  std::string text;
  // The session ID is escaped for use inside an attribute: the quote, <, & and > each become an
  // entity, as the expected SessionID shows. The two Base64 arguments are placed into their
  // elements unchanged.
  ASSERT_EQ(BuildClientNonce("S-1 \"<&>\"", "Tk9OQ0U=", "TkVYVA==", &text), 0);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<dskpp:KeyProvClientNonce "
            "xmlns:xels=\"http://schemas.korvane.com/xelaccess/provisioning/\" "
            "xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\" Version=\"1.0\" "
            "SessionID=\"S-1 &quot;&lt;&amp;&gt;&quot;\">\n"
            "  <dskpp:EncryptedNonce>Tk9OQ0U=</dskpp:EncryptedNonce>\n"
            "  <dskpp:AuthenticationData>\n"
            "    <xels:ExternalAuthData Critical=\"true\">\n"
            "      <xels:Data Provider=\"INTEL_HA\">TkVYVA==</xels:Data>\n"
            "    </xels:ExternalAuthData>\n"
            "  </dskpp:AuthenticationData>\n"
            "</dskpp:KeyProvClientNonce>\n");
}

TEST(DskppBase64, TheClientHelloEncoderBreaksFullLinesOnly) {
  // Line length 0 means no breaks at all. Otherwise each complete line ends in CRLF, including a
  // full last line: 9 bytes give 12 characters, which is three lines of 4. A partial last line
  // gets none: 8 bytes give 12 characters, so "YWJjZGVm" gets CRLF and "Z2g=" does not.
  EXPECT_EQ(Base64EncodeLines("abcdefghi", 0), "YWJjZGVmZ2hp");
  EXPECT_EQ(Base64EncodeLines("abcdefghi", 4), "YWJj\r\nZGVm\r\nZ2hp\r\n");
  EXPECT_EQ(Base64EncodeLines("abcdefgh", 8), "YWJjZGVm\r\nZ2g=");
  EXPECT_EQ(Base64EncodeLines("ab", 8), "YWI=");
  // At the real line length: one full line gets its break, one character
  // short does not.
  const std::string full(kClientHelloLineLength / 4 * 3, 'x');
  // Three input bytes become four output characters, so `full` encodes to exactly
  // kClientHelloLineLength characters. The size check expects that line plus the two bytes of
  // CRLF.
  const std::string line = Base64EncodeLines(full, kClientHelloLineLength);
  ASSERT_EQ(line.size(), kClientHelloLineLength + 2);
  EXPECT_EQ(line.substr(kClientHelloLineLength), "\r\n");
  // Dropping three bytes leaves the output one four-character group short of a full line, so no CR
  // appears anywhere.
  EXPECT_EQ(Base64EncodeLines(full.substr(3), kClientHelloLineLength).find('\r'),
            std::string::npos);
}

// ---- server hello ----------------------------------------------------------------

const std::string kHello =
    "<?xml version=\"1.0\"?>\n"
    "<dskpp:KeyProvServerHello xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\" "
    "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Version=\"1.0\" SessionID=\"S-42\">\n"
    "  <dskpp:EncryptionKey><ds:X509Data><ds:X509Certificate>Q0VSVA==</ds:X509Certificate>"
    "</ds:X509Data></dskpp:EncryptionKey>\n"
    "  <dskpp:Payload><dskpp:Nonce>Tk9OQ0U=</dskpp:Nonce></dskpp:Payload>\n"
    "  <dskpp:Extensions><dskpp:Extension><Data>RVhURU5TSU9O</Data></dskpp:Extension>"
    "<dskpp:Extension><Data>T1RIRVI=</Data></dskpp:Extension></dskpp:Extensions>\n"
    "</dskpp:KeyProvServerHello>\n";

// ReadServerHello returns 0 and fills four fields. The SessionID attribute and the certificate
// text are copied as they stand, while the Nonce and the first Extension's Data are
// Base64-decoded.
TEST(DskppServerHello, ReadsTheFourValues) {
  DskppServerHello hello;
  ASSERT_EQ(ReadServerHello(kHello, &hello), 0);
  EXPECT_EQ(hello.sessionId, "S-42");
  EXPECT_EQ(hello.certificate, "Q0VSVA==");  // kept as text
  EXPECT_EQ(hello.nonce, "NONCE");
  EXPECT_EQ(hello.extensionData, "EXTENSION");  // the first Extension

  // Spaces and line ends around the extension's text do not matter, as CR
  // (a character reference) or as the LF an XML parser makes of a CR.
  for (const char* around : {"  &#13; ", " \r\n  ", "\r", "\n\n   "}) {
    // Each variant puts the same whitespace on both sides of the extension text. The reader trims
    // it, including the CR that &#13; becomes, before decoding, so all four still give
    // "EXTENSION".
    ASSERT_EQ(
        ReadServerHello(
            Replace(kHello, "RVhURU5TSU9O", around + std::string("RVhURU5TSU9O") + around), &hello),
        0)
        << around;
    EXPECT_EQ(hello.extensionData, "EXTENSION");
  }
  // Inside the text they do.
  EXPECT_EQ(ReadServerHello(Replace(kHello, "RVhURU5TSU9O", "RVhURU5T&#13;SU9O"), &hello), 17);
}

TEST(DskppServerHello, RefusesEachMissingOrBadPartAtItsStep) {
  // Each pair holds an input and the step ReadServerHello returns for it. Step 1 covers anything
  // that does not parse: empty or half text, a DTD declaring an entity, one byte over
  // kMaxDskppMessage, or an opening tag renamed without its closing tag. Later steps name the
  // first bad part in reading order: SessionID 3 or empty 4, EncryptionKey 5, X509Data 6,
  // X509Certificate 7 or empty 8, Payload 9, Nonce 10, empty 11 or not Base64 12, Extensions 14,
  // Extension 15, Data 16, and extension text with whitespace at an edge or inside 17.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1},
      {kHello.substr(0, kHello.size() / 2), 1},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><x SessionID=\"&a;\"/>", 1},
      {std::string(kMaxDskppMessage + 1, ' '), 1},
      {Replace(kHello, "SessionID=", "SessionId="), 3},
      {Replace(kHello, "SessionID=\"S-42\"", "SessionID=\"\""), 4},
      {Replace(kHello, "<dskpp:EncryptionKey>", "<dskpp:EncryptionKeys>"), 1},
      {Replace(Replace(kHello, "<dskpp:EncryptionKey>", "<dskpp:Key>"), "</dskpp:EncryptionKey>",
               "</dskpp:Key>"),
       5},
      {Replace(Replace(kHello, "<ds:X509Data>", "<ds:X509>"), "</ds:X509Data>", "</ds:X509>"), 6},
      {Replace(kHello, "<ds:X509Certificate>Q0VSVA==</ds:X509Certificate>", ""), 7},
      {Replace(kHello, "Q0VSVA==", ""), 8},
      {Replace(Replace(kHello, "<dskpp:Payload>", "<dskpp:Body>"), "</dskpp:Payload>",
               "</dskpp:Body>"),
       9},
      {Replace(kHello, "<dskpp:Nonce>Tk9OQ0U=</dskpp:Nonce>", ""), 10},
      {Replace(kHello, "Tk9OQ0U=", ""), 11},
      {Replace(kHello, "Tk9OQ0U=", "Tk9O Q0U="), 12},
      {Replace(kHello, "Tk9OQ0U=", "Tk9OQ0U*"), 12},
      {Replace(kHello, "Tk9OQ0U=", "===="), 12},
      {Replace(kHello, "Tk9OQ0U=", "T"), 12},
      {Replace(Replace(kHello, "<dskpp:Extensions>", "<dskpp:Ext>"), "</dskpp:Extensions>",
               "</dskpp:Ext>"),
       14},
      {ReplaceAll(kHello, "dskpp:Extension>", "dskpp:X>"), 15},
      {Replace(kHello, "<Data>RVhURU5TSU9O</Data>", ""), 16},
      {Replace(kHello, "RVhURU5TSU9O", "   \r "), 17},
      {Replace(kHello, "RVhURU5TSU9O", "RVhURU5T\nSU9O"), 17},
      {Replace(kHello, "RVhURU5TSU9O", "\tRVhURU5TSU9O"), 17},
  };
  // Prints up to 400 characters of the failing input, enough to see which edit it carries.
  for (const auto& [text, step] : cases) {
    DskppServerHello hello;
    EXPECT_EQ(ReadServerHello(text, &hello), step) << text.substr(0, 400);
  }
}

TEST(DskppServerHello, LooksOnlyAmongDirectChildrenAndTakesTheFirstMatch) {
  // A SessionID, a Payload or a Nonce deeper in the document is not the one.
  DskppServerHello hello;
  // The reader searches only the root's direct children. A Payload wrapped one level deeper is
  // therefore reported at step 9, exactly as if it were absent.
  EXPECT_EQ(ReadServerHello(Replace(Replace(kHello, "<dskpp:Payload>", "<Wrap><dskpp:Payload>"),
                                    "</dskpp:Payload>", "</dskpp:Payload></Wrap>"),
                            &hello),
            9);
  // The first Payload wins, even when a later one would do.
  EXPECT_EQ(ReadServerHello(Replace(kHello, "<dskpp:Payload>",
                                    "<dskpp:Payload></dskpp:Payload><dskpp:Payload>"),
                            &hello),
            10);
  // Decoding stops at the first group that carries padding.
  ASSERT_EQ(ReadServerHello(Replace(kHello, "Tk9OQ0U=", "Tk8=T0tP"), &hello), 0);
  // The decoder stops after the first group that carries padding. "Tk8=" yields "NO", and the rest
  // is ignored rather than refused.
  EXPECT_EQ(hello.nonce, "NO");
  // A prefix is not part of an element's name.
  ASSERT_EQ(ReadServerHello(Replace(kHello, "<Data>RVhURU5TSU9O</Data>",
                                    "<dskpp:Data>RVhURU5TSU9O</dskpp:Data>"),
                            &hello),
            0);
  // A prefixed dskpp:Data still matches Data, because only the local name after the colon is
  // compared.
  EXPECT_EQ(hello.extensionData, "EXTENSION");
}

TEST(DskppServerHello, AnUndeclaredPrefixHidesNoElement) {
  // A service that leaves out xmlns:ds (or every declaration) writes the
  // same names; the parser keeps them whole, the reader compares the part
  // after the prefix.
  for (const std::string& text :
       {Replace(kHello, " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"", ""),
        Replace(Replace(kHello, " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"", ""),
                " xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\"", ""),
        ReplaceAll(ReplaceAll(kHello, "<Data>", "<xels:Data>"), "</Data>", "</xels:Data>")}) {
    // Three variants are tried: without the ds declaration, without any declaration, and with Data
    // under an undeclared xels prefix. Each must read the same four values as the unchanged
    // message.
    DskppServerHello hello;
    ASSERT_EQ(ReadServerHello(text, &hello), 0) << text;
    EXPECT_EQ(hello.sessionId, "S-42");
    EXPECT_EQ(hello.certificate, "Q0VSVA==");
    EXPECT_EQ(hello.nonce, "NONCE");
    EXPECT_EQ(hello.extensionData, "EXTENSION");
  }
}

// ---- final message ------------------------------------------------------------------

std::string Base64Of(const std::string& text) { return TestBase64(text); }

// The server time travels as Base64 of a small XML document whose root has a CurrentTime child.
// ReadServerFinal decodes and parses it, and for this text gets serverTime 1700000000.
const std::string kTime = Base64Of("<T><CurrentTime>1700000000</CurrentTime></T>");

// In the PSKC form, dskpp:KeyPackage holds a KeyContainer, which holds pskc:KeyPackage. Inside are
// an optional DeviceInfo and a Key whose Id, Algorithm and Issuer attributes and whose
// TimeInterval and Time PlainValues are read. The first Extension carries the payload, the second
// the server time, and Mac comes last.
const std::string kFinal =
    "<?xml version=\"1.0\"?>\n"
    "<dskpp:KeyProvServerFinished xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\" "
    "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\" Version=\"1.0\">\n"
    "<dskpp:KeyPackage><dskpp:KeyContainer><pskc:KeyPackage>"
    "<pskc:DeviceInfo><pskc:Manufacturer>XEL</pskc:Manufacturer></pskc:DeviceInfo>"
    "<pskc:Key Id=\"HW-1\" Algorithm=\"urn:totp\" Issuer=\"Korvane\"><pskc:Data>"
    "<pskc:TimeInterval><pskc:PlainValue>30</pskc:PlainValue></pskc:TimeInterval>"
    "<pskc:Time><pskc:PlainValue>1000</pskc:PlainValue></pskc:Time>"
    "</pskc:Data></pskc:Key></pskc:KeyPackage></dskpp:KeyContainer></dskpp:KeyPackage>\n"
    "<dskpp:Extensions><dskpp:Extension><Data>UEFZTE9BRA==</Data></dskpp:Extension>"
    "<dskpp:Extension><Data>" +
    kTime +
    "</Data></dskpp:Extension></dskpp:Extensions>\n"
    "<dskpp:Mac>TUFD</dskpp:Mac>\n"
    "</dskpp:KeyProvServerFinished>\n";

// The older form is chosen because the text contains SecretContainer. Its names are unprefixed and
// Mac comes first. Secret carries the type and Id attributes, with Issuer, Usage/TimeStep and Time
// as children.
const std::string kOlderFinal =
    "<?xml version=\"1.0\"?>\n"
    "<Finished>\n"
    "<Mac>TUFD</Mac>\n"
    "<KeyPackage><SecretContainer><Device><Secret type=\"HOTP\" Id=\"HW-2\">"
    "<Issuer>Older</Issuer><Usage><TimeStep>60</TimeStep></Usage><Time>7</Time>"
    "</Secret></Device></SecretContainer></KeyPackage>\n"
    "<Extensions><Extension><Data>UEFZTE9BRA==</Data></Extension>"
    "<Extension><Data>" +
    kTime +
    "</Data></Extension></Extensions>\n"
    "</Finished>\n";

TEST(DskppServerFinal, ReadsThePskcForm) {
  DskppServerFinal final;
  // For the PSKC form the reader sets olderForm false and Base64-decodes mac and payload. The Key
  // attributes fill credentialId, credentialType and issuer; TimeInterval gives timeStep and Time
  // gives startTime.
  ASSERT_EQ(ReadServerFinal(kFinal, &final), 0);
  EXPECT_FALSE(final.olderForm);
  EXPECT_EQ(final.mac, "MAC");
  EXPECT_EQ(final.payload, "PAYLOAD");
  EXPECT_TRUE(final.hasManufacturer);
  EXPECT_EQ(final.manufacturer, "XEL");
  EXPECT_EQ(final.credentialId, "HW-1");
  EXPECT_EQ(final.credentialType, "urn:totp");
  EXPECT_EQ(final.issuer, "Korvane");
  EXPECT_EQ(final.timeStep, 30u);
  EXPECT_EQ(final.startTime, 1000u);
  EXPECT_EQ(final.serverTime, 1700000000u);

  // Manufacturer and Issuer are optional.
  ASSERT_EQ(ReadServerFinal(Replace(Replace(kFinal,
                                            "<pskc:DeviceInfo><pskc:Manufacturer>XEL"
                                            "</pskc:Manufacturer></pskc:DeviceInfo>",
                                            ""),
                                    " Issuer=\"Korvane\"", ""),
                            &final),
            0);
  // Without DeviceInfo, hasManufacturer is false. A missing Issuer attribute leaves issuer empty
  // instead of failing the read.
  EXPECT_FALSE(final.hasManufacturer);
  EXPECT_EQ(final.issuer, "");
}

TEST(DskppServerFinal, AnUndeclaredPrefixHidesNoElement) {
  // Neither pskc nor dskpp declared, and the session attribute prefixed.
  const std::string text =
      Replace(Replace(Replace(kFinal, " xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\"", ""),
                      " xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\"", ""),
              " Id=\"HW-1\"", " pskc:Id=\"HW-1\"");
  DskppServerFinal final;
  // Attributes are matched by local name as well, so "pskc:Id" still gives credentialId, and
  // undeclared prefixes cost nothing.
  ASSERT_EQ(ReadServerFinal(text, &final), 0);
  EXPECT_EQ(final.mac, "MAC");
  EXPECT_EQ(final.credentialId, "HW-1");
  EXPECT_EQ(final.timeStep, 30u);
  EXPECT_EQ(final.startTime, 1000u);
  EXPECT_EQ(final.serverTime, 1700000000u);
}

TEST(DskppServerFinal, ReadsTheOlderFormWhenTheTextMentionsSecretContainer) {
  DskppServerFinal final;
  ASSERT_EQ(ReadServerFinal(kOlderFinal, &final), 0);
  EXPECT_TRUE(final.olderForm);
  EXPECT_EQ(final.credentialId, "HW-2");
  EXPECT_EQ(final.credentialType, "HOTP");
  EXPECT_EQ(final.issuer, "Older");
  EXPECT_EQ(final.timeStep, 60u);
  EXPECT_EQ(final.startTime, 7u);
  EXPECT_EQ(final.serverTime, 1700000000u);
  EXPECT_EQ(final.payload, "PAYLOAD");

  // The word anywhere, even in a comment, chooses the older form.
  EXPECT_EQ(ReadServerFinal(Replace(kFinal, "<dskpp:Mac>", "<!-- SecretContainer --><dskpp:Mac>"),
                            &final),
            13);
  // The choice of form is a plain search of the raw text, made before parsing. A comment holding
  // the word therefore sends kFinal to the older reader, which has already set olderForm and then
  // fails at step 13 for want of a SecretContainer element.
  EXPECT_TRUE(final.olderForm);
}

TEST(DskppServerFinal, RefusesEachMissingOrBadPartAtItsStep) {
  // Used below to rename only the opening TimeInterval tag. The closing tag no longer matches, so
  // the document fails to parse at step 1.
  const std::string inner = "<pskc:TimeInterval><pskc:PlainValue>30</pskc:PlainValue>";
  // Steps for the PSKC form: Mac missing 3 (a bare root too), empty 4, bad Base64 5; Extensions 7;
  // payload empty 10 or with a leading space 11, since no trimming happens here. Outer KeyPackage
  // 12. The first KeyContainer alone is examined, so an empty one placed before gives 14, as does
  // a missing pskc:KeyPackage. Then Key 16, Id 18 or empty 19, Algorithm 20 or empty 21, Data or
  // TimeInterval 23, value 24. A time step outside 1 to 255 or not a number gives 25. Time missing
  // 26, beyond 32 bits 27.
  const std::vector<std::pair<std::string, int>> pskc = {
      {"", 1},
      {kFinal.substr(0, kFinal.size() - 30), 1},
      {"<x/>", 3},
      {Replace(kFinal, "<dskpp:Mac>TUFD</dskpp:Mac>", ""), 3},
      {Replace(kFinal, "TUFD", ""), 4},
      {Replace(kFinal, "TUFD", "TU!D"), 5},
      {Replace(kFinal, "TUFD", "===="), 5},
      {Replace(Replace(kFinal, "<dskpp:Extensions>", "<dskpp:Ext>"), "</dskpp:Extensions>",
               "</dskpp:Ext>"),
       7},
      {Replace(kFinal, "UEFZTE9BRA==", ""), 10},
      {Replace(kFinal, "UEFZTE9BRA==", " UEFZTE9BRA=="), 11},
      {Replace(kFinal, "<dskpp:KeyContainer>",
               "<dskpp:KeyContainer><x/></dskpp:KeyContainer>"
               "<dskpp:KeyContainer>"),
       14},
      {Replace(Replace(kFinal, "<dskpp:KeyPackage>", "<dskpp:Package>"), "</dskpp:KeyPackage>",
               "</dskpp:Package>"),
       12},
      {Replace(Replace(kFinal, "<pskc:KeyPackage>", "<pskc:Package>"), "</pskc:KeyPackage>",
               "</pskc:Package>"),
       14},
      {Replace(Replace(kFinal, "<pskc:Key ", "<pskc:Secret "), "</pskc:Key>", "</pskc:Secret>"),
       16},
      {Replace(kFinal, " Id=\"HW-1\"", ""), 18},
      {Replace(kFinal, " Id=\"HW-1\"", " Id=\"\""), 19},
      {Replace(kFinal, " Algorithm=\"urn:totp\"", ""), 20},
      {Replace(kFinal, " Algorithm=\"urn:totp\"", " Algorithm=\"\""), 21},
      {Replace(Replace(kFinal, "<pskc:Data>", "<pskc:Values>"), "</pskc:Data>", "</pskc:Values>"),
       23},
      {Replace(Replace(kFinal, "<pskc:TimeInterval>", "<pskc:Interval>"), "</pskc:TimeInterval>",
               "</pskc:Interval>"),
       23},
      {Replace(kFinal, inner, "<pskc:TimeStep><pskc:PlainValue>30</pskc:PlainValue>"), 1},
      {Replace(kFinal, "<pskc:PlainValue>30</pskc:PlainValue>", ""), 24},
      {Replace(kFinal, ">30<", ">0<"), 25},
      {Replace(kFinal, ">30<", ">256<"), 25},
      {Replace(kFinal, ">30<", ">-30<"), 25},
      {Replace(kFinal, ">30<", ">30s<"), 25},
      {Replace(kFinal, "<pskc:PlainValue>1000</pskc:PlainValue>", ""), 26},
      {Replace(kFinal, ">1000<", ">4294967296<"), 27},
      {Replace(kFinal, "<dskpp:Extension><Data>" + kTime + "</Data></dskpp:Extension>", ""), 30},
      {Replace(kFinal, "<Data>" + kTime + "</Data>", "<Other/>"), 30},
      {Replace(kFinal, kTime, ""), 31},
      {Replace(kFinal, kTime, "!" + kTime), 32},
      {Replace(kFinal, kTime, Base64Of("not xml")), 33},
      {Replace(kFinal, kTime, Base64Of("<T><Time>5</Time></T>")), 34},
      {Replace(kFinal, kTime, Base64Of("<T><X><CurrentTime>5</CurrentTime></X></T>")), 34},
      {Replace(kFinal, kTime, Base64Of("<T><CurrentTime/></T>")), 35},
      {Replace(kFinal, kTime, Base64Of("<T><CurrentTime>soon</CurrentTime></T>")), 36},
  };
  // The server-time cases in the list run from 30, no second Extension or no Data, through 31
  // empty, 32 bad Base64, 33 not XML, 34 no CurrentTime directly under the root, 35 empty, and 36
  // not a number.
  for (const auto& [text, step] : pskc) {
    DskppServerFinal final;
    EXPECT_EQ(ReadServerFinal(text, &final), step) << text.substr(0, 600);
  }
  // Steps for the older form: Mac 3, payload 10, KeyPackage 12, SecretContainer 13 (the word
  // survives only in a comment), Device 14, Secret 15, Id 16, type missing 17 or anything but
  // exactly "HOTP" 18, since case counts. Issuer 19, which is required here unlike the PSKC form.
  // Then Usage 20, TimeStep 21, zero step 22, Time 23, Time not a number 24, and server time
  // without CurrentTime 34.
  const std::vector<std::pair<std::string, int>> older = {
      {Replace(kOlderFinal, "<Mac>TUFD</Mac>", ""), 3},
      {Replace(kOlderFinal, "UEFZTE9BRA==", ""), 10},
      {Replace(Replace(kOlderFinal, "<KeyPackage>", "<Package>"), "</KeyPackage>", "</Package>"),
       12},
      {Replace(Replace(kOlderFinal, "<SecretContainer>", "<!--SecretContainer--><Secrets>"),
               "</SecretContainer>", "</Secrets>"),
       13},
      {Replace(Replace(kOlderFinal, "<Device>", "<Dev>"), "</Device>", "</Dev>"), 14},
      {Replace(Replace(kOlderFinal, "<Secret ", "<Token "), "</Secret>", "</Token>"), 15},
      {Replace(kOlderFinal, " Id=\"HW-2\"", ""), 16},
      {Replace(kOlderFinal, "type=\"HOTP\"", ""), 17},
      {Replace(kOlderFinal, "type=\"HOTP\"", "type=\"TOTP\""), 18},
      {Replace(kOlderFinal, "type=\"HOTP\"", "type=\"hotp\""), 18},
      {Replace(kOlderFinal, "<Issuer>Older</Issuer>", ""), 19},
      {Replace(kOlderFinal, "<Usage><TimeStep>60</TimeStep></Usage>", ""), 20},
      {Replace(kOlderFinal, "<TimeStep>60</TimeStep>", ""), 21},
      {Replace(kOlderFinal, ">60<", ">0<"), 22},
      {Replace(kOlderFinal, "<Time>7</Time>", ""), 23},
      {Replace(kOlderFinal, ">7<", ">seven<"), 24},
      {Replace(kOlderFinal, kTime, Base64Of("<T/>")), 34},
  };
  for (const auto& [text, step] : older) {
    DskppServerFinal final;
    EXPECT_EQ(ReadServerFinal(text, &final), step) << text.substr(0, 600);
  }
}

// ---- records and digest ------------------------------------------------------------------

TEST(DskppRecords, TagLengthValueUpTo65535Bytes) {
  std::string out = "x";
  // A record is appended after what `out` already holds: one tag byte, a two-byte big-endian
  // length, then the value. Tag 3 with "abc" adds 03 00 03 and then the three letters.
  ASSERT_TRUE(AppendRecord(3, "abc", &out));
  EXPECT_EQ(out, std::string("x\x03\x00\x03"
                             "abc",
                             7));
  const std::string largest(0xFFFF, 'v');
  // 65535 bytes is the largest value, so its length is written as FF FF.
  ASSERT_TRUE(AppendRecord(6, largest, &out));
  EXPECT_EQ(out.substr(7, 3), std::string("\x06\xFF\xFF", 3));
  EXPECT_EQ(out.size(), 7u + 3 + 0xFFFF);
  const std::string before = out;
  // One byte more does not fit in the length, so the call returns false and leaves `out` exactly
  // as it was.
  EXPECT_FALSE(AppendRecord(6, largest + "v", &out));
  EXPECT_EQ(out, before);
}

TEST(DskppRecords, TheTimeRecordHasThirteenBytes) {
  // The record is 13 bytes. Four fixed bytes come first, then the step's low byte (30 is 0x1E),
  // then the second and third arguments as big-endian 32-bit numbers.
  EXPECT_EQ(TimeRecord(30, 0x01020304, 0xA0B0C0D0),
            std::string("\x01\x02\x06\x01\x1E\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 13));
  // Only the low 8 bits of the step fit.
  EXPECT_EQ(TimeRecord(0x1FF, 0, 0)[4], '\xFF');
}

TEST(DskppRecords, TheTranscriptDigestIsSha256OfTheThreeTexts) {
  std::string digest;
  // TranscriptDigest hashes the three texts joined in order with SHA-256. "a", "b" and "c"
  // therefore give the digest of "abc", and empty inputs still give a full 32-byte digest.
  ASSERT_TRUE(TranscriptDigest("a", "b", "c", &digest));
  unsigned char expected[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, expected);
  EXPECT_EQ(digest, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  ASSERT_TRUE(TranscriptDigest("", "", "", &digest));
  EXPECT_EQ(digest.size(), 32u);
}

}  // namespace
}  // namespace xel::test
