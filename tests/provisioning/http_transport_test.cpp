// The HTTP transport against small servers on 127.0.0.1 that answer as the
// test needs: every result code the routine reports, the authentication
// rules, the two paths and their response conventions, the failing steps.
#include "provisioning/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "local_servers.h"
#include "platform/http.h"
#include "platform/text.h"
#include "token_response.h"

namespace xel::test {
namespace {

using provisioning::HttpCredentials;
using provisioning::SendAndGetInfoOnHTTP;

// Copies each UTF-16 string together with its terminating zero, so the byte count is (length + 1)
// * 2; for u"alice" that is (5 + 1) * 2 = 12 bytes.
void SetCredentials(HttpCredentials* c, const char16_t* user, const char16_t* password) {
  std::memcpy(c->UserName, user, (std::char_traits<char16_t>::length(user) + 1) * 2);
  std::memcpy(c->Password, password, (std::char_traits<char16_t>::length(password) + 1) * 2);
}

// The outcome of one exchange.
struct Outcome {
  // The routine's return value: 40000 for a completed exchange, an HTTP status such as 500 or 407
  // when the server's answer is the result, or another 400xx code when a step or a check fails.
  std::uint32_t rc = 0;
  // Read right after the call, before anything else in the helper can change it, so it holds what
  // the routine left behind.
  platform::DWORD lastError = 0;
  // Kept apart from `body` because an empty response and no response at all must be told apart.
  bool hasResponse = false;
  std::string body;  // without the terminating zero
  // The length the routine reported; the tests compare it with `body.size()` to check whether the
  // terminating zero was counted, which differs between the two paths.
  std::uint32_t length = 0;
};

// With the defaults, the call is a mode-2 POST of a small XML body with empty credentials, no log
// and no named proxy. An empty `url` is passed as a null pointer rather than an empty string, so
// the refusal of a missing URL is exercised.
Outcome Send(const std::string& url, const char* body = "<Request/>", int mode = 2,
             const HttpCredentials& server = {}, const HttpCredentials& proxy = {},
             log::CNQLog* log = nullptr, const char16_t* proxyName = nullptr) {
  Outcome o;
  char* response = nullptr;
  // `wide` stays alive until the call returns, so the pointer handed to the routine remains valid.
  const std::u16string wide = platform::Widen(url);
  o.rc = SendAndGetInfoOnHTTP(url.empty() ? nullptr : wide.c_str(), nullptr, body, mode, server,
                              proxy, &response, &o.length, log, proxyName);
  o.lastError = platform::GetLastError();
  // The buffer passes to the caller. It is copied here up to its first zero byte and freed, so
  // every test works only with the string.
  if (response != nullptr) {
    o.hasResponse = true;
    o.body = response;
    std::free(response);
  }
  return o;
}

// A fixture that holds the proxy environment variables cleared for the whole test. This keeps the
// exchange on the WinHTTP path unless a test sets a variable itself.
class Transport : public ::testing::Test {
 protected:
  // An empty step name with error 0, and a cap of 0, switch the injected failure and the timeout
  // cap off. Without this reset, one test's injection would carry over into the next.
  void TearDown() override {
    platform::SetHttpFailureForTesting("", 0);
    platform::SetHttpTimeoutCapForTesting(0);
  }
  CleanProxyEnvironment clean_;
};

TEST_F(Transport, PostsTheBodyAndReturnsTheResponseWithItsZeroByte) {
  LocalServer server;
  // What the handler saw, written and read under one lock (the server's
  // thread and the test's are ordered by nothing else a race detector sees).
  std::mutex seen;
  // Written by the server's thread in the handler and read by the test afterwards, both times
  // under `seen`.
  std::string method, path, query, contentType, received;
  server.Http().Post("/svc", [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard<std::mutex> guard(seen);
    method = rq.method;
    path = rq.path;
    // Only the first parameter's name is kept; an empty string therefore means that no query
    // string arrived at all.
    query = rq.params.empty() ? "" : rq.params.begin()->first;
    contentType = rq.get_header_value("Content-Type");
    received = rq.body;
    rs.set_content("<Answer>1</Answer>", "text/xml");
  });
  server.Start();
  // The query part is not sent.
  const Outcome o = Send(server.Url("/svc?drop=me"), "<GetServerTime/>");
  // Taken before the expectations so that the handler's writes are visible; the handler has
  // finished by the time `Send` returns.
  std::lock_guard<std::mutex> guard(seen);
  EXPECT_EQ(o.rc, 40000u);
  EXPECT_EQ(o.body, "<Answer>1</Answer>");
  // The body has 17 characters, so a length of 18 shows that the zero byte was counted.
  EXPECT_EQ(o.length, o.body.size() + 1);  // the WinHTTP convention
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(path, "/svc");
  EXPECT_EQ(query, "");
  EXPECT_EQ(received, "<GetServerTime/>");
  EXPECT_EQ(contentType, "text/xml");
}

// Only a GET handler is registered, so the expected body proves that both a null body and an empty
// body went out as a GET.
TEST_F(Transport, NoBodyIsAGet) {
  LocalServer server;
  server.Http().Get("/t", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("x", "text/plain");
  });
  server.Start();
  EXPECT_EQ(Send(server.Url("/t"), nullptr).body, "x");
  EXPECT_EQ(Send(server.Url("/t"), "").body, "x");
}

TEST_F(Transport, AnEscapedPathArrivesAsItWasMeant) {
  // The server answers with the path it read (after its own unescaping).
  LocalServer server;
  // The pattern matches any path, so every escaped form reaches this single handler.
  server.Http().Post(".*", [&](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content("[" + rq.path + "]", "text/plain");
  });
  server.Start();
  // Each path is unescaped exactly once, and anything after a literal '?' is dropped. So "%3F"
  // becomes a '?' inside the path, while "?dropped=1" never arrives, and "%2541" arrives as "%41"
  // rather than "A".
  const struct {
    const char* path;  // as the URL gives it
    const char* seen;  // as the server reads it
  } cases[] = {
      {"/a%20b/%25", "[/a b/%]"},
      {"/q%3Fx%23y?dropped=1", "[/q?x#y]"},
      {"/%2541", "[/%41]"},  // unescaped once only
      {"/caf%C3%A9", "[/caf\xC3\xA9]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(server.Url(c.path)).body, c.seen) << c.path;
  }
}

// A server whose answers follow a script, one status (and challenge
// header) per request; it records the Authorization headers it got.
struct Scripted {
  // One scripted answer: a status, an optional challenge header, and a body, where null stands for
  // an empty body.
  struct Step {
    int status;
    const char* header;  // "Name: value" or null
    const char* body;
  };
  // Must not be empty. Once the script runs out, the last step is repeated for every further
  // request.
  std::vector<Step> steps;
  // Atomic because the handler runs on the server's thread while the test reads the count
  // afterwards.
  std::atomic<int> served{0};
  std::vector<std::string> authorizations;
  std::mutex mutex;

  // Returns a copy taken under the lock, so the test never reads the vector while the handler may
  // still be appending to it.
  std::vector<std::string> Authorizations() {
    std::lock_guard<std::mutex> guard(mutex);
    return authorizations;
  }

  void Install(LocalServer& server) {
    server.Http().Post("/s", [this](const httplib::Request& rq, httplib::Response& rs) {
      // The post-increment gives the first request index 0 and the second index 1.
      const int i = served++;
      {
        std::lock_guard<std::mutex> guard(mutex);
        authorizations.push_back(rq.get_header_value("Authorization"));
      }
      // Clamps the index to the last step. This is why a one-step script such as "401 twice"
      // answers every request with the same 401.
      const Step& step = steps[std::min<std::size_t>(i, steps.size() - 1)];
      rs.status = step.status;
      if (step.header != nullptr) {
        const std::string h = step.header;
        // Splits the header at its first colon and skips the colon and one space.
        // "WWW-Authenticate: Basic realm=\"xel\"" gives the name "WWW-Authenticate" and the value
        // "Basic realm=\"xel\"".
        rs.set_header(h.substr(0, h.find(':')), h.substr(h.find(':') + 2));
      }
      rs.set_content(step.body != nullptr ? step.body : "", "text/xml");
    });
  }
};

constexpr char kBasic[] = "WWW-Authenticate: Basic realm=\"xel\"";
constexpr char kProxyBasic[] = "Proxy-Authenticate: Basic realm=\"xel\"";

TEST_F(Transport, ResultCodesOfTheExchangeRules) {
  HttpCredentials user;
  SetCredentials(&user, u"alice", u"s3cret");
  // Each case gives the script, the mode, the expected result, how many requests the server must
  // see, and whether a body comes back.
  struct Case {
    const char* name;
    std::vector<Scripted::Step> steps;
    int mode;
    std::uint32_t rc;
    int requests;
    bool body;
  } cases[] = {
      {"200 in mode 2", {{200, nullptr, "<A/>"}}, 2, 40000, 1, true},
      {"401 twice", {{401, kBasic, "no"}}, 2, 40021, 2, false},
      {"401 then 200 with the credentials",
       {{401, kBasic, ""}, {200, nullptr, "<A/>"}},
       2,
       40000,
       2,
       true},
      {"mode 1: 401 Basic then 200",
       {{401, kBasic, ""}, {200, nullptr, "<A/>"}},
       1,
       40000,
       2,
       true},
      {"mode 1: a first 200", {{200, nullptr, "<A/>"}}, 1, 40064, 1, false},
      {"mode 1: Digest only",
       {{401, "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"", ""}},
       1,
       40063,
       1,
       false},
      {"no scheme of ours",
       {{401, "WWW-Authenticate: Bearer realm=\"x\"", ""}},
       2,
       40065,
       1,
       false},
      {"a challenge without its header", {{401, nullptr, ""}}, 2, 40019, 1, false},
      {"407 twice", {{407, kProxyBasic, ""}}, 2, 40022, 2, false},
      {"500 gives its status and no body", {{500, nullptr, "<Error/>"}}, 2, 500, 1, false},
      {"404", {{404, nullptr, "missing"}}, 2, 404, 1, false},
  };
  // Each case gets its own server and script, so `served` and the recorded headers start empty
  // every time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared after `cases` and inside the loop, so the server is stopped at the end of each
    // iteration.
    LocalServer server;
    Scripted script;
    script.steps = c.steps;
    script.Install(server);
    server.Start();
    const Outcome o = Send(server.Url("/s"), "<R/>", c.mode, user);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(script.served.load(), c.requests);
    EXPECT_EQ(o.hasResponse, c.body);
    // A result that is the server's answer carries no Windows error.
    if (c.rc != 40019) {
      EXPECT_EQ(o.lastError, 0u);
    }
    // This applies to the three cases whose first answer is a 401 and that took two requests: "401
    // twice", "401 then 200…" and "mode 1: 401 Basic then 200".
    if (c.requests == 2 && c.steps[0].status == 401) {
      // "alice:s3cret", answered with the Basic scheme on the second try.
      const std::vector<std::string> seen = script.Authorizations();
      EXPECT_EQ(seen[1], "Basic YWxpY2U6czNjcmV0");
      // The first request carries no Authorization header; the credentials are sent only after a
      // challenge.
      EXPECT_EQ(seen[0], "");
    }
  }
}

TEST_F(Transport, ASchemeIsChosenInTheProductsOrder) {
  // Basic and Digest offered: Digest comes first in the order, so the
  // second request carries a Digest answer.
  LocalServer server;
  Scripted script;
  // libcurl answers a Digest challenge of the request it sends itself, as
  // a real Digest server gives one to every request without credentials.
  constexpr char kDigest[] = "WWW-Authenticate: Digest realm=\"x\", nonce=\"abc\"";
  // The first answer offers Basic and Digest in one header, the second repeats the Digest
  // challenge for libcurl's own request, and the third accepts the exchange.
  script.steps = {
      {401, "WWW-Authenticate: Basic realm=\"x\", Digest realm=\"x\", nonce=\"abc\"", ""},
      {401, kDigest, ""},
      {200, nullptr, "<A/>"}};
  script.Install(server);
  server.Start();
  HttpCredentials user;
  SetCredentials(&user, u"alice", u"pw");
  const Outcome o = Send(server.Url("/s"), "<R/>", 2, user);
  EXPECT_EQ(o.rc, 40000u);
  const std::vector<std::string> seen = script.Authorizations();
  // Asserted so that `seen.back()` below is taken from a request that actually followed a
  // challenge.
  ASSERT_GE(seen.size(), 2u);
  // `rfind` with position 0 tests whether the string starts with the prefix.
  EXPECT_EQ(seen.back().rfind("Digest ", 0), 0u) << seen.back();
}

TEST_F(Transport, ChallengeHeadersAreReadSchemeByScheme) {
  struct Case {
    std::vector<std::string> lines;
    bool proxy;
    platform::DWORD schemes;
    platform::DWORD first;
  } cases[] = {
      {{"WWW-Authenticate: Basic realm=\"a, b\""},
       false,
       platform::WINHTTP_AUTH_SCHEME_BASIC,
       platform::WINHTTP_AUTH_SCHEME_BASIC},
      {{"www-authenticate: NTLM", "WWW-Authenticate: Negotiate"},
       false,
       platform::WINHTTP_AUTH_SCHEME_NTLM | platform::WINHTTP_AUTH_SCHEME_NEGOTIATE,
       platform::WINHTTP_AUTH_SCHEME_NTLM},
      {{"WWW-Authenticate: Digest realm=x, qop=auth, Basic realm=y"},
       false,
       platform::WINHTTP_AUTH_SCHEME_DIGEST | platform::WINHTTP_AUTH_SCHEME_BASIC,
       platform::WINHTTP_AUTH_SCHEME_DIGEST},
      {{"WWW-Authenticate: Basic"}, true, 0, 0},
      {{"Proxy-Authenticate: Passport1.4 x=y"},
       true,
       platform::WINHTTP_AUTH_SCHEME_PASSPORT,
       platform::WINHTTP_AUTH_SCHEME_PASSPORT},
      {{"WWW-Authenticate: Bearer, Basicx"}, false, 0, 0},
  };
  // Five rules are pinned down here. Header names match regardless of case. A comma inside a
  // quoted realm does not start a new scheme. "Basicx" is not read as Basic. With `proxy` set,
  // only Proxy-Authenticate lines count. When several schemes are offered, `first` is the
  // preferred one, for example NTLM before Negotiate and Digest before Basic.
  for (const Case& c : cases) {
    // Seeded with 99 so that the cases without a scheme show `first` being overwritten with 0, not
    // merely left alone.
    platform::DWORD first = 99;
    EXPECT_EQ(platform::AuthSchemesOfHeaders(c.lines, c.proxy, &first), c.schemes) << c.lines[0];
    EXPECT_EQ(first, c.first) << c.lines[0];
  }
}

TEST_F(Transport, UrlsAndModesRefusedBeforeAnyRequest) {
  EXPECT_EQ(Send("").rc, 40024u);
  // Port 9 is never contacted: modes 0 and 3 are refused with 40062 before any connection, so only
  // modes 1 and 2 pass.
  EXPECT_EQ(Send("http://127.0.0.1:9/x", "<R/>", 3).rc, 40062u);
  EXPECT_EQ(Send("http://127.0.0.1:9/x", "<R/>", 0).rc, 40062u);
  // An unsupported scheme, unparseable text, a URL without a host, and a port above 65535 each
  // fail URL parsing with 40007.
  for (const char* url : {"ftp://127.0.0.1/x", "not a url", "http://", "http://127.0.0.1:99999/"}) {
    EXPECT_EQ(Send(url).rc, 40007u) << url;
  }
  // A path longer than the 256-character buffer does not fit.
  EXPECT_EQ(Send("http://127.0.0.1:9/" + std::string(300, 'a')).rc, 40007u);
}

TEST_F(Transport, UnreachableAndUnknownHostsFailTheSendWithTheirWindowsErrors) {
  // A port that was free a moment ago: nobody listens there any more.
  int port = 0;
  {
    // The server starts and is destroyed within this block, so its port is known but nobody
    // listens on it when the test sends.
    LocalServer gone;
    gone.Start();
    port = gone.Port();
  }
  Outcome o = Send("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_EQ(o.rc, 40014u);
  EXPECT_EQ(o.lastError, platform::ERROR_WINHTTP_CANNOT_CONNECT);
  o = Send(std::string("http://") + kTestHostName + "/x");
  EXPECT_EQ(o.rc, 40014u);
  EXPECT_EQ(o.lastError, platform::ERROR_WINHTTP_NAME_NOT_RESOLVED);
}

TEST_F(Transport, ASilentServerTimesOutInTheReceive) {
  // Caps the routine's timeouts for this test only; TearDown sets the cap back to 0.
  platform::SetHttpTimeoutCapForTesting(300);
  LocalServer server;
  std::atomic<bool> release{false};
  server.Http().Post("/slow", [&](const httplib::Request&, httplib::Response& rs) {
    // The handler waits in 50 ms steps for up to 5 s, longer than the capped timeout, so the
    // receive gives up first.
    for (int i = 0; i < 100 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rs.set_content("late", "text/plain");
  });
  server.Start();
  const Outcome o = Send(server.Url("/slow"));
  // Lets the handler return at once, so stopping the server does not wait out the rest of the 5 s.
  release = true;
  EXPECT_EQ(o.rc, 40015u);
  EXPECT_EQ(o.lastError, platform::ERROR_WINHTTP_TIMEOUT);
  EXPECT_FALSE(o.hasResponse);
}

TEST_F(Transport, EachStepFailsWithItsOwnCode) {
  LocalServer server;
  Scripted script;
  // A 401 followed by a 200 makes the exchange reach the authentication steps, so
  // WinHttpQueryAuthSchemes and WinHttpSetCredentials can be failed too.
  script.steps = {{401, kBasic, ""}, {200, nullptr, "<A/>"}};
  script.Install(server);
  server.Start();
  HttpCredentials user;
  SetCredentials(&user, u"u", u"p");
  struct Case {
    const char* step;
    std::uint32_t rc;
  } cases[] = {
      {"WinHttpCrackUrl", 40007},           {"WinHttpOpen", 40008},
      {"WinHttpSetTimeouts", 40009},        {"WinHttpConnect", 40010},
      {"WinHttpOpenRequest", 40011},        {"WinHttpSetOption", 40011},
      {"WinHttpAddRequestHeaders", 40013},  {"WinHttpSendRequest", 40014},
      {"WinHttpReceiveResponse", 40015},    {"WinHttpQueryHeaders", 40016},
      {"WinHttpQueryAuthSchemes", 40019},   {"WinHttpSetCredentials", 40020},
      {"WinHttpQueryDataAvailable", 40018}, {"WinHttpReadData", 40018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Resets the script to its first step, so every case starts with the 401 again.
    script.served = 0;
    // The injected error must come back unchanged as the last error, which the check below
    // confirms.
    platform::SetHttpFailureForTesting(c.step, platform::ERROR_NOT_ENOUGH_MEMORY);
    const Outcome o = Send(server.Url("/s"), "<R/>", 2, user);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.lastError, platform::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(o.hasResponse);
  }
  // With the injection cleared, the same exchange succeeds. This shows that the earlier failures
  // came from the injection and not from the server or the script.
  platform::SetHttpFailureForTesting("", 0);
  EXPECT_EQ(Send(server.Url("/s"), "<R/>", 2, user).rc, 40000u);
}

TEST_F(Transport, TheResponseIsLoggedByItsLengthOnly) {
  LocalServer server;
  server.Http().Post("/s", [](const httplib::Request&, httplib::Response& rs) {
    // The body is 8 + 15 + 9 = 32 characters, which is the length the log line below must report.
    rs.set_content("<Cipher>SECRET-MATERIAL</Cipher>", "text/xml");
  });
  server.Start();
  CaptureLog log;
  const Outcome o = Send(server.Url("/s"), "<R/>", 2, {}, {}, &log);
  ASSERT_EQ(o.rc, 40000u);
  EXPECT_TRUE(log.Contains("Entering SendAndGetInfoOnHTTP Method"));
  EXPECT_TRUE(log.Contains("Invoking WinHttpOpen API"));
  EXPECT_TRUE(log.Contains("response of 32 bytes received"));
  // No logged line may contain any part of the response body.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("SECRET-MATERIAL"), std::string::npos) << line;
  }
}

TEST_F(Transport, AnOversizedBodyIsRefused) {
  LocalServer server;
  server.Http().Post("/big", [](const httplib::Request&, httplib::Response& rs) {
    // One byte over the limit is enough to fail the receive with no partial body handed back.
    rs.set_content(std::string(platform::kMaxHttpResponseBytes + 1, 'x'), "text/plain");
  });
  server.Start();
  const Outcome o = Send(server.Url("/big"));
  EXPECT_EQ(o.rc, 40015u);
  EXPECT_EQ(o.lastError, platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  EXPECT_FALSE(o.hasResponse);
}

// A server that redirects "/from" to `target` with `status`, and one that
// answers what it saw: method and body.
struct Redirecting {
  // `status` and `target` are captured by value because the handler runs long after the
  // constructor returns. `first` is built with the TLS flag before the constructor's body runs.
  Redirecting(int status, const std::string& target, bool tls = false) : first(tls) {
    first.Http().Post("/from", [=](const httplib::Request&, httplib::Response& rs) {
      rs.status = status;
      rs.set_header("Location", target);
    });
    first.Start();
  }
  LocalServer first;
};

// Both methods share one handler, so the body shows which method a redirect ended in and whether
// the request body survived. `served` counts every request that arrives.
struct Echo {
  Echo() {
    auto echo = [this](const httplib::Request& rq, httplib::Response& rs) {
      ++served;
      rs.set_content(rq.method + " [" + rq.body + "]", "text/plain");
    };
    server.Http().Get("/to", echo);
    server.Http().Post("/to", echo);
    server.Start();
  }
  LocalServer server;
  std::atomic<int> served{0};
};

TEST_F(Transport, RedirectsAreFollowedAsTheWindowsStacksDo) {
  // 301, 302 and 303 turn a POST into a GET without its body; 307 and 308
  // keep both; the log says where the answer came from.
  Echo second;
  struct Case {
    int status;
    const char* seen;
  } cases[] = {{301, "GET []"},
               {302, "GET []"},
               {303, "GET []"},
               {307, "POST [<GetSharedSecret/>]"},
               {308, "POST [<GetSharedSecret/>]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The target carries a query. The log must name the URL without it (the expectation below uses
    // "/to") and must never show it at all.
    Redirecting first(c.status, second.server.Url("/to?session=secret"));
    CaptureLog log;
    const Outcome o = Send(first.first.Url("/from"), "<GetSharedSecret/>", 2, {}, {}, &log);
    EXPECT_EQ(o.rc, 40000u);
    EXPECT_EQ(o.body, c.seen);
    EXPECT_TRUE(log.Contains("SendAndGetInfoOnHTTP: redirected from " + first.first.Url("/from") +
                             " to " + second.server.Url("/to") + ", HTTP status 200"));
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find("session=secret"), std::string::npos) << line;
    }
  }
}

TEST_F(Transport, RedirectsStopAtTenAndNeverLeadFromHttpsToHttp) {
  // A chain of redirects on one server: ten are followed, an eleventh
  // fails the exchange.
  LocalServer chain;
  // The number in the path is how many hops are left, and each hop redirects with 307 to the next
  // lower number. So "/hop/10" takes ten redirects to reach 0, and "/hop/11" needs an eleventh.
  chain.Http().Post(R"(/hop/(\d+))", [&](const httplib::Request& rq, httplib::Response& rs) {
    const int left = std::stoi(rq.matches[1]);
    if (left == 0) {
      rs.set_content("end of the chain", "text/plain");
      return;
    }
    rs.status = 307;
    rs.set_header("Location", "/hop/" + std::to_string(left - 1));
  });
  chain.Start();
  Outcome o = Send(chain.Url("/hop/10"));
  EXPECT_EQ(o.rc, 40000u);
  EXPECT_EQ(o.body, "end of the chain");
  o = Send(chain.Url("/hop/11"));
  EXPECT_EQ(o.rc, 40015u);
  EXPECT_EQ(o.lastError, platform::ERROR_WINHTTP_REDIRECT_FAILED);
  EXPECT_FALSE(o.hasResponse);

  // From https to http: not followed, the redirect is the answer, and the
  // body (with its activation code) never reaches the plain server.
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  Echo plain;
  for (int status : {302, 307}) {
    Redirecting secure(status, plain.server.Url("/to"), true);
    CaptureLog log;
    o = Send(secure.first.Url("/from"), "<ActivationCode>1</ActivationCode>", 2, {}, {}, &log);
    // The redirect status itself is the result, with no Windows error and no body.
    EXPECT_EQ(o.rc, static_cast<std::uint32_t>(status));
    EXPECT_EQ(o.lastError, 0u);
    EXPECT_FALSE(o.hasResponse);
    EXPECT_TRUE(log.Contains("is not followed"));
  }
  // Neither redirect, the 302 or the 307, led any request to the plain server.
  EXPECT_EQ(plain.served.load(), 0);
  // From http to https it goes on.
  LocalServer secureEnd(true);
  secureEnd.Http().Post("/to", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content("secure " + rq.body, "text/plain");
  });
  secureEnd.Start();
  // A 307 from http to https keeps both the method and the body, so the secure server receives
  // "<R/>".
  Redirecting up(307, secureEnd.Url("/to"));
  o = Send(up.first.Url("/from"), "<R/>");
  EXPECT_EQ(o.rc, 40000u);
  EXPECT_EQ(o.body, "secure <R/>");
}

// The WinINet path: taken when a proxy variable is set (or the caller names
// a proxy), always to port 443 of the URL's host over TLS. The test's proxy
// leads every tunnel to the local TLS server, wherever it sits.
class WinInetPath : public Transport {
 protected:
  // Registers "/p", which answers with `bodySize` copies of 'r' and records the body it received,
  // and "/fail", which always answers 503. Both count their requests in `served`.
  void SetUp() override {
    server.Http().Post("/p", [this](const httplib::Request& rq, httplib::Response& rs) {
      ++served;
      // `bodySize` is read at each request, so a test can change the answer's size between sends.
      rs.set_content(std::string(bodySize.load(), 'r'), "text/xml");
      std::lock_guard<std::mutex> guard(mutex);
      received = rq.body;
    });
    server.Http().Post("/fail", [this](const httplib::Request&, httplib::Response& rs) {
      ++served;
      rs.status = 503;
      rs.set_content("<Busy/>", "text/xml");
    });
    server.Start();
  }
  // The host name never resolves, and the ":1" port is ignored because this path always tunnels to
  // port 443. The proxy then leads that tunnel to `server`.
  std::string Url(const std::string& path) const {
    // The port in the URL is not the one used.
    return std::string("https://") + kTestHostName + ":1" + path;
  }

  LocalServer server{true};
  std::string Received() {
    std::lock_guard<std::mutex> guard(mutex);
    return received;
  }

  std::atomic<int> served{0};
  // The default of 10 is the body length the tests expect as std::string(10, 'r').
  std::atomic<std::size_t> bodySize{10};
  std::mutex mutex;
  std::string received;
};

TEST_F(WinInetPath, ResponsesUpToTheBufferAreReturnedWholeAndLongerOnesRefused) {
  ConnectProxy proxy(server.Port());
  ScopedVariable variable("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  CaptureLog log;
  // A response of exactly the buffer's size still succeeds; one byte more fails with 40028 further
  // down.
  bodySize = provisioning::kWinInetResponseBuffer;
  Outcome o = Send(Url("/p"), "<Post/>", 2, {}, {}, &log);
  EXPECT_EQ(o.rc, 40000u);
  EXPECT_EQ(o.body, std::string(bodySize.load(), 'r'));
  EXPECT_EQ(o.length, bodySize.load());  // the WinINet convention: no zero counted
  EXPECT_EQ(Received(), "<Post/>");
  EXPECT_TRUE(log.Contains("Proxy setting detected"));
  EXPECT_TRUE(log.Contains("SendAndGetInfoOnWinInet method Invoked"));
  // "<Post/>" has 7 characters, which matches the logged request length.
  EXPECT_TRUE(log.Contains("Post Request with req length 7"));
  ASSERT_FALSE(proxy.Targets().empty());
  // The proxy was asked for the URL's host at port 443, not at the ":1" given in the URL.
  EXPECT_EQ(proxy.Targets().front(), std::string(kTestHostName) + ":443");

  bodySize = provisioning::kWinInetResponseBuffer + 1;
  o = Send(Url("/p"), "<Post/>", 2, {}, {}, &log);
  EXPECT_EQ(o.rc, 40028u);
  EXPECT_FALSE(o.hasResponse);
  EXPECT_TRUE(log.Contains("Insufficient Buffer space"));
}

TEST_F(WinInetPath, ANamedProxyTakesThePathAndAnErrorStatusIsTheResult) {
  ConnectProxy proxy(server.Port());
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  // The proxy is named as host:port without a scheme, and no proxy variable is set.
  const std::u16string named = u"127.0.0.1:" + platform::Widen(std::to_string(proxy.Port()));
  Outcome o = Send(Url("/p"), "<Post/>", 2, {}, {}, nullptr, named.c_str());
  EXPECT_EQ(o.rc, 40000u);
  EXPECT_EQ(o.body, std::string(10, 'r'));
  // An error page is no response.
  o = Send(Url("/fail"), "<Post/>", 2, {}, {}, nullptr, named.c_str());
  EXPECT_EQ(o.rc, 503u);
  EXPECT_FALSE(o.hasResponse);
}

TEST_F(WinInetPath, AProxyChallengeIsAnsweredWithTheCallersProxyCredentials) {
  ConnectProxy proxy(server.Port(), "bob", "pw");
  ScopedVariable variable("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  // Nobody to ask: the challenge is the result.
  Outcome o = Send(Url("/p"));
  EXPECT_EQ(o.rc, 407u);
  EXPECT_EQ(served.load(), 0);
  HttpCredentials credentials;
  SetCredentials(&credentials, u"bob", u"pw");
  // The fifth argument is the proxy's credentials; the server's credentials stay empty.
  o = Send(Url("/p"), "<Post/>", 2, {}, credentials);
  EXPECT_EQ(o.rc, 40000u);
  EXPECT_EQ(served.load(), 1);
}

TEST_F(WinInetPath, AnUntrustedCertificateIsAFailedSendAndNothingIsSentAgain) {
  ConnectProxy proxy(server.Port());
  ScopedVariable variable("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  // No CURL_CA_BUNDLE: the self-signed certificate is unknown.
  CaptureLog log;
  const Outcome o = Send(Url("/p"), "<ActivationCode>1234</ActivationCode>", 2, {}, {}, &log);
  EXPECT_EQ(o.rc, 40014u);
  EXPECT_EQ(o.lastError, platform::ERROR_INTERNET_INVALID_CA);
  EXPECT_EQ(served.load(), 0);
  EXPECT_TRUE(log.Contains("HttpSendRequest failed with ERROR_INTERNET_INVALID_CA"));
  // The WinHTTP path refuses it too.
  {
    CleanProxyEnvironment none;
    // This goes straight to the local TLS server and fails with the WinHTTP error rather than the
    // WinINet one.
    const Outcome direct = Send(server.Url("/p"));
    EXPECT_EQ(direct.rc, 40014u);
    EXPECT_EQ(direct.lastError, platform::ERROR_WINHTTP_SECURE_FAILURE);
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(WinInetPath, EachProxyVariableLeadsTheRequestThroughItsProxy) {
  // Whichever variable made the choice of the WinINet path is the proxy
  // the request goes through; http_proxy too, although the request is
  // https.
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  // Each variable on its own leads to exactly one CONNECT for host:443 through its own proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    ConnectProxy proxy(server.Port());
    ScopedVariable variable(name, "http://127.0.0.1:" + std::to_string(proxy.Port()));
    const Outcome o = Send(Url("/p"), "<Post/>");
    EXPECT_EQ(o.rc, 40000u);
    EXPECT_EQ(o.body, std::string(10, 'r'));
    EXPECT_EQ(proxy.Targets(), std::vector<std::string>{std::string(kTestHostName) + ":443"});
  }
  // With several set, the first in the order wins.
  ConnectProxy chosen(server.Port());
  ConnectProxy other(server.Port());
  ScopedVariable http("http_proxy", "http://127.0.0.1:" + std::to_string(other.Port()));
  // Given without a scheme and set alongside http_proxy, https_proxy is still the one used, so
  // only `chosen` sees a CONNECT.
  ScopedVariable https("https_proxy", "127.0.0.1:" + std::to_string(chosen.Port()));
  EXPECT_EQ(Send(Url("/p")).rc, 40000u);
  EXPECT_EQ(chosen.Targets().size(), 1u);
  EXPECT_TRUE(other.Targets().empty());
}

TEST_F(WinInetPath, AHostThatNoProxyCoversIsReachedStraight) {
  // The test host never resolves: reached straight, the request fails on
  // its name; through the proxy, it arrives.
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  ConnectProxy proxy(server.Port());
  ScopedVariable variable("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  // Each bypass form must match: the exact name, a leading-dot suffix, a different case with a
  // trailing dot, "*", and lists separated by commas or by spaces. Every one clears the proxy, so
  // the send fails on the name.
  for (const char* bypass : {"provisioning.xel.invalid", ".xel.invalid", "XEL.invalid.", "*",
                             "example.com, xel.invalid", "example.com xel.invalid"}) {
    SCOPED_TRACE(bypass);
    ScopedVariable noProxy("no_proxy", bypass);
    CaptureLog log;
    const Outcome o = Send(Url("/p"), "<Post/>", 2, {}, {}, &log);
    EXPECT_EQ(o.rc, 40014u);
    EXPECT_EQ(o.lastError, platform::ERROR_WINHTTP_NAME_NOT_RESOLVED);
    EXPECT_EQ(platform::PreconfiguredProxyFor(kTestHostName), "");
  }
  EXPECT_TRUE(proxy.Targets().empty());
  // None of these match: an empty list, the labels in reverse, an IP address, and
  // "ning.xel.invalid", which is only a textual tail of the full name listed above. So each send
  // goes through the proxy.
  for (const char* bypass : {"", "invalid.xel", "ning.xel.invalid", "127.0.0.1"}) {
    SCOPED_TRACE(bypass);
    ScopedVariable noProxy("NO_PROXY", bypass);
    EXPECT_EQ(Send(Url("/p")).rc, 40000u);
    EXPECT_EQ(platform::PreconfiguredProxyFor(kTestHostName),
              "http://127.0.0.1:" + std::to_string(proxy.Port()));
  }
  // Four CONNECTs, one for each send in the second loop, and none from the first loop.
  EXPECT_EQ(proxy.Targets().size(), 4u);
}

TEST_F(WinInetPath, EachStepFailsWithItsOwnCode) {
  ConnectProxy proxy(server.Port());
  ScopedVariable variable("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  ScopedVariable trust("CURL_CA_BUNDLE", Certificate().cert.string());
  struct Case {
    const char* step;
    std::uint32_t rc;
  } cases[] = {{"InternetOpenW", 40008},
               {"InternetConnectW", 40010},
               {"HttpOpenRequestW", 40011},
               {"HttpSendRequestW", 40014}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    platform::SetHttpFailureForTesting(c.step, platform::ERROR_NOT_ENOUGH_MEMORY);
    const Outcome o = Send(Url("/p"));
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_FALSE(o.hasResponse);
  }
  // Headers that cannot be added are logged, and the request goes on.
  platform::SetHttpFailureForTesting("HttpAddRequestHeadersW", platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Send(Url("/p")).rc, 40000u);
}

}  // namespace
}  // namespace xel::test
