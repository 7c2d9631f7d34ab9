// Acquire and reset through the SDK, against xel-provisioning-service run
// as a process and against small local servers that misbehave; and xelctl
// token acquire and reset as a person uses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hermetic.h"
#include "local_servers.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sdk/nqsofttokensdk.h"
#include "store/CredentialStore.h"
#include "token_response.h"

namespace xel::test {
namespace {

#define XEL_WIDEN2(x) u##x
#define XEL_WIDEN(x) XEL_WIDEN2(x)

constexpr uint32_t kXelEvent = NQST_TOKEN_XEL | NQST_TOKEN_EVENT;
constexpr uint32_t kXelTime = NQST_TOKEN_XEL | NQST_TOKEN_TIME;

ProgramResult Xelctl(const std::string& arguments) { return RunProgram(XELCTL_PROGRAM, arguments); }

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// A provisioning parameter list in the SDK's layout.
struct Params {
  explicit Params(const Pairs& pairs) {
    for (const auto& [key, value] : pairs) {
      NQST_PARAM p{};
      std::copy(key.begin(), key.end(), p.Key);
      std::copy(value.begin(), value.end(), p.Value);
      entries.push_back(p);
    }
    list = {static_cast<uint32_t>(entries.size()), entries.data()};
  }
  std::vector<NQST_PARAM> entries;
  NQST_PARAM_LIST list{};
};

// The stored record of the one token, read from the store directly (and
// the store let go before the SDK is called again).
store::CNQTokenInfoEx StoredToken() {
  store::CCCredentialStore credentialStore;
  store::CNQStoreError error;
  store::CNQStoreInitData init{nullptr, nullptr};
  EXPECT_TRUE(credentialStore.Initialize(&init, &error));
  std::vector<store::CNQTokenInfoEx> tokens;
  store::CNQCredentialFilter all;
  all.FilterKind = 0;
  EXPECT_TRUE(credentialStore.GetCredentials(1, &all, &tokens, &error));
  EXPECT_EQ(tokens.size(), 1u);
  return tokens.empty() ? store::CNQTokenInfoEx{} : std::move(tokens.front());
}

class Acquire : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.Version = 1;
    data_.ProviderFlag = NQST_PROVIDER_OTP;
    data_.ProviderName = NQST_OTP_PROVIDER_NAME;
    providers_[0] = &data_;
    params_.Version = 1;
    params_.ResourceDirectory = XEL_WIDEN(XEL_RESOURCE_DIR);
    params_.ProviderCount = 1;
    params_.Providers = providers_;
    NQST_STATUS status{};
    NQSTInitialize(0, &params_, &handle_, &status);
    ASSERT_EQ(status.AppErr, 0);
  }
  void TearDown() override {
    NQST_STATUS status{};
    NQSTRelease(1, &handle_, &status);
  }

  NQST_STATUS Run(const std::string& url, const std::u16string& code, uint32_t flags,
                  const Params& params, uint32_t* credential = nullptr) {
    NQST_STATUS status{};
    uint32_t out = 0;
    const std::u16string wide = platform::Widen(url);
    NQSTAcquireCredential(&handle_, flags, wide.c_str(), code.c_str(), &params.list, &out, &status);
    if (credential != nullptr) *credential = out;
    return status;
  }
  NQST_STATUS Run(const std::string& url, const std::u16string& code, uint32_t flags = kXelEvent,
                  uint32_t* credential = nullptr) {
    return Run(url, code, flags, Params(Pairs{{u"TokenPrefix", u"TST"}}), credential);
  }
  std::string Code(uint32_t credential) {
    char16_t* otp = nullptr;
    NQST_STATUS status{};
    NQSTGenerateOTP(&credential, &otp, &status);
    EXPECT_EQ(status.AppErr, 0);
    std::string code = otp != nullptr ? platform::Narrow(otp) : "";
    std::free(otp);
    return code;
  }
  std::string TokenId(uint32_t credential) {
    NQST_CREDENTIAL_INFO info{};
    NQST_STATUS status{};
    NQSTGetCredentialInfo(&credential, 0, &info, &status);
    std::string id = info.TokenId ? platform::Narrow(info.TokenId) : "";
    friendlyName_ = info.FriendlyName ? platform::Narrow(info.FriendlyName) : "";
    for (char16_t* t : {info.TokenId, info.Issuer, info.FriendlyName, info.Expiry,
                        info.LogoMimeType, info.Logo}) {
      std::free(t);
    }
    return id;
  }

