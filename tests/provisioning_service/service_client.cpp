/*
 * Helpers through which tests talk to a running service over HTTP on 127.0.0.1. They post raw
 * bodies, post /verify forms with a relying party's bearer key, obtain a token through the
 * product's own provisioning request and response code, and check that the key is checked before
 * anything about the token. Keys are created with the service program's "rp add" command once per
 * database and cached across threads. When no reply arrives, a helper returns a default answer,
 * which AcquireFromService tells apart by a status of 0.
 */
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
#include "token_response.h"

namespace xel::test {

namespace {
// libxml2's global state is set up before test threads use the product's
// request builder and reader at once.
const bool kParserReady = (xmlInitParser(), true);
}  // namespace

ServiceAnswer PostToService(const ServiceProcess& service, const std::string& path,
                            const std::string& body, const std::string& type) {
  // Each call makes its own client, so concurrent test threads share no connection.
  httplib::Client client("127.0.0.1", service.Port());
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(60, 0);
  const auto result = client.Post(path, body, type);
  // A refused or timed-out request returns the empty answer.
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Retry-After")};
}

std::string RelyingPartyKey(const ServiceProcess& service) {
  // The mutex and map are static because many client threads ask for keys at once; the map is
  // keyed by the database string.
  static std::mutex guard;
  static std::map<std::string, std::string> keys;
  std::lock_guard<std::mutex> lock(guard);
  // operator[] inserts an empty entry first, so keys.size() already counts this database: the
  // first database's party is named test-party-1.
  std::string& key = keys[service.Database().string()];
  if (key.empty()) {
    const ProgramResult added =
        RunProgram(ServiceProgram().string(), "rp add --db '" + service.Database().string() +
                                                  "' test-party-" + std::to_string(keys.size()));
    EXPECT_EQ(added.status, 0) << added.err;
    // The key is the first line of the output. If the command failed, the key stays empty and the
    // next call runs the command again.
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
  // An empty key sends no Authorization header at all.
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
  // GetNonce retrieves the nonce that PrepareRequest put in the request, so that ParseResponse can
  // match the reply against it.
  EXPECT_TRUE(exchange.PrepareRequest(code, otpType, u"SVC", &request, &error));
  EXPECT_TRUE(exchange.GetNonce(&nonce, &error));
  const ServiceAnswer answer = PostToService(service, "/provisioning", platform::Narrow(request));
  // With mayGoUnanswered a missing reply (status 0) is tolerated, but any reply that did come must
  // still be 200.
  if (!mayGoUnanswered || answer.status != 0) {
    EXPECT_EQ(answer.status, 200);
  }
  store::CNQTokenInfoEx token;
  const std::u16string text = platform::Widen(answer.body);
  // 0x20: the items a software token may lack are optional, as on acquire.
  IssuedToken issued;
  // A failed parse returns an empty id and secret, which callers read as no token issued.
  if (!exchange.ParseResponse(text.c_str(), 0x20, &token, platform::Narrow(code), false, true,
                              nonce, &error)) {
    return issued;
  }
  issued.id = platform::Narrow(token.TokenId);
  // The secret is decoded from base64 into the raw bytes that Hotp uses.
  EXPECT_TRUE(
      provisioning::Base64Decode(platform::Narrow(token.CredentialData->Secret), &issued.secret));
  return issued;
}

void ExpectKeyCheckedBeforeTheToken(const ServiceProcess& service, const IssuedToken& token) {
  const std::string key = RelyingPartyKey(service);
  std::string unknown = key;
  // Flipping the last character between '0' and '1' always gives a key that differs from the real
  // one.
  unknown.back() = unknown.back() == '0' ? '1' : '0';
  const std::string good = Hotp(token.secret, 0);
  // bad always differs from good, even when the good code happens to be 000000.
  const std::string bad = good == "000000" ? "111111" : "000000";
  struct Case {
    std::string key, tokenId, code;
    int status;
    const char* body;
  };
  // Six wrong codes with the unknown key are more than lock a token. The good code is accepted
  // later with the real key, which shows that none of them counted; sending it a second time gives
  // a mismatch because the counter has moved.
  const Case cases[] = {
      // More wrong codes than lock a token: none is counted without a key.
      {unknown, token.id, bad, 401, "relying party's key"},
      {unknown, token.id, bad, 401, "relying party's key"},
      {unknown, token.id, bad, 401, "relying party's key"},
      {unknown, token.id, bad, 401, "relying party's key"},
      {unknown, token.id, bad, 401, "relying party's key"},
      {unknown, token.id, bad, 401, "relying party's key"},
      {unknown, token.id, good, 401, "relying party's key"},
      {unknown, "NO-SUCH-TOKEN", good, 401, "relying party's key"},
      {unknown, token.id, "12ab", 401, "relying party's key"},
      {key, "NO-SUCH-TOKEN", good, 200, "no token with that ID"},
      {key, token.id, "12ab", 200, "six digits"},
      {key, token.id, good, 200, "\"accepted\": true"},
      {key, token.id, good, 200, "the code does not match"},
  };
  for (const Case& c : cases) {
    const ServiceAnswer answer = PostVerifyWithKey(service, c.tokenId, c.code, c.key);
    EXPECT_EQ(answer.status, c.status) << c.tokenId << " " << c.code << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
  }
  const ProgramResult listed =
      RunProgram(ServiceProgram().string(), "rp list --db '" + service.Database().string() + "'");
  // The party's name is the first tab-separated field of the listing's first line.
  const std::string party = listed.out.substr(0, listed.out.find('\t'));
  ASSERT_FALSE(party.empty()) << listed.out << listed.err;
  ASSERT_EQ(RunProgram(ServiceProgram().string(),
                       "rp remove --db '" + service.Database().string() + "' " + party)
                .status,
            0);
  // After removal the same key gets 401, and the log records the reason.
  const ServiceAnswer removed = PostVerifyWithKey(service, token.id, Hotp(token.secret, 1), key);
  EXPECT_EQ(removed.status, 401) << removed.body;
  EXPECT_NE(service.Log().find("POST /verify 401 (no valid relying-party key)"), std::string::npos);
}

}  // namespace xel::test
