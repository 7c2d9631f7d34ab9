// The add-on in Chromium through the extension, end to end: headless
// Chromium with the extension loaded from the build (as the package
// installs it) and xel-native-host started by Chromium from the profile's
// NativeMessagingHosts/ folder. The test only plays the person's hands
// (loading pages, opening and closing tabs, over DevTools with no helper
// objects of its own); everything the add-on does goes through the
// extension.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "extension_fixture.h"
#include "hermetic.h"
#include "host.h"

namespace xel::chromium {
namespace {

using namespace std::chrono_literals;
using test::kCodes;

const std::filesystem::path kExtension = XEL_EXTENSION_BUILD_DIR "/chromium";
const std::filesystem::path kHostManifest =
    XEL_EXTENSION_BUILD_DIR "/native-messaging/chromium/com.korvane.xelaccess.json";

class ExtensionInChromium : public test::ExtensionFixture {
 protected:
  void SetUp() override {
    ExtensionFixture::SetUp();
    HostOptions options;
    options.launch.headless = true;
    options.launch.profile = test::TestRoot() / "profile";
    std::filesystem::create_directories(options.launch.profile / "NativeMessagingHosts");
    std::filesystem::copy_file(
        kHostManifest, options.launch.profile / "NativeMessagingHosts" / kHostManifest.filename());
    options.launch.extraArguments = {"--host-resolver-rules=MAP *.test 127.0.0.1",
                                     "--load-extension=" + kExtension.string(),
                                     "--disable-extensions-except=" + kExtension.string()};
    options.attachHelpers = false;  // the add-on is the extension's
    host_ = std::make_unique<Host>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    tab_ = host_->FirstTab();
    ASSERT_NE(tab_, nullptr);
  }
  void TearDown() override {
    host_.reset();
    ExtensionFixture::TearDown();
  }
  void Load(Tab* tab, const std::string& url) {
    std::string error;
    ASSERT_TRUE(tab->Navigate(url, &error)) << error;
    ASSERT_TRUE(tab->WaitForDocument(url, 30s)) << "the tab shows " << tab->Url();
  }
  void FromTheBank(Tab* tab, int count = 1) {
    ExtensionFixture::FromTheBank([&](const std::string& url) { Load(tab, url); }, count);
  }
  Json Eval(Tab* tab, const std::string& function) {
    const CallResult r = tab->Evaluate(function);
    EXPECT_TRUE(r.ok) << r.error;
    return r.result;
  }
  // Waits until `function` answers something else than "".
  Json WaitFor(Tab* tab, const std::string& function) {
    return WaitForValue([&] { return tab->Evaluate(function).result; });
  }

