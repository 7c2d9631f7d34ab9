// The shared-secret requests: GetSharedSecret with its nonce, and
// GetServerTime with the reading of its reply.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"

namespace xel::test {
namespace {

using provisioning::CServerRequestResponse;

// Deleter for unique_ptr, so the parsed document is freed on every return path of Items.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Builds a request with no log. The success tests pair success with AppErr 40000, and both are
// checked here. Narrow turns the UTF-16 text into a std::string for searching.
std::string Request(std::uint32_t otpType, const std::u16string& code = u"AC-1",
                    const std::u16string& model = u"PFX") {
  CServerRequestResponse builder(nullptr);
  std::u16string request;
  store::CNQStoreError error;
  EXPECT_TRUE(builder.PrepareRequest(code, otpType, model, &request, &error));
  EXPECT_EQ(error.AppErr, 40000);
  return platform::Narrow(request);
}

// The names of the root's attributes and of its element children, in order.
std::vector<std::string> Items(const std::string& xml, std::string* rootName) {
  // XML_PARSE_NONET stops libxml2 from fetching anything from the network. Malformed input gives a
  // null document and an empty list, and rootName is left unchanged.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET));
  std::vector<std::string> names;
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) return names;
  *rootName = reinterpret_cast<const char*>(root->name);
  // Declarations read back as namespace definitions, in the order written.
  for (xmlNsPtr ns = root->nsDef; ns != nullptr; ns = ns->next) {
    // libxml2 keeps declarations in nsDef apart from the other attributes, so they always come
    // first in the list. The list cannot show how they are mixed with other attributes in the
    // source text.
    names.push_back(ns->prefix ? "xmlns:" + std::string(reinterpret_cast<const char*>(ns->prefix))
                               : "xmlns");
  }
  for (xmlAttrPtr a = root->properties; a != nullptr; a = a->next) {
    // The prefix comes from the namespace the attribute resolved to, so schemaLocation appears as
    // "xsi:schemaLocation".
    names.push_back((a->ns && a->ns->prefix
                         ? std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":"
                         : std::string()) +
                    reinterpret_cast<const char*>(a->name));
  }
  for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
    // Text and comment nodes are skipped, so indentation does not change the list.
    if (c->type == XML_ELEMENT_NODE) names.push_back(reinterpret_cast<const char*>(c->name));
  }
  return names;
}

TEST(SharedSecretRequest, ItemsInOrderForEventAndTimeTokens) {
  const std::vector<std::string> attributes = {
      "xmlns", "xmlns:ds", "xmlns:xsi", "xsi:schemaLocation", "Id", "Version"};
  struct Case {
    std::uint32_t type;
    std::vector<std::string> elements;
  } cases[] = {
      {1,
       {"TokenModel", "ActivationCode", "OtpAlgorithm", "SharedSecretDeliveryMethod",
        "SupportedEncryptionAlgorithm"}},
      {2,
       {"TokenModel", "ActivationCode", "OtpAlgorithm", "ClockDrift", "SharedSecretDeliveryMethod",
        "SupportedEncryptionAlgorithm"}},
  };
  for (const Case& c : cases) {
    const std::string xml = Request(c.type);
    std::string root;
    std::vector<std::string> expected = attributes;
    expected.insert(expected.end(), c.elements.begin(), c.elements.end());
    EXPECT_EQ(Items(xml, &root), expected) << xml;
    EXPECT_EQ(root, "GetSharedSecret");
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(xml.find(std::string("xsi:schemaLocation=\"") + provisioning::kServiceNamespace +
                       "uaservice.xsd\""),
              std::string::npos);
    EXPECT_NE(xml.find("Version=\"2.0\""), std::string::npos);
    EXPECT_NE(xml.find("<OtpAlgorithm type=\"HMAC-SHA1-TRUNC-6DIGITS\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<SharedSecretDeliveryMethod>HTTPS</SharedSecretDeliveryMethod>"),
              std::string::npos);
    EXPECT_NE(xml.find("<SupportedEncryptionAlgorithm>PBE-AES128-CBC</"), std::string::npos);
    // The test requires ClockDrift to be present for type 2 and absent for type 1.
    EXPECT_EQ(xml.find("<ClockDrift>0</ClockDrift>") != std::string::npos, c.type == 2);
  }
  CServerRequestResponse builder(nullptr);
  std::u16string request;
  store::CNQStoreError error;
  // A type other than 1 or 2 is refused, with an error other than 40000.
  EXPECT_FALSE(builder.PrepareRequest(u"AC", 3, u"P", &request, &error));
  EXPECT_NE(error.AppErr, 40000);
}

