// The add-on in real Chromium (through xel-browser) against the demo bank,
// with a token from the provisioning service, while a page of another site
// sends the tab to the bank's code page again and again: first with no
// sign-in under way (the page has no code input), then after posting the
// bank's sign-in form itself (the page asks for a code). No code is made on
// the way: the next real sign-in's code is the one the service expects
// next, so the service's counter ends exactly one past the registration's
// two codes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "hermetic.h"

namespace {

using namespace std::chrono_literals;
using xel::test::ChildProcess;

const std::string kXelctl = XELCTL_PROGRAM;
const std::string kExamples = XEL_EXAMPLES_DIR;
const std::string kBank = "https://www.example-bank.test";
constexpr int kBounces = 12;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> InfoValues(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) values.push_back(line.substr(key.size() + 1));
  return values;
}

// The other site: its pages send the tab to the bank, by address while
// they load, or by posting the bank's sign-in form once they loaded.
class OtherSite {
 public:
  OtherSite() {
    server_.Get("/to-code-page", [this](const httplib::Request&, httplib::Response& res) {
      ++visits_;
      res.set_content(
          "<!doctype html><p>elsewhere</p><script>location.href='" + kBank + "/en/verify'</script>",
          "text/html");
    });
    server_.Get("/post-sign-in", [this](const httplib::Request&, httplib::Response& res) {
      ++visits_;
      res.set_content("<!doctype html><form method='post' action='" + kBank +
                          "/en/login'><input name='user' value='alice'>"
                          "<input name='password' value='wonderland'></form>"
                          "<script>addEventListener('load',()=>setTimeout(()=>"
                          "document.forms[0].submit(),300))</script>",
                      "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OtherSite() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  int Visits() const { return visits_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> visits_{0};
};

// The service's counter of the token, from its `tokens` listing.
int ServiceCounter(const std::string& db, const std::string& token) {
  const auto listed =
      xel::test::RunProgram(XEL_PROVISIONING_SERVICE_PROGRAM, "tokens --db " + Quote(db));
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, kind;
    int counter = -1;
    if (fields >> id >> kind >> counter && id == token) return counter;
  }
  return -1;
}

TEST(HostileNavigation, AnotherSiteSendingTheTabToTheCodePageUsesUpNoCode) {
  const std::filesystem::path root = xel::test::TestRoot();
  const std::string db = (root / "service.db").string();
  xel::test::WriteFile(root / "activation", "E2E-4711-0815\n");

  // The provisioning service and a token from it.
  ChildProcess service({XEL_PROVISIONING_SERVICE_PROGRAM, "serve", "--db", db, "--activation-file",
                        (root / "activation").string(), "--port", "0", "--port-file",
                        (root / "service.port").string()});
  ASSERT_TRUE(service.Started());
  std::optional<std::string> listening = service.OutLine(30000);
  ASSERT_TRUE(listening && listening->find("listening") != std::string::npos)
      << listening.value_or("") << service.ErrSeen();
  std::string port = xel::test::ReadFile(root / "service.port");
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  const std::string service_url = "http://127.0.0.1:" + port;
  const auto acquired = xel::test::RunProgram(
      kXelctl, "token acquire --url " + Quote(service_url + "/provisioning") +
                   " --activation-file " + Quote((root / "activation").string()) + " --prefix E2E");
  ASSERT_EQ(acquired.status, 0) << acquired.err;
  const std::string::size_type at = acquired.out.find(" token ");
  ASSERT_NE(at, std::string::npos) << acquired.out;
  std::string token = acquired.out.substr(at + 7);
  token = token.substr(0, token.find_first_of(" \n"));

  // The user's lists, the add-on registered, the sites and the user's
  // interface process (it accepts the offer to register).
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const std::filesystem::path lists = std::filesystem::path(data) / "xelaccess/LocalLow/Kestrix";
  std::filesystem::create_directories(lists);
  for (const auto& [json, file] : {std::pair{"relying-parties.json", "Xel.xwl"},
                                   std::pair{"id-relying-parties.json", "Xid.xwl"}}) {
    const auto sealed =
        xel::test::RunProgram(kXelctl, "list seal " + Quote(kExamples + "/" + json) + " -o " +
                                           Quote((lists / file).string()));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
  }
  const auto registered =
      xel::test::RunProgram(kXelctl, "module register --user " + Quote(XEL_MODULE_PATH));
  ASSERT_EQ(registered.status, 0) << registered.err;

  // The bank checks codes at the service as a relying party with a key.
  const auto key =
      xel::test::RunProgram(XEL_PROVISIONING_SERVICE_PROGRAM, "rp add --db " + Quote(db) + " bank");
  ASSERT_EQ(key.status, 0) << key.err;
  xel::test::WriteFile(root / "site.key", key.out);
  std::filesystem::permissions(
      root / "site.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string info = (root / "site.info").string();
  ChildProcess site({XEL_DEMO_SITE_PROGRAM, "--list", kExamples + "/relying-parties.json",
                     "--id-list", kExamples + "/id-relying-parties.json", "--verify",
                     service_url + "/verify", "--verify-key-file", (root / "site.key").string(),
                     "--info-file", info});
  ASSERT_TRUE(site.Started());
  listening = site.OutLine(30000);
  ASSERT_TRUE(listening && listening->find("listening") != std::string::npos)
      << listening.value_or("") << site.ErrSeen();
  const std::string infoText = xel::test::ReadFile(info);
  const std::vector<std::string> ports = InfoValues(infoText, "port");
  const std::vector<std::string> spki = InfoValues(infoText, "spki");
  ASSERT_EQ(ports.size(), 1u);
  ASSERT_EQ(spki.size(), 1u);

  ChildProcess ui({XELUIMANAGER_PROGRAM, "--answer", "register", "--no-notifications"});
  ASSERT_TRUE(ui.WaitForErr("listening")) << ui.ErrSeen();

  OtherSite other;
  const std::string elsewhere = "http://www.other-site.test";
  std::string steps =
      // Registration, as a person does it: the add-on uses the token's first
      // two codes.
      "open " + kBank + "/\nwait " + kBank + "/\ntype #user alice\n" +
      "type input[name=password] wonderland\nclick #sign-in\nwait " + kBank + "/en/login\n" +
      "wait " + kBank + "/en/security/xel/register\nwait " + kBank + "/account\n" +
      "expect Registration confirmed\nopen " + kBank + "/signout\nwait " + kBank + "/\n";
  // The other site sends the tab to the code page: no sign-in under way,
  // so the page has no code input.
  for (int i = 0; i < kBounces; ++i) {
    steps += "open " + elsewhere + "/to-code-page\nwait " + kBank + "/en/verify\n" +
             "expect Sign in with your password first\n";
  }
  // The other site posts the bank's sign-in form: the code page that
  // follows asks for a code, in a tab that came from another site. (The
  // other site's page completes first. A page that leaves while it loads is
  // no document the add-on sees: the tab then looks as if it came from
  // the page before, and at most one sign-in's two codes can go to the
  // code page, the first submitted to the site.)
  for (int i = 0; i < kBounces; ++i) {
    steps += "open " + elsewhere + "/post-sign-in\nwait " + kBank + "/en/verify\n" +
             "expect Enter the security code\n";
  }
  // The person's own sign-in: the add-on fills the code, the bank has the
  // service check it.
  steps += "open " + kBank + "/signout\nwait " + kBank + "/\ntype #user alice\n" +
           "type input[name=password] wonderland\nclick #sign-in\nwait " + kBank +
           "/en/verify\nwait " + kBank + "/account\nexpect Signed in: the security code\n";
  xel::test::WriteFile(root / "steps", steps);

  std::filesystem::create_directories(root / "profile");
  std::vector<std::string> browser = {
      XEL_BROWSER_PROGRAM, "--headless",
      "--profile",         (root / "profile").string(),
      "--trust-spki",      spki[0],
      "--screenshots",     root.string(),
      "--resolve",         "www.other-site.test=" + std::to_string(other.Port()),
      "--script",          (root / "steps").string()};
  for (const std::string& name : InfoValues(infoText, "name")) {
    browser.push_back("--resolve");
    browser.push_back(name + "=" + ports[0]);
  }
  ChildProcess run(browser);
  ASSERT_TRUE(run.Started());
  std::string narrative;
  while (std::optional<std::string> line = run.OutLine(240000)) narrative += *line + "\n";
  const std::optional<int> status = run.Wait(60000);
  ASSERT_EQ(status, 0) << narrative << run.ErrSeen();
  run.DrainErr();
  EXPECT_EQ(other.Visits(), 2 * kBounces);

  // Two codes at the registration, one at the sign-in, none in between.
  EXPECT_EQ(ServiceCounter(db, token), 3) << token;
  site.Signal(SIGTERM);
  site.Wait();
  site.DrainErr();
  EXPECT_EQ(site.ErrSeen().find("refused"), std::string::npos) << site.ErrSeen();
  ui.Signal(SIGTERM);
  ui.Wait();
  service.Signal(SIGTERM);
  service.Wait();
}

}  // namespace