  std::unique_ptr<Host> host_;
  Tab* tab_ = nullptr;
};

TEST_F(ExtensionInChromium, CodePageGetsItsCodeIdPageItsIdentifierAndOthersNothing) {
  // The registered bank's code page: filled and submitted by the add-on;
  // the frame of another site with an input of the same ID is left alone.
  FromTheBank(tab_);
  Load(tab_, Bank() + "/en/verify");
  ASSERT_TRUE(tab_->WaitForDocument(Bank() + "/en/verified", 30s)) << tab_->Url() << "\n"
                                                                   << test::ReadFile(log_);
  EXPECT_EQ(server_.Received(), std::vector<std::string>{kCodes[0]});
  // (the add-on learns the sign-in went through from the page that follows)
  EXPECT_TRUE(Logged("page handled: " + Bank() + "/en/verified\n"));
  EXPECT_TRUE(Logged("frame loaded: " + Site("frames.other.test") + "/frame"));

  // A page that redefines the DOM's methods gets its code all the same.
  Load(tab_, Bank() + "/en/verify?mode=hostile");
  ASSERT_TRUE(tab_->WaitForDocument(Bank() + "/en/verified", 30s)) << tab_->Url() << "\n"
                                                                   << test::ReadFile(log_);
  EXPECT_EQ(server_.Received(), (std::vector<std::string>{kCodes[0], kCodes[1]}));
  EXPECT_TRUE(Logged("page handled: " + Bank() + "/en/verified\n", 2));

  // An ID page gets the device identifier in the hidden input, outside
  // every form.
  const std::string idPage =
      Page("<form name='checkout'><input name='x'></form>", "www.example-shop.test");
  Load(tab_, idPage);
  const Json identifier = WaitFor(
      tab_,
      "function(){const e=document.getElementById('KRVN_XEL_IADID_ID');"
      "return e&&e.form===null&&e.type==='hidden'&&e.name==='KRVN_XEL_IADID_NAME'?e.value:''}");
  ASSERT_TRUE(identifier.is_string());
  EXPECT_FALSE(identifier.get<std::string>().empty());

  // The same code page on a site of no list is left alone.
  const std::string unlisted = Site("www.unlisted.test") + "/en/verify";
  Load(tab_, unlisted);
  EXPECT_TRUE(Logged("page loaded: " + unlisted + "\n"));
  EXPECT_EQ(Eval(tab_, "function(){return document.getElementById('otp-code').value}"), "");
  EXPECT_EQ(tab_->Url(), unlisted);
  EXPECT_EQ(server_.Received().size(), 2u);
  // What was filled never reached the host's log.
  const std::string log = test::ReadFile(log_);
  for (const std::string& code : kCodes) EXPECT_EQ(log.find(code), std::string::npos) << code;
}

TEST_F(ExtensionInChromium, TwoTabsAtOnceAndATabClosedWhileTheAddOnWorksOnIt) {
  std::string error;
  Tab* second = host_->NewTab(&error);
  ASSERT_NE(second, nullptr) << error;
  // The first tab submits its code; the site answers without a new page,
  // so the sign-in state stays "code submitted" and the second tab's code
  // page is filled but not submitted: one host serves both tabs.
  FromTheBank(tab_);
  // A tab that has shown no page of http or https (as a new tab) costs the
  // host nothing: it gets its helpers with its first such page.
  EXPECT_EQ(test::CountLogLines(log_, "tab opened, "), 1);
  FromTheBank(second, 2);
  EXPECT_EQ(test::CountLogLines(log_, "tab opened, "), 2);
  Load(tab_, Bank() + "/en/verify?mode=204");
  for (int i = 0; i < 300 && server_.Received().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.Received(), std::vector<std::string>{kCodes[0]});
  Load(second, Bank() + "/en/verify?mode=204");
  EXPECT_EQ(WaitFor(second, "function(){return document.getElementById('otp-code').value}"),
            kCodes[1]);
  EXPECT_EQ(server_.Received().size(), 1u);

  // A code page whose input never returns from its listener holds the
  // add-on's call; closing the tab ends it and detaches that tab's helpers,
  // and the host goes on serving the other tab.
  const std::string busy = Bank() + "/en/verify?mode=busy";
  // Its line names the code page's path only, as the loads before it.
  const std::string verifyLoaded = "page loaded: " + Bank() + "/en/verify\n";
  const int loadedBefore = test::CountLogLines(log_, verifyLoaded);
  std::string busyError;
  ASSERT_TRUE(second->Navigate(busy, &busyError)) << busyError;
  EXPECT_TRUE(Logged(verifyLoaded, loadedBefore + 1));
  std::this_thread::sleep_for(500ms);  // the add-on's fill is under way
  ASSERT_TRUE(second->Close(&error)) << error;
  EXPECT_TRUE(Logged("tab closed, its helper objects detached"));
  Load(tab_, Page("<p>still here</p>", "www.unlisted.test"));
  EXPECT_TRUE(Logged("page loaded: " + Site("www.unlisted.test") + "/page\n"));
  const std::string log = test::ReadFile(log_);
  EXPECT_EQ(log.find("the browser closed the port"), std::string::npos) << log;
}

}  // namespace
}  // namespace xel::chromium
