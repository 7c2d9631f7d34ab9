// The add-on in Firefox ESR through the extension, end to end: headless
// Firefox driven over WebDriver BiDi by scripts/firefox-hands (which
// installs the extension from the build for the run), and xel-native-host
// started by Firefox from the host manifest under the test's own HOME.
// The test only plays the person's hands; everything the add-on does goes
// through the extension.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "extension_fixture.h"
#include "hermetic.h"

extern char** environ;

namespace xel::nativehost {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::kCodes;

// scripts/firefox-hands as a child process: one JSON request per line in,
// one JSON answer per line out.
class FirefoxHands {
 public:
  FirefoxHands() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string profile = (test::TestRoot() / "firefox-profile").string();
    std::vector<std::string> args = {XEL_FIREFOX_HANDS, "--profile", profile, "--extension",
                                     XEL_EXTENSION_BUILD_DIR "/firefox"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHands_ = in[1];
    fromHands_ = out[0];
    started_ = Answer().value("started", false);
  }
  ~FirefoxHands() {
    close(toHands_);
    int status;
    waitpid(pid_, &status, 0);
    close(fromHands_);
  }
  bool Started() const { return started_; }
  Json Ask(const Json& request) {
    const std::string line = request.dump() + "\n";
    if (write(toHands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "the hands are gone"}};
    }
    return Answer();
  }
  Json Eval(const std::string& expression, int tab = 0) {
    const Json answer = Ask({{"eval", expression}, {"tab", tab}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("value", Json());
  }

 private:
  Json Answer() {
    std::string line;
    char c;
    while (read(fromHands_, &c, 1) == 1 && c != '\n') line += c;
    Json answer = Json::parse(line, nullptr, false);
    return answer.is_object() ? answer : Json{{"ok", false}, {"error", "no answer"}};
  }
  pid_t pid_ = -1;
  int toHands_ = -1, fromHands_ = -1;
  bool started_ = false;
};

class ExtensionInFirefox : public test::ExtensionFixture {
 protected:
  void SetUp() override {
    ExtensionFixture::SetUp();
    // Firefox reads a user's host manifests under ~/.mozilla; HOME is the
    // test's own.
    const std::filesystem::path hosts = test::HomeDir() / ".mozilla" / "native-messaging-hosts";
    std::filesystem::create_directories(hosts);
    std::filesystem::copy_file(XEL_EXTENSION_BUILD_DIR
                               "/native-messaging/firefox/com.korvane.xelaccess.json",
                               hosts / "com.korvane.xelaccess.json");
    // The test's names go to the page server.
    test::WriteFile(test::TestRoot() / "firefox-profile" / "user.js",
                    "user_pref(\"network.dns.forceResolve\", \"127.0.0.1\");\n"
                    "user_pref(\"network.proxy.type\", 0);\n"
                    "user_pref(\"dom.security.https_first\", false);\n"
                    "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
    hands_ = std::make_unique<FirefoxHands>();
    ASSERT_TRUE(hands_->Started())
        << test::ReadFile(test::TestRoot() / "firefox-profile" / "firefox.log");
  }
  void TearDown() override {
    hands_.reset();
    ExtensionFixture::TearDown();
  }
  void Open(const std::string& url, int tab = 0) {
    const Json answer = hands_->Ask({{"navigate", url}, {"tab", tab}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  void FromTheBank(int tab = 0, int count = 1) {
    ExtensionFixture::FromTheBank([&](const std::string& url) { Open(url, tab); }, count);
  }
  bool Received(size_t count) {
    for (int i = 0; i < 300 && server_.Received().size() < count; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return server_.Received().size() >= count;
  }
  Json WaitFor(const std::string& expression, int tab = 0) {
    return WaitForValue([&] { return hands_->Eval(expression, tab); });
  }

  std::unique_ptr<FirefoxHands> hands_;
};

TEST_F(ExtensionInFirefox, CodePageGetsItsCodeIdPageItsIdentifierAndOthersNothing) {
  FromTheBank();
  Open(Bank() + "/en/verify");
  ASSERT_TRUE(Received(1));
  EXPECT_EQ(server_.Received(), std::vector<std::string>{kCodes[0]});
  EXPECT_TRUE(Logged("frame loaded: " + Site("frames.other.test") + "/frame"));
  // (the add-on learns the sign-in went through from the page that follows)
  EXPECT_TRUE(Logged("page handled: " + Bank() + "/en/verified\n"));

  Open(Bank() + "/en/verify?mode=hostile");
  ASSERT_TRUE(Received(2));
  EXPECT_EQ(server_.Received(), (std::vector<std::string>{kCodes[0], kCodes[1]}));
  EXPECT_TRUE(Logged("page handled: " + Bank() + "/en/verified\n", 2));

  Open(Page("<form name='checkout'><input name='x'></form>", "www.example-shop.test"));
  const Json identifier = WaitFor(
      "(()=>{const e=document.getElementById('KRVN_XEL_IADID_ID');"
      "return e&&e.form===null&&e.type==='hidden'&&e.name==='KRVN_XEL_IADID_NAME'?e.value:''})()");
  ASSERT_TRUE(identifier.is_string());
  EXPECT_FALSE(identifier.get<std::string>().empty());

  const std::string unlisted = Site("www.unlisted.test") + "/en/verify";
  Open(unlisted);
  EXPECT_TRUE(Logged("page loaded: " + unlisted + "\n"));
  EXPECT_EQ(hands_->Eval("document.getElementById('otp-code').value"), "");
  EXPECT_EQ(server_.Received().size(), 2u);
  const std::string log = test::ReadFile(log_);
  for (const std::string& code : kCodes) EXPECT_EQ(log.find(code), std::string::npos) << code;
  EXPECT_EQ(log.find(": refused "), std::string::npos) << log;
  // Addresses are logged without their query.
  EXPECT_EQ(log.find("?mode="), std::string::npos) << log;
  EXPECT_EQ(log.find("html="), std::string::npos) << log;
}

TEST_F(ExtensionInFirefox, TwoTabsAtOnceAndATabClosedWhileTheAddOnWorksOnIt) {
  const Json made = hands_->Ask({{"newTab", true}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const int second = made.value("tab", 1);
  FromTheBank();
  FromTheBank(second, 2);
  Open(Bank() + "/en/verify?mode=204");
  ASSERT_TRUE(Received(1));
  EXPECT_EQ(server_.Received(), std::vector<std::string>{kCodes[0]});
  Open(Bank() + "/en/verify?mode=204", second);
  EXPECT_EQ(WaitFor("document.getElementById('otp-code').value", second), kCodes[1]);
  EXPECT_EQ(server_.Received().size(), 1u);

  // A code page whose input never returns from its listener holds the
  // add-on's call; closing the tab ends it and detaches that tab's helpers,
  // and the host goes on serving the other tab.
  const std::string busy = Bank() + "/en/verify?mode=busy";
  // Its line names the code page's path only, as the loads before it.
  const std::string verifyLoaded = "page loaded: " + Bank() + "/en/verify\n";
  const int loadedBefore = test::CountLogLines(log_, verifyLoaded);
  Open(busy, second);
  EXPECT_TRUE(Logged(verifyLoaded, loadedBefore + 1));
  std::this_thread::sleep_for(500ms);  // the add-on's fill is under way
  const Json closed = hands_->Ask({{"close", second}});
  ASSERT_TRUE(closed.value("ok", false)) << closed.dump();
  EXPECT_TRUE(Logged("tab closed, its helper objects detached"));
  Open(Page("<p>still here</p>", "www.unlisted.test"));
  EXPECT_TRUE(Logged("page loaded: " + Site("www.unlisted.test") + "/page\n"));
  EXPECT_EQ(test::ReadFile(log_).find("the browser closed the port"), std::string::npos);
}

}  // namespace
}  // namespace xel::nativehost
