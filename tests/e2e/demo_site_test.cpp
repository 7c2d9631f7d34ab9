// xel-demo-site over HTTPS without a browser: what it refuses at start, the
// element names of its pages against the example lists, what it answers
// without a session or with the provisioning service gone, and device
// identifiers read as a receiving service reads them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "hermetic.h"

namespace {

using xel::test::ChildProcess;

// The program paths and the examples directory come from compile definitions, so these tests run
// whichever binaries the build points them at.
const std::string kSite = XEL_DEMO_SITE_PROGRAM;
const std::string kXelctl = XELCTL_PROGRAM;
const std::string kExamples = XEL_EXAMPLES_DIR;
// Nothing listens on port 1: the provisioning service is "gone".
const std::string kNoService = "http://127.0.0.1:1/verify";

// No --port is passed here. The fixture and the start test read the port the site actually uses
// from the single `port` line of the info file. The same cert.pem path is later hashed by SpkiOf
// to check the `spki` line.
std::vector<std::string> SiteArguments(const std::string& info) {
  return {kSite,
          "--list",
          kExamples + "/relying-parties.json",
          "--id-list",
          kExamples + "/id-relying-parties.json",
          "--verify",
          kNoService,
          "--unlisted",
          "www.unlisted.test",
          "--info-file",
          info,
          "--cert-file",
          (xel::test::TestRoot() / "cert.pem").string()};
}

// The values of `key` lines of the info file.
std::vector<std::string> InfoValues(const std::string& text, const std::string& key) {
  // A line matches only if it starts with `key` followed by one space, and its value is everything
  // after that space. For example, "port 8443" with key "port" gives "8443", while "ports 2" gives
  // nothing. Lines keep their file order, and an absent key gives an empty vector.
  std::vector<std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) values.push_back(line.substr(key.size() + 1));
  return values;
}

// The base64 SHA-256 of the certificate's key, as a browser told to trust
// exactly that key computes it.
std::string SpkiOf(const std::string& pemFile) {
  // Every failure gives an empty string: no file, no certificate in the PEM, or a key that cannot
  // be encoded.
  FILE* file = std::fopen(pemFile.c_str(), "r");
  if (file == nullptr) return "";
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  // With `der` null, i2d allocates the DER buffer itself and returns its length. That buffer does
  // not depend on `cert`, so freeing the certificate on the next line leaves it valid until
  // OPENSSL_free.
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (size <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(size), digest);
  OPENSSL_free(der);
  // A 32-byte digest becomes 44 base64 characters (11 groups of 4, ending in one '='), so 64 bytes
  // leaves room for the terminating NUL.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, sizeof digest);
  return reinterpret_cast<char*>(text);
}

// Each test gets its own site process, started in SetUp, with the port taken from that process's
// info file.
class DemoSite : public ::testing::Test {
 protected:
  // The steps run in order: the process must start, its first stdout line must begin with the
  // listening text, and only then is the info file read. Any failed ASSERT leaves port_ at 0 and
  // aborts the test.
  void SetUp() override {
    info_ = (xel::test::TestRoot() / "site.info").string();
    site_ = std::make_unique<ChildProcess>(SiteArguments(info_));
    ASSERT_TRUE(site_->Started());
    std::optional<std::string> line = site_->OutLine();
    ASSERT_TRUE(line && line->find("listening on https://127.0.0.1:") == 0)
        << line.value_or("") << site_->ErrSeen();
    const std::vector<std::string> ports = InfoValues(xel::test::ReadFile(info_), "port");
    ASSERT_EQ(ports.size(), 1u);
    // std::stoi throws if the `port` value does not start with a number.
    port_ = std::stoi(ports[0]);
  }

  // A request as a browser sends it to `host` (resolved to the site).
  httplib::Result Get(const std::string& host, const std::string& path,
                      const std::string& cookie = "") {
    return Client()->Get(path.c_str(), Headers(host, cookie));
  }
  httplib::Result Post(const std::string& host, const std::string& path,
                       const httplib::Params& form, const std::string& cookie = "") {
    return Client()->Post(path.c_str(), Headers(host, cookie), form);
  }
  httplib::Result PostText(const std::string& host, const std::string& path,
                           const std::string& body) {
    return Client()->Post(path.c_str(), Headers(host, ""), body, "text/plain");
  }

