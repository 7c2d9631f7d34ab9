// The product end to end without a real browser: a host creates the add-on
// through the registry for a tab of the in-memory browser, the
// user-interface process (XELUIManager) answers the offer over the session
// bus, and a site goes from the offer to a submitted code page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bholoader/helper_objects.h"
#include "flow_fixture.h"
#include "platform/com.h"

namespace xel::browser {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::ComPtr;
using test::InMemoryBrowser;
using test::Input;
using test::SubmitInput;

// Waits until the browser was sent somewhere, or the wait runs out.
std::vector<std::string> AwaitNavigation(InMemoryBrowser* browser) {
  for (int i = 0; i < 2000 && browser->Navigations().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  return browser->Navigations();
}

TEST(HostFlow, RegisteredAddOnTakesASiteFromTheOfferToASubmittedCodePage) {
  PrepareUser(Sites());
  ASSERT_EQ(
      std::system(
          ("'" + kXelctl + "' module register --user '" XEL_MODULE_PATH "' >/dev/null").c_str()),
      0);
  test::ChildProcess ui({XELUIMANAGER_PROGRAM, "--answer", "register", "--no-notifications"});
  ASSERT_TRUE(ui.Started());
  // It answers only what it hears: the offer must not come before it listens.
  ASSERT_TRUE(ui.WaitForErr("listening")) << ui.ErrSeen();
  BroadcastWatcher watch;
  watch.Start();

  ASSERT_EQ(platform::CoInitialize(nullptr), platform::S_OK);
  ComPtr<InMemoryBrowser> browser = InMemoryBrowser::Make();
  {
    bholoader::TabHelperObjects tab;
    ASSERT_EQ(tab.Attach(static_cast<platform::IWebBrowser2*>(browser.Get())), platform::S_OK);
    ASSERT_EQ(tab.Count(), 1u);

    // The offer; the user-interface process accepts it (procedure 0).
    browser->Load(kPortal + "/en/signin", {Input("", "user"), Input("", "password", "password")});
    ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    EXPECT_EQ(watch.Expect("XEL_WELCOME_MSG").code, 101);
    ASSERT_EQ(AwaitNavigation(browser.Get()),
              std::vector<std::string>{kPortal + "/en/settings/security/xel"})
        << ui.ErrSeen();

    // The registration page: credential ID and one code, submitted.
    browser->Load(kPortal + "/en/settings/security/xel",
                  {Input("", "cid"), Input("", "otp"), SubmitInput("", "save")});
    ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    const auto registration = browser->Elements();
    EXPECT_EQ(registration[0].value, "XEL-SAMPLE-0001");
    EXPECT_EQ(registration[1].value, kCodes[0]);
    EXPECT_EQ(registration[2].clicks, 1);

    // The next page no longer shows the inputs: registered.
    browser->Load(kPortal + "/en/settings/security");
    ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    EXPECT_EQ(watch.Expect("XEL_REG_STAT_MSG").wParam, 501);

    // The code page at the next sign-in: filled and submitted.
    browser->Load(kPortal + "/en/signin/verify", {Input("", "otp"), SubmitInput("", "verify")});
    ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    const auto codePage = browser->Elements();
    EXPECT_EQ(codePage[0].value, kCodes[1]);  // the page after the submit used none
    EXPECT_EQ(codePage[1].clicks, 1);
    EXPECT_EQ(watch.Expect("XEL_AUTH_MSG").wParam, 601);
  }
  EXPECT_EQ(browser->Events().ConnectionCount(), 0u);
  relyingparty::XELRelyingPartyList list;
  relyingparty::LoadListFile(relyingparty::ListFilePath("Xel.xwl"), &list);
  EXPECT_TRUE(list.RelyingParties["mail.example-portal.test"].Registered);
  ui.Signal(SIGTERM);
  EXPECT_EQ(ui.Wait(), 0) << ui.ErrSeen();
  platform::CoUninitialize();
}

// A site whose registration page sends the tab on to its sign-in page:
// XELUIManager, accepting every offer, sends the tab to the registration
// page once; the navigation that ended elsewhere is not tried again (the
// offer is put off for the browser process and the person told), so the tab
// is not bounced between the two pages for ever.
TEST(HostFlow, ARegistrationPageThatRedirectsIsNotRetriedForEver) {
  PrepareUser(Sites());
  ASSERT_EQ(
      std::system(
          ("'" + kXelctl + "' module register --user '" XEL_MODULE_PATH "' >/dev/null").c_str()),
      0);
  test::ChildProcess ui({XELUIMANAGER_PROGRAM, "--answer", "register", "--no-notifications"});
  ASSERT_TRUE(ui.Started());
  ASSERT_TRUE(ui.WaitForErr("listening")) << ui.ErrSeen();
  BroadcastWatcher watch;
  watch.Start();

  ASSERT_EQ(platform::CoInitialize(nullptr), platform::S_OK);
  ComPtr<InMemoryBrowser> browser = InMemoryBrowser::Make();
  {
    bholoader::TabHelperObjects tab;
    ASSERT_EQ(tab.Attach(static_cast<platform::IWebBrowser2*>(browser.Get())), platform::S_OK);
    const std::string signIn = kPortal + "/en/signin";
    browser->Load(signIn, {Input("", "user"), Input("", "password", "password")});
    ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    ASSERT_EQ(AwaitNavigation(browser.Get()).size(), 1u) << ui.ErrSeen();
    // The site shows its sign-in page instead of the registration page.
    browser->Load(signIn, {Input("", "user"), Input("", "password", "password")});
    ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    EXPECT_EQ(watch.Expect("XEL_WELCOME_ERROR_MSG").code, 2001);
    ASSERT_TRUE(ui.WaitForErr(": later")) << ui.ErrSeen();
    // The person comes back to the sign-in page: no offer in this process.
    for (int i = 0; i < 3; ++i) {
      browser->Load(signIn, {Input("", "user"), Input("", "password", "password")});
      ASSERT_EQ(browser->FireDocumentComplete(), platform::S_OK);
    }
    const std::vector<std::string> names = watch.Drain();
    EXPECT_EQ(std::count(names.begin(), names.end(), "XEL_WELCOME_MSG"), 0) << watch.Seen();
    EXPECT_EQ(browser->Navigations(),
              std::vector<std::string>{kPortal + "/en/settings/security/xel"});
  }
  ui.Signal(SIGTERM);
  EXPECT_EQ(ui.Wait(), 0) << ui.ErrSeen();
  EXPECT_NE(ui.ErrSeen().find("answered offer"), std::string::npos);
  platform::CoUninitialize();
}

}  // namespace
}  // namespace xel::browser
