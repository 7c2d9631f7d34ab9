#include "service_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <libxml/parser.h>

#include <map>
#include <mutex>

#include "hermetic.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/base64.h"

namespace xel::test {

namespace {
// libxml2's global state is set up before test threads use the product's
// request builder and reader at once.
const bool kParserReady = (xmlInitParser(), true);
}  // namespace

ServiceAnswer PostToService(const ServiceProcess& service, const std::string& path,
                            const std::string& body, const std::string& type) {
  httplib::Client client("127.0.0.1", service.Port());
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(60, 0);
  const auto result = client.Post(path, body, type);
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Retry-After")};
}

std::string RelyingPartyKey(const ServiceProcess& service) {
  static std::mutex guard;
  static std::map<std::string, std::string> keys;
  std::lock_guard<std::mutex> lock(guard);
  std::string& key = keys[service.Database().string()];
  if (key.empty()) {
    const ProgramResult added =
        RunProgram(ServiceProgram().string(), "rp add --db '" + service.Database().string() +
                                                  "' test-party-" + std::to_string(keys.size()));
    EXPECT_EQ(added.status, 0) << added.err;
    key = added.out.substr(0, added.out.find('\n'));
  }
  return key;
}

ServiceAnswer PostVerifyWithKey(const ServiceProcess& service, const std::string& tokenId,
                                const std::string& code, const std::string& key) {
  httplib::Client client("127.0.0.1", service.Port());
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
  const auto result = client.Post("/verify", headers, "token=" + tokenId + "&code=" + code,
                                  "application/x-www-form-urlencoded");
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Retry-After")};
}

ServiceAnswer PostVerify(const ServiceProcess& service, const std::string& tokenId,
                         const std::string& code) {
  return PostVerifyWithKey(service, tokenId, code, RelyingPartyKey(service));
}

IssuedToken AcquireFromService(const ServiceProcess& service, const std::u16string& code,
                               std::uint32_t otpType, bool mayGoUnanswered) {
  provisioning::CServerRequestResponse exchange(nullptr);
  store::CNQStoreError error;
  std::u16string request;
  std::u16string nonce;
  EXPECT_TRUE(exchange.PrepareRequest(code, otpType, u"SVC", &request, &error));
  EXPECT_TRUE(exchange.GetNonce(&nonce, &error));
  const ServiceAnswer answer = PostToService(service, "/provisioning", platform::Narrow(request));
  if (!mayGoUnanswered || answer.status != 0) {
    EXPECT_EQ(answer.status, 200);
  }
  store::CNQTokenInfoEx token;
  const std::u16string text = platform::Widen(answer.body);
  // 0x20: the items a software token may lack are optional, as on acquire.
  IssuedToken issued;
  if (!exchange.ParseResponse(text.c_str(), 0x20, &token, platform::Narrow(code), false, true,
                              nonce, &error)) {
    return issued;
  }
  issued.id = platform::Narrow(token.TokenId);
  EXPECT_TRUE(
      provisioning::Base64Decode(platform::Narrow(token.CredentialData->Secret), &issued.secret));
  return issued;
}

}  // namespace xel::test
