// Several service instances on one PostgreSQL database, started by the test
// (a private server of its own): an activation code issues one token and a
// code is accepted once across instances, wrong codes lock a token for all
// of them, an instance killed in the middle of its work loses and doubles
// nothing, a statement that fails leaves its connection fit for the next
// request, and a database that goes away (between requests or in the
// middle of one) and comes back is used again.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hermetic.h"
#include "local_servers.h"
#include "postgres_server.h"
#include "provisioning/ServerRequestResponse.h"
#include "service_client.h"
#include "token_response.h"

namespace xel::test {
namespace {

using provisioning::kOtpTypeEvent;

class ServicePostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PostgresServer::BinDir().empty())
        << "PostgreSQL's server programs are missing (scripts/setup installs postgresql)";
    server_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }
  // A service instance on the test's database.
  std::unique_ptr<ServiceProcess> Instance(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--iterations", "1000"});
    auto instance = std::make_unique<ServiceProcess>(arguments, server_->Uri());
    EXPECT_TRUE(instance->Running()) << instance->Log();
    // One request first: the HTTP library sets up its static parts on first
    // use, which is no place for sixteen threads at once.
    PostToService(*instance, "/provisioning", "x");
    return instance;
  }
  // Another session that holds the token's row until its COMMIT (then
  // PQfinish); null when it could not take it.
  PGconn* HoldRow(const std::string& tokenId) {
    PGconn* other = PQconnectdb(server_->Uri().c_str());
    PQclear(PQexec(other, "BEGIN"));
    const char* id = tokenId.c_str();
    PGresult* held = PQexecParams(other, "SELECT 1 FROM tokens WHERE id = $1 FOR UPDATE", 1,
                                  nullptr, &id, nullptr, nullptr, 0);
    const bool taken = PQntuples(held) == 1;
    PQclear(held);
    if (taken) return other;
    ADD_FAILURE() << PQerrorMessage(other);
    PQfinish(other);
    return nullptr;
  }
  std::unique_ptr<PostgresServer> server_;
};

TEST_F(ServicePostgres, TwoInstancesIssueACodeOnceAndAcceptACodeOnce) {
  std::vector<std::string> codes;
  for (int i = 0; i < 4; ++i)
    codes.push_back("--activation"), codes.push_back("PG-" + std::to_string(i));
  const auto a = Instance(codes);
  const auto b = Instance();
  ASSERT_TRUE(a->Running() && b->Running());
  // Sixteen clients ask for the same code, half at each instance: one token
  // is issued, and every client that got one got that one.
  std::vector<std::string> ids(16);
  std::vector<std::string> secrets(16);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        const IssuedToken t = AcquireFromService(i % 2 == 0 ? *a : *b, u"PG-0", kOtpTypeEvent);
        ids[static_cast<size_t>(i)] = t.id;
        secrets[static_cast<size_t>(i)] = t.secret;
      });
    }
    for (std::thread& t : clients) t.join();
  }
  const std::set<std::string> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), 1u) << *distinct.begin();
  ASSERT_FALSE(ids[0].empty());
  const ProgramResult listed =
      RunProgram(ServiceProgram().string(), "tokens --db '" + server_->Uri() + "'");
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;

  // Sixteen clients verify one code, half at each instance: accepted once.
  const std::string code = Hotp(secrets[0], 0);
  std::atomic<int> accepted{0};
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        const ServiceAnswer answer = PostVerify(i % 2 == 0 ? *a : *b, ids[0], code);
        if (answer.body.find("\"accepted\": true") != std::string::npos) ++accepted;
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_EQ(accepted.load(), 1);
  // The fifteen that lost were wrong codes in a row: the token is locked
  // for both instances.
  EXPECT_NE(PostVerify(*a, ids[0], Hotp(secrets[0], 1)).body.find("\"locked\": true"),
            std::string::npos);
  EXPECT_NE(PostVerify(*b, ids[0], Hotp(secrets[0], 1)).body.find("\"locked\": true"),
            std::string::npos);
  // What one instance issued, the other verifies; the administration
  // commands work on the database as on a file.
  const IssuedToken other = AcquireFromService(*b, u"PG-1", kOtpTypeEvent);
  ASSERT_FALSE(other.id.empty());
  EXPECT_NE(PostVerify(*a, other.id, Hotp(other.secret, 0)).body.find("\"accepted\": true"),
            std::string::npos);
  EXPECT_TRUE(b->Verify(other.id, Hotp(other.secret, 1)));
  EXPECT_EQ(RunProgram(ServiceProgram().string(), "unlock --db '" + server_->Uri() + "' " + ids[0])
                .status,
            0);
  EXPECT_TRUE(a->Verify(ids[0], Hotp(secrets[0], 1)));
}