TEST(SharedSecretRequest, ValuesAreTextNeverMarkup) {
  // The code and model contain <, > and &, which must appear as entities, not as markup.
  const std::string xml = Request(1, u"a<b>&c", u"P&Q");
  EXPECT_NE(xml.find("<ActivationCode>a&lt;b&gt;&amp;c</ActivationCode>"), std::string::npos);
  EXPECT_NE(xml.find("<TokenModel>P&amp;Q</TokenModel>"), std::string::npos);
}

TEST(SharedSecretRequest, DeviceIdOnlyWhenThePartnerValueExists) {
  // Before the Partner value is written to the registry, the request has no DeviceId.
  EXPECT_EQ(Request(1).find("DeviceId"), std::string::npos);
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE,
                                   u"SOFTWARE\\Wow6432Node\\Korvane\\XEL Access Client", u"Partner",
                                   u"Acme Devices"),
            0);
  // The expected text also fixes the indentation: two spaces per level.
  EXPECT_NE(Request(1).find("<DeviceId>\n    <Manufacturer>Acme Devices</Manufacturer>\n  "
                            "</DeviceId>"),
            std::string::npos)
      << Request(1);
}

TEST(SharedSecretRequest, TheNonceIsTheUtcTimeAndTheHostNameAndIsTheRequestsId) {
  platform::FixedClock clock(1000000000);  // Sun Sep  9 01:46:40 2001 UTC
  platform::ScopedClock scoped(&clock);
  CServerRequestResponse builder(nullptr);
  std::u16string request;
  store::CNQStoreError error;
  ASSERT_TRUE(builder.PrepareRequest(u"AC", 1, u"P", &request, &error));
  std::u16string nonce;
  // The nonce is the fixed UTC time in asctime form without its newline, then a space, then the
  // host name.
  ASSERT_TRUE(builder.GetNonce(&nonce, &error));
  char host[101] = {};
  ASSERT_EQ(platform::gethostname(host, sizeof host), 0);
  EXPECT_EQ(platform::Narrow(nonce), std::string("Sun Sep  9 01:46:40 2001 ") + host);
  // The same nonce is used as the request's Id attribute.
  EXPECT_NE(platform::Narrow(request).find("Id=\"" + platform::Narrow(nonce) + "\""),
            std::string::npos);
}

TEST(ServerTime, TheRequestIsFixedText) {
  const std::string ns = provisioning::kServiceNamespace;
  // The whole request is constant text, including its fixed Id, so it needs no nonce or clock.
  EXPECT_EQ(CServerRequestResponse::GetServerTimeRequest(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GetServerTime xmlns=\"" + ns +
                "\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
                ns + "\" Version=\"2.0\" Id=\"GAJA6366\"/>\n");
}

TEST(ServerTime, TheReplyIsReadBetweenItsFirstTags) {
  struct Case {
    const char* reply;
    std::int64_t time;
  } cases[] = {
      {"<R><UTCTimestamp>1700000000</UTCTimestamp></R>", 1700000000},
      {"no xml at all <UTCTimestamp> 42\n</UTCTimestamp>", 42},
      {"<UTCTimestamp>5</UTCTimestamp><UTCTimestamp>6</UTCTimestamp>", 5},
      {"</UTCTimestamp>1<UTCTimestamp>7</UTCTimestamp>", 7},
      {"<UTCTimestamp>12", -1},
      {"<UTCTimestamp></UTCTimestamp>", -1},
      {"<UTCTimestamp>-5</UTCTimestamp>", -1},
      {"<UTCTimestamp>12abc</UTCTimestamp>", -1},
      {"<UTCTimestamp>99999999999999999999999</UTCTimestamp>", -1},
      {"<utctimestamp>1</utctimestamp>", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CServerRequestResponse::ReadServerTime(c.reply), c.time) << c.reply;
  }
}

}  // namespace
}  // namespace xel::test
