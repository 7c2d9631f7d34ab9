// Guessing against the service: wrong security codes lock a token for
// longer and longer until a good code comes, and failed activation
// attempts are limited per client address and for all clients together,
// with used and unknown codes answered alike.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>

#include "hermetic.h"
#include "local_servers.h"
#include "provisioning/ServerRequestResponse.h"
#include "service_client.h"
#include "token_response.h"

namespace xel::test {
namespace {

// Six-digit codes that none of the token's first `counters` counters give.
std::vector<std::string> WrongCodes(const std::string& secret, int counters, int count) {
  std::set<std::string> right;
  for (int i = 0; i < counters; ++i) right.insert(Hotp(secret, static_cast<std::uint64_t>(i)));
  std::vector<std::string> wrong;
  for (int n = 0; static_cast<int>(wrong.size()) < count; ++n) {
    const std::string code = std::to_string(100000 + (n * 7919) % 900000);
    if (right.count(code) == 0) wrong.push_back(code);
  }
  return wrong;
}

bool Has(const ServiceAnswer& answer, const std::string& text) {
  return answer.body.find(text) != std::string::npos;
}

TEST(ServiceAttemptLimits, WrongCodesInARowLockTheTokenLongerEachTimeUntilAGoodOne) {
  const std::filesystem::path db = TestRoot() / "locks.db";
  IssuedToken token;
  std::vector<std::string> wrong;
  {
    ServiceProcess service({"--activation", "L-1", "--iterations", "1000"}, db);
    ASSERT_TRUE(service.Running()) << service.Log();
    token = AcquireFromService(service, u"L-1", provisioning::kOtpTypeEvent);
    ASSERT_FALSE(token.id.empty());
    wrong = WrongCodes(token.secret, 40, 20);
    // Four wrong codes are answered as wrong, the fifth locks for 30 s.
    for (int i = 0; i < 4; ++i) {
      const ServiceAnswer answer = PostVerify(service, token.id, wrong[static_cast<size_t>(i)]);
      EXPECT_TRUE(Has(answer, "\"accepted\": false")) << answer.body;
      EXPECT_FALSE(Has(answer, "locked")) << i << answer.body;
      EXPECT_EQ(answer.retryAfter, "") << i;
    }
    ServiceAnswer answer = PostVerify(service, token.id, wrong[4]);
    EXPECT_TRUE(Has(answer, "\"locked\": true, \"retry_after\": 30")) << answer.body;
    EXPECT_EQ(answer.retryAfter, "30");
    EXPECT_TRUE(Has(answer, "locked for 30 s after 5 wrong codes in a row")) << answer.body;
    // While locked even the right code is not looked at, and the lock stays.
    answer = PostVerify(service, token.id, Hotp(token.secret, 0));
    EXPECT_TRUE(Has(answer, "\"accepted\": false")) << answer.body;
    EXPECT_TRUE(Has(answer, "\"locked\": true")) << answer.body;
    EXPECT_FALSE(answer.retryAfter.empty());
    EXPECT_NE(service.Log().find(" locked (the token is locked for"), std::string::npos)
        << service.Log();
    // The command line on the same file says so too.
    const ProgramResult cli =
        RunProgram(ServiceProgram().string(),
                   "verify --db '" + db.string() + "' " + token.id + " " + Hotp(token.secret, 0));
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(cli.out.rfind("locked: ", 0), 0u) << cli.out;
  }
  {
    // Past the lock (the service's clock 31 s on), the next wrong code
    // locks for twice as long.
    ServiceProcess later({"--clock-offset", "31"}, db);
    ASSERT_TRUE(later.Running()) << later.Log();
    const ServiceAnswer answer = PostVerify(later, token.id, wrong[5]);
    EXPECT_TRUE(Has(answer, "\"retry_after\": 60")) << answer.body;
  }
  {
    // Past that one, a good code is accepted and forgives the wrong ones:
    // four wrong codes again lock nothing.
    ServiceProcess later({"--clock-offset", "92"}, db);
    ASSERT_TRUE(later.Running()) << later.Log();
    EXPECT_TRUE(Has(PostVerify(later, token.id, Hotp(token.secret, 0)), "\"accepted\": true"));
    for (int i = 6; i < 10; ++i) {
      const ServiceAnswer answer = PostVerify(later, token.id, wrong[static_cast<size_t>(i)]);
      EXPECT_FALSE(Has(answer, "locked")) << i << answer.body;
    }
    EXPECT_TRUE(Has(PostVerify(later, token.id, Hotp(token.secret, 1)), "\"accepted\": true"));
  }
}

TEST(ServiceAttemptLimits, FailedActivationsAreLimitedPerAddressAndOverall) {
  // The service trusts 127.0.0.1 as its reverse proxy, so that the test
  // can speak for many client addresses.
  const std::filesystem::path db = TestRoot() / "activations.db";
  ServiceProcess service({"--activation", "GOOD-1", "--activation", "GOOD-2", "--iterations",
                          "1000", "--trusted-proxy", "127.0.0.1"},
                         db);
  ASSERT_TRUE(service.Running()) << service.Log();
  auto activateAt = [&](const ServiceProcess& at, const std::string& code,
                        const std::string& from) {
    provisioning::CServerRequestResponse exchange(nullptr);
    store::CNQStoreError error;
    std::u16string request;
    EXPECT_TRUE(exchange.PrepareRequest(std::u16string(code.begin(), code.end()),
                                        provisioning::kOtpTypeEvent, u"G", &request, &error));
    httplib::Client client("127.0.0.1", at.Port());
    client.set_read_timeout(60, 0);
    const auto result = client.Post("/provisioning", {{"X-Forwarded-For", "203.0.113.9, " + from}},
                                    std::string(request.begin(), request.end()), "text/xml");
    return result ? ServiceAnswer{result->status, result->body,
                                  result->get_header_value("Retry-After")}
                  : ServiceAnswer{};
  };
  auto activate = [&](const std::string& code, const std::string& from) {
    return activateAt(service, code, from);
  };
  // A used code and an unknown one answer alike.
  // (A used code whose token had a code accepted: before that, the token
  // would be sent again.)
  const IssuedToken good = AcquireFromService(service, u"GOOD-1", provisioning::kOtpTypeEvent);
  ASSERT_FALSE(good.id.empty());
  ASSERT_TRUE(Has(PostVerify(service, good.id, Hotp(good.secret, 0)), "\"accepted\": true"));
  const ServiceAnswer used = activate("GOOD-1", "198.51.100.1");
  const ServiceAnswer unknown = activate("NO-SUCH-CODE", "198.51.100.1");
  EXPECT_TRUE(Has(used, "<ReasonCode>0101</ReasonCode>")) << used.body;
  EXPECT_TRUE(Has(unknown, "<ReasonCode>0101</ReasonCode>")) << unknown.body;

  // Ten failures per address: the eleventh attempt is refused unlooked-at,
  // even with a good code; other addresses go on.
  for (int i = 2; i < 10; ++i) {
    EXPECT_EQ(activate("GUESS-" + std::to_string(i), "198.51.100.1").status, 200);
  }
  const ServiceAnswer blocked = activate("GOOD-2", "198.51.100.1");
  EXPECT_EQ(blocked.status, 429) << blocked.body;
  EXPECT_NE(service.Log().find("198.51.100.1 POST /provisioning 429"), std::string::npos);
  EXPECT_EQ(blocked.retryAfter, "600");
  // A hundred failures of everyone together only slow guessing down: an
  // address that failed once in its window is refused, one that has not
  // still has its code looked at, so that a person with a good code gets
  // in whatever others guess.
  for (int i = 10; i < 100; ++i) {
    const ServiceAnswer answer =
        activate("GUESS-" + std::to_string(i), "198.51.100." + std::to_string(10 + i / 10));
    EXPECT_EQ(answer.status, 200) << i;
  }
  const ServiceAnswer firstTry = activate("GUESS-FRESH", "198.51.100.150");
  EXPECT_TRUE(Has(firstTry, "<ReasonCode>0101</ReasonCode>")) << firstTry.body;
  EXPECT_EQ(activate("GUESS-AGAIN", "198.51.100.150").status, 429);
  const ServiceAnswer person = activate("GOOD-2", "198.51.100.200");
  EXPECT_TRUE(Has(person, "<ReasonCode>0000</ReasonCode>")) << person.body;
  // Once the window is over (the service's clock ten minutes on) the
  // addresses that were refused are heard again.
  ServiceProcess later(
      {"--iterations", "1000", "--clock-offset", "601", "--trusted-proxy", "127.0.0.1"}, db);
  ASSERT_TRUE(later.Running()) << later.Log();
  EXPECT_EQ(activateAt(later, "GUESS-LATER", "198.51.100.1").status, 200);
  EXPECT_EQ(activateAt(later, "GUESS-LATER", "198.51.100.150").status, 200);
}

TEST(ServiceAttemptLimits, TheActivationLimitsAreOptions) {
  // One failure per address, none overall: the second guess of an
  // address is refused, other addresses go on however many failed.
  ServiceProcess service({"--iterations", "1000", "--trusted-proxy", "127.0.0.1",
                          "--activation-failures-per-address", "1", "--activation-failures-overall",
                          "0", "--activation-window", "60"});
  ASSERT_TRUE(service.Running()) << service.Log();
  auto activate = [&](const std::string& from) {
    provisioning::CServerRequestResponse exchange(nullptr);
    store::CNQStoreError error;
    std::u16string request;
    EXPECT_TRUE(exchange.PrepareRequest(u"NOT-A-CODE", provisioning::kOtpTypeEvent, u"G", &request,
                                        &error));
    httplib::Client client("127.0.0.1", service.Port());
    client.set_read_timeout(60, 0);
    const auto result = client.Post("/provisioning", {{"X-Forwarded-For", from}},
                                    std::string(request.begin(), request.end()), "text/xml");
    return result ? ServiceAnswer{result->status, result->body,
                                  result->get_header_value("Retry-After")}
                  : ServiceAnswer{};
  };
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(activate("198.51.100." + std::to_string(i)).status, 200) << i;
  }
  const ServiceAnswer again = activate("198.51.100.7");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.retryAfter, "60");
}

}  // namespace
}  // namespace xel::test