TEST_F(ServicePostgres, AnInstanceKilledMidWayLosesAndDoublesNothing) {
  std::vector<std::string> arguments;
  for (int i = 0; i < 24; ++i) {
    arguments.push_back("--activation");
    arguments.push_back("KILL-" + std::to_string(i));
  }
  auto a = Instance(arguments);
  const auto b = Instance();
  // One token to verify codes of, through the instance that dies.
  const IssuedToken token = AcquireFromService(*a, u"KILL-0", kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  std::atomic<bool> stop{false};
  std::mutex guard;
  std::map<std::string, std::string> acquired;  // activation code -> token ID
  std::set<int> acceptedByA;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 1 + c; i < 24 && !stop; i += 4) {
        const std::string code = "KILL-" + std::to_string(i);
        // (Unanswered when the instance dies under it.)
        const IssuedToken t =
            AcquireFromService(*a, std::u16string(code.begin(), code.end()), kOtpTypeEvent, true);
        std::lock_guard<std::mutex> lock(guard);
        if (!t.id.empty()) acquired[code] = t.id;
      }
    });
  }
  clients.emplace_back([&] {
    for (int counter = 0; counter < 200 && !stop; ++counter) {
      const ServiceAnswer answer = PostVerify(*a, token.id, Hotp(token.secret, counter));
      std::lock_guard<std::mutex> lock(guard);
      if (answer.body.find("\"accepted\": true") != std::string::npos) acceptedByA.insert(counter);
    }
  });
  // Killed while requests are in its hands, once some were answered.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> lock(guard);
      if (acceptedByA.size() >= 3 && !acquired.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  a->Kill();
  stop = true;
  for (std::thread& t : clients) t.join();

  // Every activation code still gives a token at the other instance: the
  // one issued (sent again, as no code of it was verified), or a new one if
  // the killed instance issued none; never a used code with nothing kept.
  for (int i = 1; i < 24; ++i) {
    const std::string code = "KILL-" + std::to_string(i);
    const IssuedToken t =
        AcquireFromService(*b, std::u16string(code.begin(), code.end()), kOtpTypeEvent);
    EXPECT_FALSE(t.id.empty()) << code;
    if (acquired.count(code) != 0) {
      EXPECT_EQ(t.id, acquired[code]) << code;
    }
  }
  // No code the killed instance accepted is accepted again, and the token
  // goes on right after the last one.
  // (The last three only: more wrong codes in a row would lock the token.)
  ASSERT_FALSE(acceptedByA.empty());
  const int next = *acceptedByA.rbegin() + 1;
  int tried = 0;
  for (auto it = acceptedByA.rbegin(); it != acceptedByA.rend() && tried < 3; ++it, ++tried) {
    EXPECT_FALSE(b->Verify(token.id, Hotp(token.secret, static_cast<std::uint64_t>(*it))));
  }
  // (A code accepted whose answer never came moved the counter too.)
  bool found = false;
  for (int counter = next; counter <= next + 1 && !found; ++counter) {
    found = b->Verify(token.id, Hotp(token.secret, static_cast<std::uint64_t>(counter)));
  }
  EXPECT_TRUE(found);
}

