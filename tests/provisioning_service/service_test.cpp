// xel-provisioning-service as a process: its database private to the user,
// requests that are no requests, the codes it verifies (windows, replays,
// the clock it was started with), and its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hermetic.h"
#include "local_servers.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/base64.h"
#include "provisioning/http_transport.h"
#include "service_client.h"
#include "token_response.h"

namespace xel::test {
namespace {

using provisioning::CServerRequestResponse;

ProgramResult Service(const std::string& arguments) {
  return RunProgram(ServiceProgram().string(), arguments);
}

unsigned Mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 0777;
}

TEST(ProvisioningService, TheDatabaseIsPrivateToTheUser) {
  // A new file, and one made earlier for everyone to read.
  const std::filesystem::path loose = TestRoot() / "loose.db";
  WriteFile(loose, "");
  ::chmod(loose.c_str(), 0644);
  for (const std::filesystem::path& given : {std::filesystem::path(), loose}) {
    ServiceProcess service({"--activation", "P-1", "--iterations", "1000"}, given);
    ASSERT_TRUE(service.Running()) << service.Log();
    AcquireFromService(service, u"P-1", provisioning::kOtpTypeEvent);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path file = service.Database().string() + suffix;
      if (std::filesystem::exists(file)) {
        EXPECT_EQ(Mode(file), 0600u) << file;
      }
    }
  }
  // What is no database file is refused with a reason.
  const std::filesystem::path folder = TestRoot() / "folder.db";
  std::filesystem::create_directory(folder);
  ProgramResult r = Service("serve --db '" + folder.string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  const std::filesystem::path text = TestRoot() / "text.db";
  WriteFile(text, std::string(4096, 'x'));
  r = Service("tokens --db '" + text.string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a database"), std::string::npos) << r.err;
}

TEST(ProvisioningService, WhatIsNoRequestIsRefusedAndTheCodeStaysFree) {
  ServiceProcess service({"--activation", "R-1", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // Ten levels of ten references each: 10^10 copies of the first.
  std::string bomb = "<!DOCTYPE GetSharedSecret [<!ENTITY e0 \"" + std::string(500, 'x') + "\">";
  for (int level = 1; level < 10; ++level) {
    bomb += "<!ENTITY e" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) bomb += "&e" + std::to_string(level - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><GetSharedSecret Id=\"x\"><ActivationCode>&e9;</ActivationCode></GetSharedSecret>";
  const std::string ns = std::string("xmlns=\"") + provisioning::kServiceNamespace + "\"";
  const struct {
    const char* what;
    std::string body;
    int status;
    const char* reason;  // of a refused GetSharedSecret
  } cases[] = {
      {"not XML", "GetSharedSecret", 400, nullptr},
      {"nesting beyond the parser's depth", deep, 400, nullptr},
      {"an unknown request", "<GetToken " + ns + "/>", 400, nullptr},
      // Documents with a DTD are refused before they are parsed: an
      // entity could read a file or expand without bound.
      {"an activation code from a file's entity",
       "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><GetSharedSecret Id=\"x\">"
       "<TokenModel>M</TokenModel><ActivationCode>&e;</ActivationCode></GetSharedSecret>",
       400, nullptr},
      {"entities that expand each other", bomb, 400, nullptr},
      {"a DTD after a comment",
       "<?xml version=\"1.0\"?><!-- x --><!DOCTYPE GetServerTime><GetServerTime " + ns + "/>", 400,
       nullptr},
      {"a DTD in an encoding the service does not take",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-!DOCTYPE a+AD4-<GetServerTime " + ns + "/>",
       400, nullptr},
      {"no activation code",
       "<GetSharedSecret " + ns + " Id=\"x\"><TokenModel>M</TokenModel></GetSharedSecret>", 200,
       "0103"},
      {"a line break in the token model",
       "<GetSharedSecret " + ns +
           " Id=\"x\"><TokenModel>A\nforged line</TokenModel><ActivationCode>R-1"
           "</ActivationCode><OtpAlgorithm type=\"HMAC-SHA1-TRUNC-6DIGITS\"/>"
           "<SupportedEncryptionAlgorithm>PBE-AES128-CBC</SupportedEncryptionAlgorithm>"
           "</GetSharedSecret>",
       200, "0103"},
      {"another algorithm",
       "<GetSharedSecret " + ns +
           " Id=\"x\"><TokenModel>M</TokenModel><ActivationCode>R-1</ActivationCode>"
           "<OtpAlgorithm type=\"HMAC-SHA256\"/><SupportedEncryptionAlgorithm>PBE-AES128-CBC"
           "</SupportedEncryptionAlgorithm></GetSharedSecret>",
       200, "0104"},
      {"a body beyond the service's limit", std::string(100 * 1024, ' '), 413, nullptr},
  };
  for (const auto& c : cases) {
    const ServiceAnswer answer = PostToService(service, "/provisioning", c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.reason != nullptr) {
      EXPECT_NE(answer.body.find(std::string("<ReasonCode>") + c.reason), std::string::npos)
          << c.what << ": " << answer.body;
      EXPECT_EQ(answer.body.find("<Secret"), std::string::npos) << c.what;
    }
  }
  // None of it used the code, and no file's text reached a reply or the log.
  EXPECT_FALSE(AcquireFromService(service, u"R-1", provisioning::kOtpTypeEvent).id.empty());
  EXPECT_EQ(service.Log().find("root:"), std::string::npos);
  EXPECT_EQ(service.Log().find("R-1"), std::string::npos);
  EXPECT_NE(service.Log().find("refused: a document with a DTD"), std::string::npos);
}

TEST(ProvisioningService, VerifiesCodesInItsWindowsOnceEach) {
  // Hour-long time steps keep the test clear of a step's end.
  ServiceProcess service({"--activation", "E-1", "--activation", "T-1", "--iterations", "1000",
                          "--clock-offset", "-7200", "--time-step", "3600"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const IssuedToken event = AcquireFromService(service, u"E-1", provisioning::kOtpTypeEvent);
  ASSERT_FALSE(event.id.empty());
  // Ten counters ahead at most; an accepted code moves the counter past it.
  EXPECT_FALSE(service.Verify(event.id, Hotp(event.secret, 11)));
  EXPECT_TRUE(service.Verify(event.id, Hotp(event.secret, 10)));
  EXPECT_FALSE(service.Verify(event.id, Hotp(event.secret, 10)));
  EXPECT_FALSE(service.Verify(event.id, Hotp(event.secret, 3)));
  EXPECT_TRUE(service.Verify(event.id, Hotp(event.secret, 11)));

  // A time token, against the clock the service was started with (two
  // hours behind), over HTTP and from the command line on the same file.
  const IssuedToken time = AcquireFromService(service, u"T-1", provisioning::kOtpTypeTime);
  ASSERT_FALSE(time.id.empty());
  const std::int64_t step = (platform::Time64() - 7200) / 3600;
  const std::string local = Hotp(time.secret, static_cast<std::uint64_t>(step + 2));
  EXPECT_FALSE(service.Verify(time.id, local));
  const ServiceAnswer accepted = PostVerify(service, time.id, Hotp(time.secret, step - 1));
  EXPECT_NE(accepted.body.find("\"accepted\": true"), std::string::npos) << accepted.body;
  EXPECT_TRUE(service.Verify(time.id, Hotp(time.secret, step + 1)));
  // An earlier step than one accepted never is.
  EXPECT_FALSE(service.Verify(time.id, Hotp(time.secret, step)));

  const struct {
    std::string token;
    std::string code;
    const char* says;
  } refused[] = {
      {event.id, "12345", "six digits"},
      {event.id, "12345x", "six digits"},
      {"NO-SUCH-TOKEN", "123456", "no token with the ID"},
  };
  for (const auto& c : refused) {
    const ProgramResult r = Service("verify --db '" + service.Database().string() + "' '" +
                                    c.token + "' '" + c.code + "'");
    EXPECT_EQ(r.status, 1) << c.code;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// A client that lost the answer (killed, cut off) asks again with the same
// code: until a code of the token was accepted, and for five minutes, it
// gets the same token again under its own request's nonce; after that the
// code is used up like any other.
TEST(ProvisioningService, ALostAnswerIsSentAgainUntilACodeOfTheTokenIsAccepted) {
  const std::filesystem::path db = TestRoot() / "again.db";
  IssuedToken first;
  {
    ServiceProcess service({"--activation", "A-1", "--activation", "A-2", "--iterations", "1000"},
                           db);
    ASSERT_TRUE(service.Running()) << service.Log();
    first = AcquireFromService(service, u"A-1", provisioning::kOtpTypeEvent);
    ASSERT_FALSE(first.id.empty());
    // Read back by the product with its new nonce: the same token.
    const IssuedToken again = AcquireFromService(service, u"A-1", provisioning::kOtpTypeEvent);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.secret, first.secret);
    EXPECT_NE(service.Log().find("-> sent again event token " + first.id), std::string::npos)
        << service.Log();
    // Not for another kind of token.
    EXPECT_TRUE(AcquireFromService(service, u"A-1", provisioning::kOtpTypeTime).id.empty());
    // Once a code is accepted, the token is the person's: no more copies.
    EXPECT_TRUE(service.Verify(first.id, Hotp(first.secret, 0)));
    const ServiceAnswer used = PostToService(
        service, "/provisioning",
        "<GetSharedSecret xmlns=\"" + std::string(provisioning::kServiceNamespace) +
            "\" Id=\"x\"><TokenModel>M</TokenModel><ActivationCode>A-1</ActivationCode>"
            "<OtpAlgorithm type=\"HMAC-SHA1-TRUNC-6DIGITS\"/><SupportedEncryptionAlgorithm>"
            "PBE-AES128-CBC</SupportedEncryptionAlgorithm></GetSharedSecret>");
    EXPECT_NE(used.body.find("<ReasonCode>0101</ReasonCode>"), std::string::npos) << used.body;
    EXPECT_FALSE(AcquireFromService(service, u"A-2", provisioning::kOtpTypeTime).id.empty());
  }
  // Five minutes on, an unverified token is not sent again either.
  ServiceProcess later({"--iterations", "1000", "--clock-offset", "301"}, db);
  ASSERT_TRUE(later.Running()) << later.Log();
  EXPECT_TRUE(AcquireFromService(later, u"A-2", provisioning::kOtpTypeTime).id.empty());
  EXPECT_EQ(later.Log().find("sent again"), std::string::npos) << later.Log();
}

// DSKPP is answered only when asked for; what is no request of the
// simulated component's exchange is refused, issues nothing, and its text
// reaches no log line. (The whole exchange is in the hardware tests.)
TEST(ProvisioningService, DskppOnlyWithTheTestKeyAndNothingForWhatIsNoRequest) {
  ServiceProcess off({});
  ASSERT_TRUE(off.Running()) << off.Log();
  const ServiceAnswer closed = PostToService(off, "/dskpp", "<KeyProvClientHello/>");
  EXPECT_EQ(closed.status, 404);
  EXPECT_NE(closed.body.find("--dskpp-test-key"), std::string::npos) << closed.body;

  ServiceProcess service({"--dskpp-test-key"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"no DSKPP message", "<GetServerTime Id=\"secret-looking-text\"/>"},
      {"a hello that is not XML", "KeyProvClientHello secret-looking-text"},
      {"a hello of another component",
       "<KeyProvClientHello><Data>c2VjcmV0LWxvb2tpbmctdGV4dA==</Data></KeyProvClientHello>"},
      {"a nonce of no session",
       "<KeyProvClientNonce SessionID=\"secret-looking-text\"><Data>AAAA</Data>"
       "</KeyProvClientNonce>"},
  };
  for (const auto& c : cases) {
    const ServiceAnswer answer = PostToService(service, "/dskpp", c.body);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_NE(answer.body.find("not a DSKPP request"), std::string::npos) << c.what;
  }
  EXPECT_NE(service.Log().find("answering DSKPP at /dskpp with the shared test key"),
            std::string::npos)
      << service.Log();
  EXPECT_EQ(service.Log().find("secret-looking-text"), std::string::npos) << service.Log();
  EXPECT_NE(Service("tokens --db '" + service.Database().string() + "'").out.find("no tokens"),
            std::string::npos);
}

TEST(ProvisioningService, TheCommandLineExplainsItself) {
  ProgramResult r = Service("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: xel-provisioning-service serve"), std::string::npos);
  // DSKPP is for the simulated component, and the help says so.
  EXPECT_NE(r.out.find("--dskpp-test-key"), std::string::npos);
  EXPECT_NE(r.out.find("shared test key"), std::string::npos);
  const struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"", "missing command"},
      {"serve", "--db FILE is needed"},
      {"serve --db x.db --port 70000", "--port needs 0..65535"},
      {"serve --db x.db --activation 'a<b'", "--activation needs a code"},
      {"serve --db x.db --cert c.pem", "--cert and --key go together"},
      {"serve --db x.db --dskpp-test-key --time-step 300",
       "--dskpp-test-key needs a --time-step of 1..255 seconds"},
      {"serve --db x.db --frobnicate", "unknown option '--frobnicate'"},
      {"verify --db x.db ONLY-ID", "verify takes TOKEN-ID and CODE"},
      {"launch", "unknown command 'launch'"},
  };
  for (const auto& c : cases) {
    r = Service(c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.arguments << ": " << r.err;
  }
  // A second service on a port that one uses is refused, not let share it.
  ServiceProcess first({});
  ASSERT_TRUE(first.Running()) << first.Log();
  r = Service("serve --db '" + (TestRoot() / "second.db").string() + "' --port " +
              std::to_string(first.Port()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace xel::test