  CleanProxyEnvironment clean_;
  NQST_PROVIDER_HANDLE handle_{};
  std::string friendlyName_;

 private:
  NQST_PROVIDER_DATA data_{};
  NQST_PROVIDER_DATA* providers_[1] = {};
  NQST_INIT_PARAMS params_{};
};

TEST_F(Acquire, TokensFromTheServiceGiveCodesItAccepts) {
  ServiceProcess service({"--activation", "EV-1", "--activation", "TM-1", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  // An event token: every code is accepted once, in turn.
  uint32_t credential = 0;
  NQST_STATUS status = Run(service.Url(), u"EV-1", kXelEvent, &credential);
  ASSERT_EQ(status.AppErr, 0) << platform::Narrow(status.Desc);
  const std::string id = TokenId(credential);
  EXPECT_EQ(id.rfind("TST", 0), 0u) << id;
  EXPECT_EQ(friendlyName_, service.Url());
  const std::string first = Code(credential);
  const std::string second = Code(credential);
  EXPECT_TRUE(service.Verify(id, first));
  EXPECT_FALSE(service.Verify(id, first));  // used
  EXPECT_TRUE(service.Verify(id, second));

  // Only one XEL token per store: the next acquire is refused before any
  // request, and its activation code stays unused.
  EXPECT_EQ(Run(service.Url(), u"TM-1", kXelTime).AppErr, 19315);
  NQSTDeleteCredential(&credential, &status);
  ASSERT_EQ(status.AppErr, 0);

  // A time token counts in the service's time.
  status = Run(service.Url(), u"TM-1", kXelTime, &credential);
  ASSERT_EQ(status.AppErr, 0) << platform::Narrow(status.Desc);
  EXPECT_TRUE(service.Verify(TokenId(credential), Code(credential)));
  EXPECT_NE(service.Log().find("issued time token"), std::string::npos);
  // The activation code never reaches the service's log.
  EXPECT_EQ(service.Log().find("TM-1"), std::string::npos);
}

TEST_F(Acquire, RefusalsCarryTheServicesReasonCode) {
  ServiceProcess service({"--activation", "ONCE", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  NQST_STATUS status = Run(service.Url(), u"UNKNOWN");
  EXPECT_EQ(status.AppErr, 19308);
  EXPECT_EQ(status.SysErr, 0x0101);
  uint32_t credential = 0;
  ASSERT_EQ(Run(service.Url(), u"ONCE", kXelEvent, &credential).AppErr, 0);
  // Once a code of the token was accepted, the activation code is used up
  // (before that, the service sends the token again to a client that lost
  // its answer).
  EXPECT_TRUE(service.Verify(TokenId(credential), Code(credential)));
  NQSTDeleteCredential(&credential, &status);
  status = Run(service.Url(), u"ONCE");
  EXPECT_EQ(status.AppErr, 19308);
  // A used code is answered as an unknown one.
  EXPECT_EQ(status.SysErr, 0x0101);
}

// A server that answers GetSharedSecret with a response built for the test:
// the request's own Id unless told otherwise.
// With `change`, the response's fields are changed before it is built; with
// `tls`, the server speaks HTTPS.
struct FakeService {
  explicit FakeService(std::string answeredId = {},
                       std::function<void(ResponseFields*)> change = {}, bool tls = false)
      : answeredId(std::move(answeredId)), change(std::move(change)), server(tls) {
    server.Http().Post("/p", [this](const httplib::Request& rq, httplib::Response& rs) {
      ++requests;
      std::smatch id;
      std::regex_search(rq.body, id, std::regex("Id=\"([^\"]*)\""));
      if (during) during();
      ResponseFields fields;
      fields.activationCode = "AC-7";
      fields.requestId = this->answeredId.empty() ? id[1].str() : this->answeredId;
      if (this->change) this->change(&fields);
      rs.set_content(BuildResponse(fields), "text/xml");
    });
    server.Start();
  }
  std::string answeredId;
  std::function<void(ResponseFields*)> change;
  std::function<void()> during;
  std::atomic<int> requests{0};
  LocalServer server;
};

TEST_F(Acquire, AResponseToAnotherRequestIsRefused) {
  FakeService fake("some other request");
  const NQST_STATUS status = Run(fake.server.Url("/p"), u"AC-7");
  EXPECT_EQ(status.AppErr, 19308);
  EXPECT_EQ(status.SysErr, 40046);
  NQST_CREDENTIAL_LIST list{};
  NQST_STATUS listed{};
  NQST_CREDENTIAL_FILTER all{};
  all.Version = 1;
  NQSTGetCredentialList(&handle_, &all, &list, &listed);
  EXPECT_EQ(list.Count, 0u);
}

TEST_F(Acquire, WhatADifferentlyWrittenServiceSendsIsRead) {
  // Today's iteration count, undeclared prefixes, and a service that moved
  // its endpoint (307 keeps the POST and its body).
  auto prefixed = [](const std::string& xml) {
    std::string out;
    for (std::size_t i = 0; i < xml.size(); ++i) {
      out += xml[i];
      if (xml[i] == '<' && i + 1 < xml.size() && xml[i + 1] != '?') {
        if (xml[i + 1] == '/') out += xml[++i];
        out += "xels:";
      }
    }
    return out;
  };
  struct Case {
    const char* what;
    std::function<void(ResponseFields*)> change;
    bool prefix;
    bool moved;
  } cases[] = {
      {"1,300,000 iterations", [](ResponseFields* f) { f->iterations = 1300000; }, false, false},
      {"undeclared prefixes", {}, true, false},
      {"a moved endpoint", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer server;
    auto answer = [&](const httplib::Request& rq, httplib::Response& rs) {
      std::smatch id;
      std::regex_search(rq.body, id, std::regex("Id=\"([^\"]*)\""));
      ResponseFields fields;
      fields.activationCode = "AC-7";
      fields.requestId = id[1].str();
      if (c.change) c.change(&fields);
      const std::string xml = BuildResponse(fields);
      rs.set_content(c.prefix ? prefixed(xml) : xml, "text/xml");
    };
    server.Http().Post("/p", answer);
    server.Http().Post("/old", [](const httplib::Request&, httplib::Response& rs) {
      rs.status = 307;
      rs.set_header("Location", "/p");
    });
    server.Start();
    uint32_t credential = 0;
    NQST_STATUS status = Run(server.Url(c.moved ? "/old" : "/p"), u"AC-7", kXelEvent, &credential);
    ASSERT_EQ(status.AppErr, 0) << status.SysErr;
    // The secret decrypted whole: its codes are the RFC secret's.
    const std::string code = Code(credential);
    EXPECT_TRUE(code == Hotp(kRfcSecret, 0) || code == Hotp(kRfcSecret, 1)) << code;
    NQSTDeleteCredential(&credential, &status);
    ASSERT_EQ(status.AppErr, 0);
  }
}

TEST_F(Acquire, XelctlNamesTheCauseAServiceOrANetworkGives) {
  auto acquire = [](const std::string& url) {
    return Xelctl("token acquire --url '" + url + "' --activation AC-7 --prefix P");
  };
  {
    FakeService refusing({}, [](ResponseFields* f) { f->reasonCode = "ZZZZ"; });
    const ProgramResult r = acquire(refusing.server.Url("/p"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the service refused the request"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not belong"), std::string::npos) << r.err;
  }
  {
    FakeService demanding({}, [](ResponseFields* f) { f->iterationText = "100000001"; });
    const ProgramResult r = acquire(demanding.server.Url("/p"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("more key-derivation iterations than this client allows"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("could not be decrypted"), std::string::npos) << r.err;
  }
  // Through a proxy named only by http_proxy: the request reaches the
  // service through it, on port 443 of the URL's host.
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  FakeService secure({}, {}, true);
  ConnectProxy proxy(secure.server.Port());
  ScopedVariable variable("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  const std::string url = std::string("https://") + kTestHostName + "/p";
  ProgramResult r = acquire(url);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{std::string(kTestHostName) + ":443"});
  EXPECT_EQ(secure.requests.load(), 1);
  ASSERT_EQ(Xelctl("token delete " + platform::Narrow(StoredToken().TokenId)).status, 0);
  // With no_proxy covering the host it goes straight there, and what the
  // person reads names no proxy.
  {
    ScopedVariable bypass("no_proxy", ".xel.invalid");
    r = acquire(url);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the host name of '" + url + "' cannot be resolved"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("proxy"), std::string::npos) << r.err;
  }
  // A proxy that is not there is named.
  int gone = 0;
  {
    LocalServer closed;
    closed.Start();
    gone = closed.Port();
  }
  ScopedVariable missing("http_proxy", "http://127.0.0.1:" + std::to_string(gone));
  r = acquire(url);
  EXPECT_NE(r.err.find("nothing answers at the proxy 'http://127.0.0.1:" + std::to_string(gone)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(proxy.Targets().size(), 1u);
}

TEST_F(Acquire, TransportFailuresReachTheCallerWithTheirCause) {
  int freePort = 0;
  {
    LocalServer gone;
    gone.Start();
    freePort = gone.Port();
  }
  LocalServer server;
  server.Http().Post("/auth", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 401;
    rs.set_header("WWW-Authenticate", "Basic realm=\"x\"");
  });
  server.Http().Post("/broken", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 500;
    rs.set_content("<Error/>", "text/xml");
  });
  server.Start();
  struct Case {
    std::string url;
    int32_t app;
    int32_t sys;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(freePort) + "/p", 19318, 12029},
      {std::string("http://") + kTestHostName + "/p", 19317, 12007},
      {server.Url("/auth"), 19319, 40021},
      {server.Url("/broken"), 19319, 500},
      {server.Url("/missing"), 19319, 404},
  };
  const Params withUser(
      Pairs{{u"TokenPrefix", u"TST"}, {u"ServerUserID", u"u"}, {u"ServerPassword", u"p"}});
  for (const Case& c : cases) {
    const NQST_STATUS status = Run(c.url, u"AC", kXelEvent, withUser);
    EXPECT_EQ(status.AppErr, c.app) << c.url;
    EXPECT_EQ(status.SysErr, c.sys) << c.url;
  }
}

TEST_F(Acquire, AnHttpsServiceIsTrustedThroughTheBundleTheEnvironmentNames) {
  ServiceProcess service({"--activation", "TLS-1", "--iterations", "1000", "--cert",
                          Certificate().cert.string(), "--key", Certificate().key.string()});
  ASSERT_TRUE(service.Running()) << service.Log();
  const std::string url = "https://127.0.0.1:" + std::to_string(service.Port()) + "/provisioning";
  // Not in the system's store: refused before the activation code is sent.
  NQST_STATUS status = Run(url, u"TLS-1");
  EXPECT_EQ(status.AppErr, 19319);
  EXPECT_EQ(status.SysErr, 12175);
  EXPECT_EQ(service.Log().find("GetSharedSecret"), std::string::npos);
  // SSL_CERT_FILE names the bundle when CURL_CA_BUNDLE does not.
  ScopedVariable trust("SSL_CERT_FILE", Certificate().cert.string());
  uint32_t credential = 0;
  status = Run(url, u"TLS-1", kXelEvent, &credential);
  ASSERT_EQ(status.AppErr, 0) << platform::Narrow(status.Desc);
  EXPECT_TRUE(service.Verify(TokenId(credential), Code(credential)));
}

TEST_F(Acquire, WithoutAUrlTheProductsServiceIsAsked) {
  // Seen through a proxy, which leads the tunnel to a local server that
  // is not the product's: its certificate ends the exchange.
  LocalServer elsewhere(true);
  elsewhere.Start();
  ConnectProxy proxy(elsewhere.Port());
  ScopedVariable variable("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  const NQST_STATUS status = Run("", u"AC-7");
  EXPECT_EQ(status.AppErr, 19319);
  ASSERT_FALSE(proxy.Targets().empty());
  EXPECT_EQ(proxy.Targets().front(), "provisioning.korvane.com:443");
}

TEST_F(Acquire, ParametersAreCheckedBeforeAnyRequest) {
  FakeService fake;
  struct Case {
    Pairs params;
    int32_t app;
  } cases[] = {
      {{{u"TokenPrefix", u"A<B"}}, 19320},
      {{{u"tokenprefix", u"A&B"}}, 19320},
      {{{u"Other", u"x"}}, 19301},
      {{{u"TokenPrefix", u"T"}, {u"ServerUserID", u"u"}}, 19301},
      {{{u"TokenPrefix", u"T"}, {u"ProxyServerPassword", u"p"}}, 19301},
      {{{u"TokenPrefix", u"T"}, {u"ProvSiteAuthSchema", u"3"}}, 19301},
  };
  for (const Case& c : cases) {
    const Params params(c.params);
    EXPECT_EQ(Run(fake.server.Url("/p"), u"AC-7", kXelEvent, params).AppErr, c.app);
  }
  EXPECT_EQ(fake.requests.load(), 0);
  // The keys compare ignoring case.
  EXPECT_EQ(
      Run(fake.server.Url("/p"), u"AC-7", kXelEvent, Params(Pairs{{u"TOKENPREFIX", u"T"}})).AppErr,
      0);
  EXPECT_EQ(fake.requests.load(), 1);
}

TEST_F(Acquire, HostileRepliesFailCleanlyAndStoreNothing) {
  // Each server answers the request with its own kind of wrong reply; the
  // acquire fails with the cause, stores nothing, and leaves the store
  // usable.
  using Reply = std::function<void(const std::string& id, httplib::Response&)>;
  auto xml = [](const std::string& text) {
    return [text](const std::string&, httplib::Response& rs) { rs.set_content(text, "text/xml"); };
  };
  auto token = [](std::function<void(ResponseFields*)> change) {
    return [change](const std::string& id, httplib::Response& rs) {
      ResponseFields fields;
      fields.activationCode = "AC-7";
      fields.requestId = id;
      change(&fields);
      rs.set_content(BuildResponse(fields), "text/xml");
    };
  };
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  struct Case {
    const char* what;
    Reply reply;
    int32_t app;
    int32_t sys;
  } cases[] = {
      {"not XML", xml("<GetSharedSecretResponse><ReasonCode>0000"), 19308, 40001},
      {"an empty body", xml(""), 19308, 40001},
      {"text that is not UTF-8", xml("<GetSharedSecretResponse>\xC0\xAF"), 19308, 40002},
      {"nesting beyond the parser's depth", xml(deep), 19308, 40001},
      {"no UTCTimestamp", token([](ResponseFields* f) { f->omit = {"UTCTimestamp"}; }), 19308,
       40048},
      // A refusal whose code cannot be passed on is carried as 0, never as
      // a wrong nonce (40046) or another fault of the answer.
      {"a reason code that is no number", token([](ResponseFields* f) { f->reasonCode = "zz"; }),
       19308, 0},
      {"a reason code that reads as 0", token([](ResponseFields* f) { f->reasonCode = "0"; }),
       19308, 0},
      {"a reason code padded with a space",
       token([](ResponseFields* f) { f->reasonCode = " 0000"; }), 19308, 0},
      {"a reason code that reads as the reader's 40046",
       token([](ResponseFields* f) { f->reasonCode = "9C6E"; }), 19308, 0},
      {"an iteration count beyond the bound",
       token([](ResponseFields* f) { f->iterationText = "100000001"; }), 19308, 40066},
      {"an iteration count that is no number",
       token([](ResponseFields* f) { f->iterationText = "1e6"; }), 19308, 40047},
      {"a secret under another activation code",
       token([](ResponseFields* f) { f->activationCode = "AC-8"; }), 19308, 40049},
      {"a digest that does not fit", token([](ResponseFields* f) { f->tamperDigest = true; }),
       19308, 40032},
      {"a body beyond the transport's limit",
       [](const std::string&, httplib::Response& rs) {
         rs.set_content(std::string(platform::kMaxHttpResponseBytes + 1, 'x'), "text/xml");
       },
       19319, 12152},
      {"a body cut off as the service dies",
       [](const std::string&, httplib::Response& rs) {
         rs.set_content_provider(1000, "text/xml",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset != 0) return false;  // drops the connection
                                   sink.write("<GetSharedSecretResponse>", 25);
                                   return true;
                                 });
       },
       19318, 12030},
  };
  for (const Case& c : cases) {
    LocalServer server;
    server.Http().Post("/p", [&](const httplib::Request& rq, httplib::Response& rs) {
      std::smatch id;
      std::regex_search(rq.body, id, std::regex("Id=\"([^\"]*)\""));
      c.reply(id[1].str(), rs);
    });
    server.Start();
    const NQST_STATUS status = Run(server.Url("/p"), u"AC-7");
    EXPECT_EQ(status.AppErr, c.app) << c.what;
    EXPECT_EQ(status.SysErr, c.sys) << c.what;
  }
  // Nothing was stored, and the store is free: a token can be added.
  const ProgramResult added =
      Xelctl("token add '" XEL_EXAMPLES_DIR "/sample-token.xml' --activation 4721-9034-5518");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(platform::Narrow(StoredToken().TokenId), "XEL-SAMPLE-0001");
}

TEST_F(Acquire, AServiceKilledMidExchangeFailsTheAcquireAndKeepsTheCode) {
  // The service spends long on the key of the secret; it is killed once the
  // request is with it. Its transaction never committed: after a restart on
  // the same file the activation code is still free.
  auto service = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"--activation", "KILL-1", "--iterations", "1000000"});
  ASSERT_TRUE(service->Running()) << service->Log();
  const std::filesystem::path database = service->Database();
  std::atomic<bool> done{false};
  NQST_STATUS status{};
  std::thread acquire([&] {
    NQST_STATUS result = Run(service->Url(), u"KILL-1");
    status = result;
    done = true;
  });
  bool connected = false;
  for (int i = 0; i < 2000 && !connected && !done; ++i) {
    connected = EstablishedConnections(service->Port()) > 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  service->Kill();
  acquire.join();
  ASSERT_TRUE(connected);
  EXPECT_EQ(status.AppErr, 19318);
  EXPECT_EQ(status.SysErr, 12030);

  ServiceProcess restarted({"--iterations", "1000"}, database);
  ASSERT_TRUE(restarted.Running()) << restarted.Log();
  uint32_t credential = 0;
  ASSERT_EQ(Run(restarted.Url(), u"KILL-1", kXelEvent, &credential).AppErr, 0);
  EXPECT_TRUE(restarted.Verify(TokenId(credential), Code(credential)));
}

TEST_F(Acquire, TwoAcquiresAtOnceStoreOneToken) {
  // Two processes of the user acquire at the same time, with two codes and
  // then with one code: the store ends with one XEL token, and the service
  // never issues twice for one code.
  ServiceProcess service({"--activation", "TWO-1", "--activation", "TWO-2", "--activation", "SAME",
                          "--iterations", "20000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  auto race = [&](const std::string& first, const std::string& second) {
    // Both started by one shell, each with its own output files.
    const std::filesystem::path script = TestRoot() / "race.sh";
    std::string text;
    for (const auto& [name, code] : {std::pair{"a", first}, std::pair{"b", second}}) {
      const std::string out = (TestRoot() / name).string();
      text += std::string("('") + XELCTL_PROGRAM + "' token acquire --url '" + service.Url() +
              "' --activation " + code + " --prefix " + name + " >'" + out + ".out' 2>'" + out +
              ".err'; echo $? >'" + out + ".rc') &\n";
    }
    WriteFile(script, text + "wait\n");
    ASSERT_EQ(RunProgram("/bin/sh", "'" + script.string() + "'").status, 0);
    int succeeded = 0;
    std::string lost;
    for (const char* name : {"a", "b"}) {
      const std::string rc = ReadFile(TestRoot() / (std::string(name) + ".rc"));
      if (rc == "0\n") {
        ++succeeded;
      } else {
        lost = ReadFile(TestRoot() / (std::string(name) + ".err"));
      }
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_NE(lost.find("no token was acquired"), std::string::npos) << lost;
    const ProgramResult deleted = Xelctl("token delete " + platform::Narrow(StoredToken().TokenId));
    EXPECT_EQ(deleted.status, 0) << deleted.err;
  };
  race("TWO-1", "TWO-2");
  race("SAME", "SAME");
  // TWO-1 and TWO-2 issued a token each unless the loser saw the winner's
  // token before it asked; SAME issued one.
  const ProgramResult tokens =
      RunProgram(ServiceProgram().string(), "tokens --db '" + service.Database().string() + "'");
  const auto issued = std::count(tokens.out.begin(), tokens.out.end(), '\n') - 1;
  EXPECT_GE(issued, 2) << tokens.out;
  EXPECT_LE(issued, 3) << tokens.out;
}

TEST_F(Acquire, TheStoreIsFreeDuringTheExchangeAndATokenAddedMeanwhileWins) {
  // While the service answers, another process of the user adds a token:
  // it must not wait for the acquire, and the acquire must not store a
  // second XEL token.
  FakeService fake;
  std::mutex mutex;  // orders the handler's write before the test's read
  ProgramResult added;
  fake.during = [&] {
    ProgramResult result =
        Xelctl("token add '" XEL_EXAMPLES_DIR "/sample-token.xml' --activation 4721-9034-5518");
    std::lock_guard<std::mutex> guard(mutex);
    added = result;
  };
  const NQST_STATUS status = Run(fake.server.Url("/p"), u"AC-7");
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(status.AppErr, 19315);
  EXPECT_EQ(platform::Narrow(StoredToken().TokenId), "XEL-SAMPLE-0001");
}

TEST_F(Acquire, ResetTakesTheTimeOfTheServiceInTheFriendlyName) {
  // The deployment's setting sends the acquire to the service; the URL the
  // caller names (kept as the friendly name) is a clock an hour ahead.
  ServiceProcess service({"--activation", "TM-2", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, u"Software\\Korvane\\XELAccessSDK",
                                   u"XELProvServerURLNonIPT", platform::Widen(service.Url())),
            0);
  LocalServer clock;
  std::atomic<int> asked{0};
  std::atomic<bool> silent{false};
  clock.Http().Post("/clock", [&](const httplib::Request& rq, httplib::Response& rs) {
    ++asked;
    EXPECT_NE(rq.body.find("<GetServerTime "), std::string::npos);
    if (silent) {
      rs.set_content("<nothing/>", "text/xml");
      return;
    }
    rs.set_content("<GetServerTimeResponse><UTCTimestamp>" +
                       std::to_string(platform::Time64() + 3600) +
                       "</UTCTimestamp></GetServerTimeResponse>",
                   "text/xml");
  });
  clock.Start();
  uint32_t credential = 0;
  ASSERT_EQ(Run(clock.Url("/clock"), u"TM-2", kXelTime, &credential).AppErr, 0);
  EXPECT_EQ(asked.load(), 0);
  EXPECT_NE(service.Log().find("issued time token"), std::string::npos);
  const int32_t before = StoredToken().EventUsage()->TimeWeight;
  EXPECT_LE(std::abs(before), 5);

  NQST_STATUS status{};
  NQSTResetCredential(&credential, &status);
  ASSERT_EQ(status.AppErr, 0) << platform::Narrow(status.Desc);
  EXPECT_EQ(asked.load(), 1);
  const int32_t after = StoredToken().EventUsage()->TimeWeight;
  EXPECT_LE(std::abs(after + 3600), 5) << after;

  // No server time in the answer: the token keeps its weight.
  silent = true;
  NQSTResetCredential(&credential, &status);
  EXPECT_EQ(status.AppErr, 19300);
  EXPECT_EQ(StoredToken().EventUsage()->TimeWeight, after);
}

TEST_F(Acquire, OnlyTimeTokensAreReset) {
  ServiceProcess service({"--activation", "EV-3", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  uint32_t credential = 0;
  ASSERT_EQ(Run(service.Url(), u"EV-3", kXelEvent, &credential).AppErr, 0);
  NQST_STATUS status{};
  NQSTResetCredential(&credential, &status);
  EXPECT_EQ(status.AppErr, 19298);
}

// What a person sees: xelctl against the service.
TEST_F(Acquire, XelctlAcquiresResetsAndExplainsFailures) {
  ServiceProcess service(
      {"--activation", "PERSON-1", "--activation", "PERSON-2", "--iterations", "1000"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const std::string url = service.Url();
  ProgramResult r = Xelctl("token acquire --url '" + url + "' --activation NOPE --prefix P");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the service does not know the activation code"), std::string::npos)
      << r.err;
  int port = 0;
  {
    LocalServer gone;
    gone.Start();
    port = gone.Port();
  }
  r = Xelctl("token acquire --url http://127.0.0.1:" + std::to_string(port) +
             "/provisioning --activation PERSON-1 --prefix P");
  EXPECT_NE(r.err.find("nothing answers at"), std::string::npos) << r.err;
  r = Xelctl("token acquire --url '" + url +
             "' --activation PERSON-1 --prefix P --proxy 127.0.0.1:" + std::to_string(port));
  EXPECT_NE(r.err.find("nothing answers at the proxy '127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.err;
  r = Xelctl("token acquire --url 'http://127.0.0.1:" + std::to_string(service.Port()) +
             "/wrong' --activation PERSON-1 --prefix P");
  EXPECT_NE(r.err.find("check the URL's path"), std::string::npos) << r.err;
  r = Xelctl("token acquire --url '" + url + "' --activation PERSON-1 --prefix 'A<B'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(service.Log().find("issued"), std::string::npos);

  // The activation code from a file, a time token, then a reset.
  WriteFile(TestRoot() / "code.txt", "PERSON-1\n");
  r = Xelctl("token acquire --url '" + url + "' --activation-file '" +
             (TestRoot() / "code.txt").string() + "' --prefix P --time");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("token (P[0-9]+)")));
  const std::string id = m[1];
  r = Xelctl("code");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(service.Verify(id, r.out.substr(0, 6)));
  r = Xelctl("token reset " + id);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("reset token " + id), std::string::npos);
}

}  // namespace
}  // namespace xel::test