// The relying party's key is looked up in the same exchange as the token's
// read.
TEST_F(ServicePostgres, ARelyingPartyKeyIsCheckedBeforeAnythingOfTheToken) {
  const auto a = Instance({"--activation", "RP-1"});
  const IssuedToken token = AcquireFromService(*a, u"RP-1", kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  ExpectKeyCheckedBeforeTheToken(*a, token);
}

TEST_F(ServicePostgres, AStatementThatFailsLeavesTheConnectionFitForTheNextRequest) {
  const auto a = Instance({"--activation", "ROW-1"});
  const IssuedToken token = AcquireFromService(*a, u"ROW-1", kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  const std::string key = RelyingPartyKey(*a);
  // Another session holds the token's row for longer than the service
  // waits for a row: the service's read fails in the middle of its
  // exchange with the server.
  PGconn* other = HoldRow(token.id);
  ASSERT_NE(other, nullptr);
  const ServiceAnswer waited = PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key);
  PQclear(PQexec(other, "COMMIT"));
  PQfinish(other);
  EXPECT_EQ(waited.status, 500) << waited.body;
  EXPECT_NE(a->Log().find("lock timeout"), std::string::npos) << a->Log();
  // The connection that met the error serves the next requests: each is
  // answered as ever, and the code counts once.
  EXPECT_NE(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key).body.find("\"accepted\": true"),
      std::string::npos);
  EXPECT_EQ(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key).body.find("\"accepted\": true"),
      std::string::npos);
  EXPECT_NE(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 1), key).body.find("\"accepted\": true"),
      std::string::npos);
}

TEST_F(ServicePostgres, ADatabaseThatGoesAwayInTheMiddleOfARequestIsUsedAgain) {
  const auto a = Instance({"--activation", "MID-1"});
  const IssuedToken token = AcquireFromService(*a, u"MID-1", kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  const std::string key = RelyingPartyKey(*a);
  // The request waits for the token's row, in the middle of its exchange
  // with the server, when the server goes away.
  PGconn* other = HoldRow(token.id);
  ASSERT_NE(other, nullptr);
  ServiceAnswer cut;
  std::thread request([&] { cut = PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key); });
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    PGresult* r = PQexec(other,
                         "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND application_name = 'xel-provisioning-service'");
    waiting = PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) != "0";
    PQclear(r);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting);
  server_->Stop();
  request.join();
  PQfinish(other);
  EXPECT_EQ(cut.status, 500) << cut.body;
  ASSERT_TRUE(server_->Start()) << server_->Log();
  // Back: nothing of the cut request was kept, and the code counts once.
  EXPECT_NE(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key).body.find("\"accepted\": true"),
      std::string::npos);
  EXPECT_EQ(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key).body.find("\"accepted\": true"),
      std::string::npos);
  EXPECT_NE(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 1), key).body.find("\"accepted\": true"),
      std::string::npos);
}

TEST_F(ServicePostgres, ADatabaseThatGoesAwayAndComesBackIsUsedAgain) {
  const auto a = Instance({"--activation", "BACK-1", "--activation", "BACK-2"});
  const IssuedToken token = AcquireFromService(*a, u"BACK-1", kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  const std::string key = RelyingPartyKey(*a);
  server_->Stop();
  // Gone: codes cannot be checked and activation codes are not touched;
  // the service says so and stays up.
  const ServiceAnswer down = PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key);
  EXPECT_NE(down.status, 200) << down.body;
  EXPECT_EQ(down.body.find("\"accepted\": true"), std::string::npos);
  // A server error, not a refused key: the relying party's key is good,
  // and a client that is told otherwise would not try again.
  EXPECT_EQ(down.status, 500) << down.body;
  EXPECT_EQ(down.body.find("key is needed"), std::string::npos) << down.body;
  EXPECT_TRUE(AcquireFromService(*a, u"BACK-2", kOtpTypeEvent).id.empty());
  EXPECT_EQ(PostToService(*a, "/provisioning", "x").status, 400);
  // Back: everything works again, nothing was used while it was away.
  ASSERT_TRUE(server_->Start()) << server_->Log();
  EXPECT_NE(
      PostVerifyWithKey(*a, token.id, Hotp(token.secret, 0), key).body.find("\"accepted\": true"),
      std::string::npos);
  EXPECT_FALSE(AcquireFromService(*a, u"BACK-2", kOtpTypeEvent).id.empty());
}

}  // namespace
}  // namespace xel::test
