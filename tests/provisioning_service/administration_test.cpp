// The administrator's commands on the service's database, beside a running
// service: new activation codes, the tokens' states, revoking, unlocking,
// and bringing an event token back in step.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>

#include "hermetic.h"
#include "local_servers.h"
#include "platform/clock.h"
#include "provisioning/ServerRequestResponse.h"
#include "service_client.h"
#include "token_response.h"

namespace xel::test {
namespace {

ProgramResult Admin(const ServiceProcess& service, const std::string& arguments) {
  // Command, then the database, then the rest.
  const std::size_t space = arguments.find(' ');
  return RunProgram(ServiceProgram().string(),
                    arguments.substr(0, space) + " --db '" + service.Database().string() + "'" +
                        (space == std::string::npos ? std::string() : arguments.substr(space)));
}

std::string Line(const std::string& listing, const std::string& id) {
  const std::size_t at = listing.find(id);
  return at == std::string::npos ? "" : listing.substr(at, listing.find('\n', at) - at);
}

TEST(ServiceAdministration, IssuedCodesAreFreshPrivateAndWork) {
  ServiceProcess service({"--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const std::filesystem::path file = TestRoot() / "codes.txt";
  ProgramResult r = Admin(service, "issue --count 50 --out '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("50 activation code(s) written to"), std::string::npos) << r.out;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::set<std::string> codes;
  std::istringstream lines(ReadFile(file));
  const std::regex shape("[2-9A-HJ-NP-Z]{4}(-[2-9A-HJ-NP-Z]{4}){3}");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    codes.insert(line);
  }
  EXPECT_EQ(codes.size(), 50u);
  // Printed when no file is named; the running service takes them at once.
  r = Admin(service, "issue");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string printed = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(std::regex_match(printed, shape)) << r.out;
  for (const std::string& code : {*codes.begin(), printed}) {
    EXPECT_FALSE(AcquireFromService(service, std::u16string(code.begin(), code.end()),
                                    provisioning::kOtpTypeEvent)
                     .id.empty())
        << code;
  }
  // No code reaches the service's log.
  EXPECT_EQ(service.Log().find(printed), std::string::npos);
}

TEST(ServiceAdministration, TokensShowTheirStateAndCanBeUnlockedAndRevoked) {
  ServiceProcess service({"--activation", "S-1", "--activation", "S-2", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken first = AcquireFromService(service, u"S-1", provisioning::kOtpTypeEvent);
  const IssuedToken second = AcquireFromService(service, u"S-2", provisioning::kOtpTypeTime);
  ASSERT_FALSE(first.id.empty());
  ASSERT_FALSE(second.id.empty());
  // Five wrong codes lock the first token.
  std::set<std::string> right;
  for (int i = 0; i < 20; ++i) right.insert(Hotp(first.secret, static_cast<std::uint64_t>(i)));
  int wrong = 0;
  for (int n = 100000; wrong < 5; n += 7919) {
    if (right.count(std::to_string(n)) != 0) continue;
    PostVerify(service, first.id, std::to_string(n));
    ++wrong;
  }
  ProgramResult r = Admin(service, "tokens");
  EXPECT_NE(Line(r.out, first.id).find("locked until "), std::string::npos) << r.out;
  EXPECT_NE(Line(r.out, first.id).find("(5 wrong codes in a row)"), std::string::npos) << r.out;
  EXPECT_NE(Line(r.out, second.id).find("\tactive"), std::string::npos) << r.out;
  // Unlocked, the right code passes.
  r = Admin(service, "unlock " + first.id);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(PostVerify(service, first.id, Hotp(first.secret, 0)).body.find("\"accepted\": true"),
            std::string::npos);
  // Revoked, no code passes any more, over HTTP or from the command line.
  r = Admin(service, "revoke " + first.id);
  EXPECT_EQ(r.status, 0) << r.err;
  const ServiceAnswer refused = PostVerify(service, first.id, Hotp(first.secret, 1));
  EXPECT_NE(refused.body.find("the token has been revoked"), std::string::npos) << refused.body;
  EXPECT_FALSE(service.Verify(first.id, Hotp(first.secret, 2)));
  EXPECT_NE(Line(Admin(service, "tokens").out, first.id).find("\trevoked"), std::string::npos);

  const struct {
    std::string arguments;
    int status;
    const char* says;
  } cases[] = {
      {"revoke NO-SUCH-TOKEN", 1, "no token with the ID 'NO-SUCH-TOKEN'"},
      {"unlock", 2, "unlock takes TOKEN-ID"},
      {"resync " + first.id + " 123456", 2, "resync takes TOKEN-ID CODE NEXT-CODE"},
      {"issue --count 0", 2, "--count needs 1..100000"},
      {"issue --out /nonexistent/folder/codes", 1, "cannot write /nonexistent/folder/codes.tmp"},
  };
  for (const auto& c : cases) {
    r = Admin(service, c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << c.arguments << ": " << r.err;
  }
}

TEST(ServiceAdministration, ResyncBringsAnEventTokenBackFromFarAhead) {
  ServiceProcess service({"--activation", "R-1", "--activation", "R-2", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken token = AcquireFromService(service, u"R-1", provisioning::kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  // A page burned 5000 codes: the person's next ones are far beyond the
  // look-ahead.
  EXPECT_FALSE(service.Verify(token.id, Hotp(token.secret, 5000)));
  ProgramResult r = Admin(service, "resync " + token.id + " " + Hotp(token.secret, 5000) + " " +
                                       Hotp(token.secret, 5002));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no two consecutive codes"), std::string::npos) << r.out;
  r = Admin(service,
            "resync " + token.id + " " + Hotp(token.secret, 5000) + " " + Hotp(token.secret, 5001));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("counter 0 -> 5002"), std::string::npos) << r.out;
  // The codes used for it are spent; the next one passes.
  EXPECT_FALSE(service.Verify(token.id, Hotp(token.secret, 5001)));
  EXPECT_TRUE(service.Verify(token.id, Hotp(token.secret, 5002)));
}

TEST(ServiceAdministration, ResyncFindsTheDriftOfATimeTokenAndKeepsIt) {
  // Hour-long steps, so that the test's clock and the service's agree on
  // the step throughout.
  ServiceProcess service({"--activation", "D-1", "--iterations", "1000", "--time-step", "3600"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken token = AcquireFromService(service, u"D-1", provisioning::kOtpTypeTime);
  ASSERT_FALSE(token.id.empty());
  const std::int64_t now = platform::Time64() / 3600;
  auto code = [&](std::int64_t step) {
    return Hotp(token.secret, static_cast<std::uint64_t>(step));
  };
  // The token's clock runs 40 steps ahead: its codes are beyond the
  // window, and two that do not follow each other bring nothing.
  EXPECT_FALSE(service.Verify(token.id, code(now + 40)));
  ProgramResult r =
      Admin(service, "resync " + token.id + " " + code(now + 40) + " " + code(now + 42));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no two consecutive codes"), std::string::npos) << r.out;
  r = Admin(service, "resync " + token.id + " " + code(now + 40) + " " + code(now + 41));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("drift 41 steps"), std::string::npos) << r.out;
  // The codes used for it are spent; the token's next step passes, and
  // the service's own clock's step no longer does.
  EXPECT_FALSE(service.Verify(token.id, code(now + 41)));
  EXPECT_FALSE(service.Verify(token.id, code(now)));
  EXPECT_TRUE(service.Verify(token.id, code(now + 42)));
  // A step before the resync's never passes again, and a revoked token is
  // not resynchronised.
  EXPECT_FALSE(
      Admin(service, "resync " + token.id + " " + code(now + 39) + " " + code(now + 40)).status ==
      0);
  ASSERT_EQ(Admin(service, "revoke " + token.id).status, 0);
  r = Admin(service, "resync " + token.id + " " + code(now + 50) + " " + code(now + 51));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("revoked"), std::string::npos) << r.out;
}

TEST(ServiceAdministration, OnlyRelyingPartiesWithAKeyVerifyCodes) {
  ServiceProcess service({"--activation", "K-1", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken token = AcquireFromService(service, u"K-1", provisioning::kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  ProgramResult added = Admin(service, "rp add bank");
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string key = added.out.substr(0, added.out.find('\n'));
  EXPECT_TRUE(std::regex_match(key, std::regex("xrp-[0-9a-f]{64}"))) << key;
  EXPECT_NE(added.err.find("shown once"), std::string::npos);
  // The database keeps no key, only its hash.
  EXPECT_EQ(ReadFile(service.Database()).find(key), std::string::npos);
  EXPECT_EQ(Admin(service, "rp add bank").status, 1);
  EXPECT_NE(Admin(service, "rp list").out.find("bank\tadded "), std::string::npos);

  const std::string code = Hotp(token.secret, 0);
  std::string other = key;
  other.back() = other.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {std::string(), other, std::string("xrp-short")}) {
    const ServiceAnswer refused = PostVerifyWithKey(service, token.id, code, wrong);
    EXPECT_EQ(refused.status, 401) << wrong;
    EXPECT_NE(refused.body.find("\"accepted\": false"), std::string::npos) << refused.body;
  }
  // Refused requests did not use the code.
  const ServiceAnswer accepted = PostVerifyWithKey(service, token.id, code, key);
  EXPECT_NE(accepted.body.find("\"accepted\": true"), std::string::npos) << accepted.body;
  EXPECT_NE(service.Log().find("POST /verify 200 for bank token " + token.id + " accepted"),
            std::string::npos)
      << service.Log();
  EXPECT_NE(service.Log().find("POST /verify 401 (no valid relying-party key)"), std::string::npos);
  EXPECT_EQ(service.Log().find(key), std::string::npos);
  // A removed party's key is refused from then on.
  EXPECT_EQ(Admin(service, "rp remove bank").status, 0);
  EXPECT_EQ(PostVerifyWithKey(service, token.id, Hotp(token.secret, 1), key).status, 401);
  EXPECT_EQ(Admin(service, "rp remove bank").status, 1);
  EXPECT_EQ(Admin(service, "rp add 'a b'").status, 2);
}

TEST(ServiceAdministration, ADatabaseHeldByAnotherProcessIsAnErrorNotARefusedKey) {
  ServiceProcess service({"--activation", "K-3", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken token = AcquireFromService(service, u"K-3", provisioning::kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  const std::string key = RelyingPartyKey(service);
  // Another process holds the database's write lock for longer than the
  // service waits for it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(service.Database().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const ServiceAnswer held = PostVerifyWithKey(service, token.id, Hotp(token.secret, 0), key);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The key is good: the relying party is told to try again, not that
  // its key is refused; the cause is in the log.
  EXPECT_EQ(held.status, 500) << held.body;
  EXPECT_EQ(held.body.find("key is needed"), std::string::npos) << held.body;
  EXPECT_NE(service.Log().find("POST /verify 500 (database is locked"), std::string::npos)
      << service.Log();
  // Free again: the code was not used meanwhile.
  EXPECT_NE(PostVerifyWithKey(service, token.id, Hotp(token.secret, 0), key)
                .body.find("\"accepted\": true"),
            std::string::npos);
}

TEST(ServiceAdministration, ARelyingPartyKeyIsCheckedBeforeAnythingOfTheToken) {
  ServiceProcess service({"--activation", "K-2", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken token = AcquireFromService(service, u"K-2", provisioning::kOtpTypeEvent);
  ASSERT_FALSE(token.id.empty());
  ExpectKeyCheckedBeforeTheToken(service, token);
}

}  // namespace
}  // namespace xel::test