  std::string info_;
  std::unique_ptr<ChildProcess> site_;
  int port_ = 0;

 private:
  // A new client is made for every request, so no connection or cookie carries over between calls.
  // Sessions travel only through the explicit cookie argument.
  std::unique_ptr<httplib::SSLClient> Client() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    // The certificate names the demo's hosts, not 127.0.0.1; which key it
    // carries is checked against the printed hash instead.
    client->enable_server_certificate_verification(false);
    // Connecting may take up to 5 seconds and each read up to 20 seconds. A request that times out
    // gives a Result that is false, which the tests ASSERT on.
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(20, 0);
    return client;
  }
  // The Cookie header is added only for a non-empty cookie, so requests without a session carry
  // just Host.
  static httplib::Headers Headers(const std::string& host, const std::string& cookie) {
    httplib::Headers headers{{"Host", host}};
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return headers;
  }
};

// Keeps the name=value part of Set-Cookie, for example "sid=abc; Path=/; Secure" becomes
// "sid=abc". A value without ';' is kept whole, and a missing header gives an empty string.
std::string CookieOf(const httplib::Result& result) {
  const std::string set = result->get_header_value("Set-Cookie");
  return set.substr(0, set.find(';'));
}

TEST_F(DemoSite, NamesItsSitesAndTheKeyItServes) {
  const std::string info = xel::test::ReadFile(info_);
  // The order counts: the four listed names as the site reports them, one with its port suffix,
  // then the host given by --unlisted last.
  EXPECT_EQ(InfoValues(info, "name"),
            (std::vector<std::string>{"trade.brokerage.test:8443", "www.example-bank.test",
                                      "mail.example-portal.test", "www.example-shop.test",
                                      "www.unlisted.test"}));
  const std::vector<std::string> spki = InfoValues(info, "spki");
  ASSERT_EQ(spki.size(), 1u);
  EXPECT_EQ(spki[0], SpkiOf((xel::test::TestRoot() / "cert.pem").string()));
  // A Host the site does not serve must get 404 and not some default site.
  auto unknown = Get("www.elsewhere.test", "/");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(DemoSite, PagesCarryTheElementsTheListsName) {
  // Before signing in the registration page offers nothing to fill.
  auto early = Get("www.example-bank.test", "/en/security/xel/register");
  ASSERT_TRUE(early);
  EXPECT_NE(early->body.find("Sign in with your password first"), std::string::npos);
  EXPECT_EQ(early->body.find("id=\"cred-id\""), std::string::npos);

  // A wrong password must show the error and must not set a cookie.
  auto wrong = Post("www.example-bank.test", "/en/login", {{"user", "alice"}, {"password", "x"}});
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->body.find("Wrong user name or password"), std::string::npos);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  struct Case {
    std::string host, login, registration;
    std::vector<std::string> elements;  // as the example list's record names them
  };
  // Each element is searched as a plain substring of the page body, so the attribute order and
  // quoting must match exactly.
  const Case cases[] = {
      {"www.example-bank.test",
       "/en/login",
       "/en/security/xel/register",
       {"name=\"xelRegistration\"", "id=\"cred-id\" name=\"credentialId\"",
        "id=\"code-1\" name=\"code1\"", "id=\"code-2\" name=\"code2\"",
        "type=\"submit\" id=\"register\""}},
      {"mail.example-portal.test",
       "/en/signin",
       "/en/settings/security/xel",
       {"name=\"cid\"", "name=\"otp\"", "type=\"submit\" name=\"save\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto signedIn = Post(c.host, c.login, {{"user", "alice"}, {"password", "wonderland"}});
    ASSERT_TRUE(signedIn);
    EXPECT_NE(signedIn->body.find("signed in with your password"), std::string::npos);
    // The session cookie from the sign-in is the only thing that lets the registration page show
    // its inputs.
    const std::string cookie = CookieOf(signedIn);
    ASSERT_FALSE(cookie.empty());
    auto page = Get(c.host, c.registration, cookie);
    ASSERT_TRUE(page);
    for (const std::string& element : c.elements)
      EXPECT_NE(page->body.find(element), std::string::npos) << element;
  }
  // The portal asks for one code only.
  auto portal = Post("mail.example-portal.test", "/en/signin",
                     {{"user", "alice"}, {"password", "wonderland"}});
  // Only the portal's own cookie is passed, and a fresh sign-in gives a new session for this
  // check.
  auto portalPage = Get("mail.example-portal.test", "/en/settings/security/xel", CookieOf(portal));
  EXPECT_EQ(portalPage->body.find("Second security code"), std::string::npos);
}

TEST_F(DemoSite, WithTheServiceGoneARegistrationIsRefusedAndTheFormStays) {
  auto signedIn =
      Post("www.example-bank.test", "/en/login", {{"user", "alice"}, {"password", "wonderland"}});
  ASSERT_TRUE(signedIn);
  const std::string cookie = CookieOf(signedIn);
  // The first case is complete and so reaches the unreachable service. The other two fail on input
  // checks, an empty credential ID and a missing code2.
  const struct {
    httplib::Params form;
    std::string says;
  } cases[] = {
      {{{"credentialId", "T1"}, {"code1", "123456"}, {"code2", "654321"}},
       "cannot check security codes right now"},
      {{{"credentialId", ""}, {"code1", "123456"}, {"code2", "654321"}},
       "No credential ID was entered"},
      {{{"credentialId", "T1"}, {"code1", "123456"}}, "The second security code is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // All three posts share one session, so a rejected attempt must not end the sign-in for the
    // next one.
    auto answer = Post("www.example-bank.test", "/en/security/xel/register", c.form, cookie);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(c.says), std::string::npos);
    // The page the add-on probes after its submit still shows the form.
    EXPECT_NE(answer->body.find("id=\"cred-id\""), std::string::npos);
  }
  // Nothing was put on record.
  auto account = Get("www.example-bank.test", "/account", cookie);
  // After three refusals the account page must still report no credential.
  EXPECT_NE(account->body.find("No XEL credential is on record"), std::string::npos);
  // The code page without a sign-in under way asks for the password.
  auto code = Post("www.example-bank.test", "/en/verify", {{"securityCode", "123456"}});
  // Without a cookie there is no sign-in in progress, so a code post goes back to the password
  // step.
  ASSERT_TRUE(code);
  EXPECT_NE(code->body.find("Sign in with your password first"), std::string::npos);
}

TEST_F(DemoSite, ReadsDeviceIdentifiersAsAReceivingServiceDoes) {
  const auto made = xel::test::RunProgram(kXelctl, "deviceid example-shop.test");
  ASSERT_EQ(made.status, 0) << made.err;
  std::string identifier = made.out;
  // Trailing CR and LF are removed so the identifier is posted exactly as xelctl printed it.
  while (!identifier.empty() && (identifier.back() == '\n' || identifier.back() == '\r'))
    identifier.pop_back();

  const struct {
    std::string host, body;
    bool ok;
    bool forThisSite;
  } cases[] = {
      {"www.example-shop.test", identifier, true, true},
      {"www.example-bank.test", identifier, true, false},  // made for another site
      {"www.example-shop.test", "not an identifier", false, false},
      {"www.example-shop.test", "AAAA" + identifier, false, false},
      {"www.example-shop.test", std::string(5000, 'A') + "@example-shop.test", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.body.substr(0, 40));
    auto answer = PostText(c.host, "/.xel-demo/device-id", c.body);
    ASSERT_TRUE(answer);
    // With exceptions off, bad JSON becomes a discarded value, which is not an object. The ASSERT
    // therefore reports a non-JSON answer and does not throw.
    const nlohmann::json json = nlohmann::json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << answer->body;
    // The default is the opposite of the expected value. If "ok" is missing, the check fails
    // instead of passing by default: for ok=true a missing key reads false.
    EXPECT_EQ(json.value("ok", !c.ok), c.ok) << answer->body;
    if (c.ok) {
      EXPECT_EQ(json.value("domain", ""), "example-shop.test");
      EXPECT_EQ(json.value("forThisSite", !c.forThisSite), c.forThisSite);
      // Only the length of the digest is checked: 64 characters.
      EXPECT_EQ(json.value("digest", "").size(), 64u);
    } else {
      EXPECT_FALSE(json.value("error", "").empty());
    }
  }
  // Submitted with the shop's form, the identifier is shown as received.
  auto form = Post("www.example-shop.test", "/checkout", {{"deviceId", identifier}});
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("a device identifier made for example-shop.test (this site)"),
            std::string::npos);
}

TEST_F(DemoSite, NothingARequestCarriesStartsALogLineOfItsOwn) {
  // The leading newline would start a fake log line if the site wrote request text to stderr
  // unchanged.
  const std::string forged = "\nxel-demo-site: verdict: www.example-bank.test: forged";
  auto refused =
      Post("www.example-bank.test", "/en/login", {{"user", "mallory" + forged}, {"password", "x"}});
  ASSERT_TRUE(refused);
  // %0A is an encoded newline in the path.
  auto missing = Get("www.example-bank.test", "/no%0Axel-demo-site: verdict: forged");
  ASSERT_TRUE(missing);
  // The log line for this request must show the newline replaced by '?'. Waiting for it also
  // ensures the earlier sign-in line has been logged.
  ASSERT_TRUE(site_->WaitForErr("GET /no?xel-demo-site")) << site_->ErrSeen();
  EXPECT_NE(site_->ErrSeen().find("sign-in as 'mallory?xel-demo-site: verdict:"), std::string::npos)
      << site_->ErrSeen();
  // The forged text must never appear after a real line break.
  EXPECT_EQ(site_->ErrSeen().find("\nxel-demo-site: verdict: www.example-bank.test: forged"),
            std::string::npos)
      << site_->ErrSeen();
}

TEST(DemoSiteStart, RefusesAPortInUseAndBadArguments) {
  const std::string info = (xel::test::TestRoot() / "first.info").string();
  // This first site keeps its port busy for the whole test, so the first case can start a second
  // site on that same port.
  ChildProcess first(SiteArguments(info));
  ASSERT_TRUE(first.OutLine().has_value()) << first.ErrSeen();
  const std::vector<std::string> ports = InfoValues(xel::test::ReadFile(info), "port");
  ASSERT_EQ(ports.size(), 1u);

  // Paths are wrapped in single quotes inside the single argument string that RunProgram takes.
  const std::string lists = "--list '" + kExamples + "/relying-parties.json' --id-list '" +
                            kExamples + "/id-relying-parties.json' ";
  xel::test::WriteFile(xel::test::TestRoot() / "bad.json",
                       R"({"RelyingParties":[{"Domain":"a.test","Colour":"red"}]})");
  // By these cases, exit status 1 goes with failures while starting up (port, files, list fields,
  // key) and 2 with malformed or missing arguments.
  const struct {
    std::string arguments;
    int status;
    std::string says;
  } cases[] = {
      {lists + "--verify " + kNoService + " --port " + ports[0], 1,
       "cannot listen on 127.0.0.1:" + ports[0]},
      {"--list /nonexistent.json --id-list /nonexistent.json --verify " + kNoService, 1,
       "cannot read /nonexistent.json"},
      {"--list '" + (xel::test::TestRoot() / "bad.json").string() + "' --id-list '" + kExamples +
           "/id-relying-parties.json' --verify " + kNoService,
       1, "unknown field \"Colour\""},
      {lists + "--verify 127.0.0.1:8800", 2, "--verify needs an http:// or https:// URL"},
      {lists + "--verify " + kNoService + " --verify-key-file /nonexistent.key", 1,
       "cannot read a key from /nonexistent.key"},
      {lists + "--verify " + kNoService + " --user alice", 2, "--user needs NAME:PASSWORD"},
      {lists + "--verify " + kNoService + " --port 70000", 2, "--port needs 0..65535"},
      {lists, 2, "--verify URL is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Each run is a separate process, and its stderr must contain the expected message.
    const auto result = xel::test::RunProgram(kSite, c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}

}  // namespace
