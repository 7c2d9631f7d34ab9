// Whole page flows of the browser helper: a CIEPlugin attached to the
// in-memory browser, the real SDK and credential store with the sample
// token, the user's sealed lists, broadcasts watched by another process
// (xelctl ui watch) and RPC calls to the tab's endpoint, all on a private
// session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/IEPlugin.h"
#include "browser/form_filling.h"
#include "browser/page_state.h"
#include "browser/security_code.h"
#include "deviceid/device_identifier.h"
#include "flow_fixture.h"
#include "hermetic.h"
#include "in_memory_browser.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "relyingparty/list_file.h"
#include "relyingparty/sealed_list_file.h"
#include "sdk/nqsofttokensdk.h"
#include "store/FileResource.h"
#include "uichannel/addon_client.h"
#include "uichannel/broadcasts.h"
#include "uichannel/window_messages.h"

namespace xel::browser {
namespace {

using namespace std::chrono_literals;
using platform::ComPtr;
using test::ButtonElement;
using test::Form;
using test::InMemoryBrowser;
using test::Input;
using test::SubmitInput;

using namespace testing;

class PageFlow : public ::testing::Test {
 protected:
  // The lists the process loads when the tab attaches.
  virtual relyingparty::XELRelyingPartyList List() { return Sites(); }

  void SetUp() override {
    BrowserTimings timings;
    timings.secondCodeStep = 10ms;
    timings.secondCodeLimit = 2000ms;
    timings.authNoticeDuration = 10ms;
    timings.deliveredCodePoll = 10ms;
    timings.deliveredCodeLimit = 3000ms;
    SetTimingsForTesting(timings);
    ASSERT_EQ(platform::CoInitialize(nullptr), platform::S_OK);
    PrepareUser(List());
    uichannel::RegisterMessageNames();
    watch_.Start();
    browser_ = InMemoryBrowser::Make();
    plugin_.Attach(CIEPlugin::New());
    plugin_->AddRef();
    ASSERT_EQ(plugin_->SetSite(static_cast<platform::IWebBrowser2*>(browser_.Get())),
              platform::S_OK);
  }
  void TearDown() override {
    if (plugin_) plugin_->SetSite(nullptr);
    plugin_.Reset();
    platform::CoUninitialize();
  }

  // Shows a page and completes it as the browser's top-level document.
  void Show(const std::string& url, std::vector<test::PageElement> elements = {}) {
    browser_->Load(url, std::move(elements));
    ASSERT_EQ(browser_->FireDocumentComplete(), platform::S_OK);
  }

  Message Expect(const std::string& name) { return watch_.Expect(name); }
  std::vector<std::string> Drain() { return watch_.Drain(); }
  std::string Seen() const { return watch_.Seen(); }

  static void SetPolicy(const char16_t* name, platform::HKEY hive, const char16_t* value) {
    ASSERT_EQ(platform::RegSetString(hive, u"SOFTWARE\\Korvane\\XEL Access Client", name, value),
              platform::ERROR_SUCCESS);
  }
  static bool Registered(const std::string& domain) {
    relyingparty::XELRelyingPartyList list;
    relyingparty::LoadListFile(relyingparty::ListFilePath("Xel.xwl"), &list);
    return list.RelyingParties.count(domain) && list.RelyingParties[domain].Registered;
  }

  BroadcastWatcher watch_;
  ComPtr<InMemoryBrowser> browser_;
  ComPtr<CIEPlugin> plugin_;
};

// From the offer on the login page to a submitted code page: the offer,
// procedure 0, the registration page filled with the credential ID and two
// different codes and submitted, the site marked registered, then its code
// page filled and submitted once, and the same page coming back.
TEST_F(PageFlow, OfferRegistrationAndCodePage) {
  Show(kBank + "/en/login", {Input("", "username"), Input("", "password", "password")});
  const Message size = Expect("XEL_IE_SETHEIGHTANDWIDTH_MSG");
  EXPECT_EQ(size.wParam, 1024);
  EXPECT_EQ(size.lParam, 768);
  const Message offer = Expect("XEL_WELCOME_MSG");
  EXPECT_EQ(offer.code, 101);
  EXPECT_EQ(offer.endpoint, plugin_->EndpointNumber() & 0xFFFF);
  ASSERT_NE(offer.lParam, 0) << "the cookie of the tab's browser";

  uichannel::AddonInterfaceClient ui(plugin_->EndpointNumber());
  ASSERT_EQ(ui.NavigateToRegistration(offer.lParam), 0);
  ASSERT_EQ(browser_->Navigations(), std::vector<std::string>{kBank + "/en/security/xel/register"});
  EXPECT_EQ(GetSignInState(), NavigationRequested);

  Show(kBank + "/en/security/xel/register?lang=en", BankRegistrationPage());
  EXPECT_EQ(Expect("XEL_AUTH_MSG").wParam, 801);
  EXPECT_EQ(Expect("XEL_CLOSE_AUTH_MSG").wParam, 701);
  EXPECT_EQ(browser_->Element("cred-id").value, "XEL-SAMPLE-0001");
  EXPECT_EQ(browser_->Element("code-1").value, kCodes[0]);
  EXPECT_EQ(browser_->Element("code-2").value, kCodes[1]);
  EXPECT_EQ(browser_->Element("register").clicks, 1);
  EXPECT_EQ(GetSignInState(), RegistrationSubmitted);
  EXPECT_FALSE(Registered("example-bank.test"));

  Show(kBank + "/en/security/xel/done");
  const Message done = Expect("XEL_REG_STAT_MSG");
  EXPECT_EQ(done.wParam, 501);
  EXPECT_EQ(done.lParam, 502);
  EXPECT_TRUE(Registered("example-bank.test")) << "saved with the list";
  EXPECT_EQ(GetSignInState(), Idle);

  // The page after the submit had no code input and used no code: the code
  // page gets the next one.
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(browser_->Element("otp-code").value, kCodes[2]);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 1);
  EXPECT_EQ(GetSignInState(), CodeSubmitted);
  EXPECT_EQ(Expect("XEL_AUTH_MSG").wParam, 601);
  EXPECT_EQ(Expect("XEL_CLOSE_AUTH_MSG").wParam, 701);

  // The code page again right after its submit: filled, not submitted.
  Show(kBank + "/en/verify", BankCodePage());
  const Message back = Expect("XEL_LOADED_REG_PAGE_MSG");
  EXPECT_EQ(back.wParam, 901);
  EXPECT_EQ(back.lParam, 905);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 0);
  EXPECT_EQ(browser_->Element("otp-code").value, kCodes[3]);
  EXPECT_EQ(GetSignInState(), Idle);
  // A page of the site that is no code page ends the flow.
  Show(kBank + "/en/accounts");
  EXPECT_EQ(GetSignInState(), Idle);
}

// The offer goes out with the sign-in state already back at Idle: a
// user-interface process that accepts at the moment it hears the offer
// finds its navigation request kept, and the registration page is filled.
TEST_F(PageFlow, AnOfferAcceptedAtOnceKeepsItsNavigation) {
  uichannel::SetBroadcastObserverForTesting(
      [](std::uint32_t message, std::int32_t, std::int32_t lParam) {
        if (message == uichannel::XEL_WELCOME_MSG) CIEPlugin::NavigateToRegistration(lParam);
      });
  Show(kBank + "/en/login");
  uichannel::SetBroadcastObserverForTesting(nullptr);
  ASSERT_EQ(browser_->Navigations(), std::vector<std::string>{kBank + "/en/security/xel/register"});
  EXPECT_EQ(GetSignInState(), NavigationRequested);
  Show(kBank + "/en/security/xel/register", BankRegistrationPage());
  EXPECT_EQ(browser_->Element("cred-id").value, "XEL-SAMPLE-0001");
  EXPECT_EQ(browser_->Element("register").clicks, 1);
}

// The answers to an offer: not now (for this process), and never (saved).
TEST_F(PageFlow, AnswersToTheOffer) {
  Show(kBank + "/en/login");
  const Message first = Expect("XEL_WELCOME_MSG");
  Show(kBank + "/en/login");
  const Message second = Expect("XEL_WELCOME_MSG");  // on every load until answered
  EXPECT_NE(first.lParam, second.lParam);
  uichannel::AddonInterfaceClient ui(plugin_->EndpointNumber());
  // Answers to offers the tab did not make, or made before its latest one,
  // do nothing: cookies of the global interface table (the first is 256),
  // guesses, the superseded offer.
  for (std::int32_t guess : {0, 256, 257, 258, first.lParam}) {
    ASSERT_EQ(ui.NavigateToRegistration(guess), 0);
    ASSERT_EQ(ui.OnOfferAnswer('1', guess), 0);
  }
  EXPECT_EQ(browser_->Navigations(), std::vector<std::string>{});
  EXPECT_EQ(GetSignInState(), Idle);
  ASSERT_EQ(ui.OnOfferAnswer('n', second.lParam), 0);
  // Answered once: a second answer to the same offer does nothing.
  ASSERT_EQ(ui.NavigateToRegistration(second.lParam), 0);
  EXPECT_EQ(browser_->Navigations(), std::vector<std::string>{});
  Drain();
  Show(kBank + "/en/login");
  std::vector<std::string> names = Drain();
  EXPECT_EQ(std::count(names.begin(), names.end(), "XEL_WELCOME_MSG"), 0) << Seen();

  Show(kPortal + "/en/signin");
  const Message portal = Expect("XEL_WELCOME_MSG");
  ASSERT_EQ(ui.OnOfferAnswer('1', portal.lParam), 0);
  Drain();
  Show(kPortal + "/en/signin");
  names = Drain();
  EXPECT_EQ(std::count(names.begin(), names.end(), "XEL_WELCOME_MSG"), 0) << Seen();
  relyingparty::XELRelyingPartyList list;
  relyingparty::LoadListFile(relyingparty::ListFilePath("Xel.xwl"), &list);
  EXPECT_TRUE(list.RelyingParties["mail.example-portal.test"].NeverOffer);
  EXPECT_FALSE(list.RelyingParties["example-bank.test"].NeverOffer);
  // Offer cookies are random 31-bit values, never 0.
  for (const Message& m : {first, second, portal}) {
    EXPECT_GT(m.lParam, 0);
    EXPECT_NE(m.lParam, 256);
  }
}

// A navigation that does not end on the registration page: a fresh cookie
// for the UI, and a later registration page fills nothing.
TEST_F(PageFlow, NavigationThatMissesTheRegistrationPage) {
  Show(kPortal + "/en/signin");
  const Message offer = Expect("XEL_WELCOME_MSG");
  uichannel::AddonInterfaceClient ui(plugin_->EndpointNumber());
  ASSERT_EQ(ui.NavigateToRegistration(offer.lParam), 0);
  Show(kPortal + "/en/inbox");
  const Message missed = Expect("XEL_WELCOME_ERROR_MSG");
  EXPECT_EQ(missed.code, 2001);
  EXPECT_NE(missed.lParam, 0);
  Show(kPortal + "/en/settings/security/xel", {Input("", "cid"), Input("", "otp")});
  EXPECT_EQ(browser_->Elements()[0].valueWrites, 0);
  // A revoked cookie does nothing.
  ASSERT_EQ(ui.NavigateToRegistration(offer.lParam), 0);
  EXPECT_EQ(browser_->Navigations().size(), 1u);
}

// The switches: every one turns off its part and nothing else.
TEST_F(PageFlow, SwitchesTurnOffTheirPartOnly) {
  // Offers do not depend on auto-fill.
  SetPolicy(u"PolicyAutoFill", platform::HKEY_LOCAL_MACHINE, u"0");
  Show(kPortal + "/en/signin");
  Expect("XEL_WELCOME_MSG");
  SetPolicy(u"PolicyAutoFill", platform::HKEY_LOCAL_MACHINE, u"1");

  // Alerts off: relying-party pages get nothing, ID pages still their input.
  SetPolicy(u"Alerts", platform::HKEY_CURRENT_USER, u"yes");
  Drain();
  Show(kPortal + "/en/signin");
  Show("https://www.example-shop.test/checkout", {Input("q", "q")});
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  EXPECT_EQ(browser_->Element("KRVN_XEL_IADID_ID").type, "hidden");
  SetPolicy(u"Alerts", platform::HKEY_CURRENT_USER, u"1");

  // The master switch: nothing at all.
  SetPolicy(u"PolicyRegistrationAlert", platform::HKEY_LOCAL_MACHINE, u"0");
  Show(kPortal + "/en/signin");
  Show("https://www.example-shop.test/checkout", {Input("q", "q")});
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  EXPECT_EQ(browser_->Elements().size(), 1u);
}

// A registered site's code page is only announced while filling is not
// allowed by the machine or the user.
class RegisteredBankFlow : public PageFlow {
 protected:
  relyingparty::XELRelyingPartyList List() override {
    relyingparty::XELRelyingPartyList list = PageFlow::List();
    list.RelyingParties["example-bank.test"].Registered = true;
    return list;
  }
};

TEST_F(RegisteredBankFlow, CodePageFollowsTheAutoFillSwitches) {
  for (const auto& [name, hive] : {std::pair{u"PolicyAutoFill", platform::HKEY_LOCAL_MACHINE},
                                   std::pair{u"AutoFill", platform::HKEY_CURRENT_USER}}) {
    SetPolicy(name, hive, u"0");
    Show(kBank + "/en/verify", BankCodePage());
    const Message announced = Expect("XEL_LOADED_LOGIN_PAGE");
    EXPECT_EQ(announced.wParam, 901);
    EXPECT_EQ(announced.lParam, 902);
    EXPECT_EQ(browser_->Element("otp-code").valueWrites, 0);
    SetPolicy(name, hive, u"1");
  }
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(browser_->Element("otp-code").value, kCodes[0]);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 1);
}

// Every credential check lists the credentials anew: the SDK is set up
// once for the process and the handles of a listing are given back before
// the next, so neither the eight provider handles nor the 128 credential
// handles of a context ever run out.
TEST_F(PageFlow, CredentialChecksNeverExhaustTheSdk) {
  TabCodeContext tab;
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(GetCredentialId(&tab), "XEL-SAMPLE-0001") << "check " << i;
  }
  EXPECT_EQ(GetSecurityCode(&tab), kCodes[0]);
  // Without a credential: empty values, no failure.
  ASSERT_EQ(std::system(("'" + kXelctl + "' token delete XEL-SAMPLE-0001 >/dev/null").c_str()), 0);
  EXPECT_EQ(GetCredentialId(&tab), "");
  EXPECT_FALSE(tab.credentialPresent);
  EXPECT_EQ(GetSecurityCode(&tab), "");
}

// Where the hardware component's libraries cannot be loaded but its COM
// class can be created, the credential ID is the registry's private ID and
// the code comes from the component, which is given the store's text.
TEST_F(RegisteredBankFlow, TheHardwareComponentGivesTheCode) {
  ASSERT_EQ(platform::RegSetString(
                platform::HKEY_CURRENT_USER,
                u"Software\\Classes\\CLSID\\{6F0C2E4B-8D1A-4B73-9E55-2C7A1D3F8B90}\\InprocServer32",
                u"", platform::Widen(XEL_TEST_COMPONENT)),
            platform::ERROR_SUCCESS);
  SetPolicy(u"PRIVATEID", platform::HKEY_CURRENT_USER, u"PRIVATE-7");
  EXPECT_EQ(GetHardwarePathMode(), kModeComponent);
  TabCodeContext tab;
  EXPECT_EQ(GetCredentialId(&tab), "PRIVATE-7");
  Show(kBank + "/en/login");
  Show(kBank + "/en/verify", BankCodePage());
  const std::string code = browser_->Element("otp-code").value;
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.substr(0, 4), "2409") << "the component's code for the 9-character private ID";
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 1);
}

// The component is given the first 2048 units of the store's text; a
// larger store is read that far instead of not at all.
TEST_F(RegisteredBankFlow, TheHardwareComponentGetsTheStartOfALargeStore) {
  ASSERT_EQ(platform::RegSetString(
                platform::HKEY_CURRENT_USER,
                u"Software\\Classes\\CLSID\\{6F0C2E4B-8D1A-4B73-9E55-2C7A1D3F8B90}\\InprocServer32",
                u"", platform::Widen(XEL_TEST_COMPONENT)),
            platform::ERROR_SUCCESS);
  SetPolicy(u"PRIVATEID", platform::HKEY_CURRENT_USER, u"PRIVATE-7");
  test::WriteFile(store::CredentialStorePath(), std::string(4096 + 1000, 'x'));
  TabCodeContext tab;
  EXPECT_EQ(GetCredentialId(&tab), "PRIVATE-7");
  EXPECT_TRUE(tab.credentialPresent);
  // The test component's code ends in the length of the text it was given.
  EXPECT_EQ(GetSecurityCode(&tab), "240948");
}

// Frames are not the tab's document; addresses that are no web pages never
// count as a site's pages, whatever host they name.
TEST_F(PageFlow, FramesAndNonWebAddressesAreIgnored) {
  Drain();
  browser_->Load(kBank + "/en/login");
  ASSERT_EQ(browser_->FireFrameComplete(), platform::S_OK);
  Show("javascript://www.example-bank.test/en/login");
  Show("data://www.example-shop.test/checkout", {Input("q", "q")});
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  EXPECT_EQ(browser_->Elements().size(), 1u);
}

// The ID page: one hidden input per page load, the last child of the body,
// holding an identifier that decodes for the site's domain.
TEST_F(PageFlow, IdPageGetsTheDeviceIdentifier) {
  Show("https://www.example-shop.test/checkout", {Input("q", "q")});
  const auto elements = browser_->Elements();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements.back().id, kDeviceIdInputId);
  EXPECT_EQ(elements.back().name, kDeviceIdInputName);
  std::string domain;
  deviceid::DeviceIdentifierBlock block;
  std::string error;
  EXPECT_TRUE(deviceid::DecodeDeviceIdentifier(elements.back().value, &domain, &block, &error))
      << error;
  EXPECT_EQ(domain, "example-shop.test");
  Show("https://www.example-shop.test/basket", {Input("q", "q")});
  EXPECT_EQ(browser_->Elements().size(), 1u);
  SetPolicy(u"PolicyGreenListAutoFill", platform::HKEY_LOCAL_MACHINE, u"0");
  Show("https://www.example-shop.test/checkout", {Input("q", "q")});
  EXPECT_EQ(browser_->Elements().size(), 1u);
}

// Protected Mode with the hardware component: the code comes from the
// user-interface process through procedure 2, cut to six characters; when
// nothing usable comes, or nothing at all within the bounded wait, nothing
// is filled or submitted.
TEST_F(PageFlow, ProtectedModeTakesTheCodeFromTheUserInterface) {
  ::setenv("XEL_LIBRARY_PATH", XEL_TEST_LIBRARY_DIR, 1);
  ::setenv("XEL_TEST_PROTECTED_MODE", "1", 1);
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE,
                                   u"SOFTWARE\\Wow6432Node\\Intel\\Services\\IPT", u"FILELOCALE",
                                   u"/opt/component"),
            platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetString(platform::HKEY_CURRENT_USER, u"SOFTWARE\\AppDataLow\\IntelIPT",
                                   u"IPTEnabled", u"Enable"),
            platform::ERROR_SUCCESS);
  // Register the bank through its flow first: its codes, too, come from
  // the user-interface process.
  Show(kBank + "/en/login");
  const Message offer = Expect("XEL_WELCOME_MSG");
  uichannel::AddonInterfaceClient ui(plugin_->EndpointNumber());
  ASSERT_EQ(ui.NavigateToRegistration(offer.lParam), 0);

  // Answers each code request with `answer` (encrypted by the SDK under the
  // user's token, or raw bytes).
  auto answerRequests = [&](std::vector<std::optional<std::string>> answers) {
    return std::thread([this, answers] {
      uichannel::AddonInterfaceClient client(plugin_->EndpointNumber());
      for (const auto& answer : answers) {
        const Message request = Expect("XEL_GETOTP_MSG");
        if (request.wParam != 1000 || request.lParam != plugin_->EndpointNumber()) return;
        if (!answer) continue;  // no answer: the tab gives up by itself
        NQST_PROVIDER_HANDLE provider{};
        NQST_STATUS status{};
        NQST_PROVIDER_DATA data{1, NQST_PROVIDER_OTP, NQST_OTP_PROVIDER_NAME, 0, nullptr};
        NQST_PROVIDER_DATA* providers[] = {&data};
        NQST_INIT_PARAMS params{1, nullptr, 1, providers};
        NQSTInitialize(0, &params, &provider, &status);
        NQST_CREDENTIAL_LIST credentials{};
        NQSTGetCredentialList(&provider, nullptr, &credentials, &status);
        // "raw:BYTES" sends BYTES as they are ("raw:" sends none).
        const bool raw = answer->rfind("raw:", 0) == 0;
        std::vector<std::uint8_t> bytes(answer->begin() + (raw ? 4 : 0), answer->end());
        if (credentials.Count > 0 && !raw) {
          std::uint8_t* sealed = nullptr;
          std::uint32_t length = 0;
          const std::u16string text = platform::Widen(*answer);
          NQSTEncryptData(&credentials.Items[0]->CredentialHandle, &sealed, &length, text.c_str(),
                          0, &status);
          bytes.assign(sealed, sealed + length);
          std::free(sealed);
        }
        for (std::uint32_t i = 0; i < credentials.Count; ++i) {
          std::free(credentials.Items[i]->TokenId);
          std::free(credentials.Items[i]->Issuer);
          std::free(credentials.Items[i]);
        }
        std::free(credentials.Items);
        NQSTRelease(0, &provider, &status);
        if (client.OnSecurityCode(bytes) != 0) return;
      }
    });
  };

  std::thread registration = answerRequests({std::string("11112222"), std::string("333344")});
  Show(kBank + "/en/security/xel/register", BankRegistrationPage());
  registration.join();
  EXPECT_EQ(browser_->Element("code-1").value, "111122");
  EXPECT_EQ(browser_->Element("code-2").value, "333344");

  // The page after the submit shows no code input: it asks for no code.
  Drain();
  Show(kBank + "/en/security/xel/done");
  Expect("XEL_REG_STAT_MSG");
  std::vector<std::string> names = Drain();
  EXPECT_EQ(std::count(names.begin(), names.end(), "XEL_GETOTP_MSG"), 0) << Seen();

  // The user-interface process could not make a code and says so with an
  // empty one, or sends bytes that do not decrypt: nothing is filled,
  // nothing submitted (a made-up code would count as a failed attempt at
  // the site), and the code page is announced as not filled.
  for (const std::string& answer : {std::string("raw:"), std::string("raw:not sealed")}) {
    std::thread garbage = answerRequests({answer});
    Show(kBank + "/en/security/xel/done");  // a page of the site: a new sign-in
    Show(kBank + "/en/verify", BankCodePage());
    garbage.join();
    Expect("XEL_LOADED_LOGIN_PAGE");
    EXPECT_EQ(browser_->Element("otp-code").valueWrites, 0) << answer;
    EXPECT_EQ(browser_->Element("otp-submit").clicks, 0) << answer;
  }

  // Nobody answers: the fill fails after the bounded wait, nothing is
  // submitted.
  std::thread silence = answerRequests({std::nullopt});
  Show(kBank + "/en/security/xel/done");
  Show(kBank + "/en/verify", BankCodePage());
  silence.join();
  EXPECT_EQ(browser_->Element("otp-code").valueWrites, 0);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 0);

  // A code delivered after its tab gave up is not taken by the next request.
  uichannel::AddonInterfaceClient late(plugin_->EndpointNumber());
  ASSERT_EQ(late.OnSecurityCode(std::vector<std::uint8_t>{'x'}), 0);
  std::thread fresh = answerRequests({std::string("424242")});
  Show(kBank + "/en/security/xel/done");
  Show(kBank + "/en/verify", BankCodePage());
  fresh.join();
  EXPECT_EQ(browser_->Element("otp-code").value, "424242");
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 1);
}

// A page of another site sends the tab to the registered bank's code page
// again and again: no code is asked for (the token's counter stays), and a
// code page with an input gets a code only when the tab came from the bank
// itself, at most the two codes one sign-in uses.
TEST_F(RegisteredBankFlow, CodePagesReachedFromElsewhereOrAgainAndAgainGetNoCode) {
  const std::string evil = "https://www.evil.test/redirect";
  // The tab's first document, and arrivals from another site: nothing
  // filled, and said so.
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(Expect("XEL_LOADED_LOGIN_PAGE").lParam, 902);
  for (int i = 0; i < 12; ++i) {
    Show(evil);
    Show(kBank + "/en/verify", BankCodePage());
    EXPECT_EQ(Expect("XEL_LOADED_LOGIN_PAGE").lParam, 902);
    ASSERT_EQ(browser_->Element("otp-code").valueWrites, 0);
  }
  // From the bank's own page, but no sign-in under way: the page has no
  // input (or one the add-on cannot reach), so no code is asked for.
  for (int i = 0; i < 12; ++i) {
    Show(kBank + "/en/login");
    Show(kBank + "/en/verify", {test::Form("", "codeForm")});
  }
  EXPECT_EQ(GetSignInState(), Idle);

  // A real sign-in: login page, code page filled and submitted with the
  // token's first code, then the page back after its submit (filled, not
  // submitted). Loads after that fill nothing until the next sign-in.
  Show(kBank + "/en/login");
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(browser_->Element("otp-code").value, kCodes[0]);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 1);
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(browser_->Element("otp-code").value, kCodes[1]);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 0);
  Drain();
  for (int i = 0; i < 5; ++i) {
    Show(kBank + "/en/verify", BankCodePage());
    EXPECT_EQ(browser_->Element("otp-code").valueWrites, 0);
  }
  std::vector<std::string> names = Drain();
  EXPECT_EQ(std::count(names.begin(), names.end(), "XEL_LOADED_LOGIN_PAGE"), 5) << Seen();
  // The next sign-in gets the next code: none was lost on the way.
  Show(kBank + "/en/login");
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(browser_->Element("otp-code").value, kCodes[2]);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 1);
  const test::ProgramResult next = test::RunProgram(kXelctl, "code");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, std::string(kCodes[3]) + "\n");
}

// A code that could not be had (no credential, the SDK failing) is never
// filled or submitted; the code page is announced as not filled.
TEST_F(RegisteredBankFlow, NoCodeIsNeverFilled) {
  ASSERT_EQ(std::system(("'" + kXelctl + "' token delete XEL-SAMPLE-0001 >/dev/null").c_str()), 0);
  Show(kBank + "/en/login");
  Show(kBank + "/en/verify", BankCodePage());
  EXPECT_EQ(Expect("XEL_LOADED_LOGIN_PAGE").lParam, 902);
  EXPECT_EQ(browser_->Element("otp-code").valueWrites, 0);
  EXPECT_EQ(browser_->Element("otp-submit").clicks, 0);
  EXPECT_EQ(GetSignInState(), Idle);
}

// Two tabs sign in at once, each DOM call taking a little time: one tab's
// credential check never takes away the credential handle the other is
// about to ask a code with, so every code page gets a code, and none is
// ever filled empty.
TEST_F(RegisteredBankFlow, TwoTabsNeverFillAnEmptyCode) {
  ComPtr<InMemoryBrowser> other = InMemoryBrowser::Make();
  ComPtr<CIEPlugin> second;
  second.Attach(CIEPlugin::New());
  second->AddRef();
  ASSERT_EQ(second->SetSite(static_cast<platform::IWebBrowser2*>(other.Get())), platform::S_OK);
  constexpr int kSignIns = 40;
  auto signIns = [](InMemoryBrowser* browser, std::vector<std::string>* filled) {
    platform::CoInitialize(nullptr);
    browser->DelayCalls({"getElementById", "put_value", "getElementsByName"},
                        std::chrono::microseconds(400));
    for (int i = 0; i < kSignIns; ++i) {
      browser->Load(kBank + "/en/login");
      browser->FireDocumentComplete();
      browser->Load(kBank + "/en/verify", BankCodePage());
      browser->FireDocumentComplete();
      const test::PageElement input = browser->Element("otp-code");
      filled->push_back(input.valueWrites > 0 ? input.value : "(not filled)");
    }
    platform::CoUninitialize();
  };
  std::vector<std::string> first, later;
  std::thread one(signIns, browser_.Get(), &first);
  std::thread two(signIns, other.Get(), &later);
  one.join();
  two.join();
  second->SetSite(nullptr);
  std::set<std::string> codes;
  for (const auto* tab : {&first, &later}) {
    for (const std::string& code : *tab) {
      EXPECT_EQ(code.size(), 6u) << "filled: '" << code << "'";
      codes.insert(code);
    }
  }
  EXPECT_EQ(codes.size(), 2u * kSignIns) << "every sign-in got a code of its own";
}

}  // namespace
}  // namespace xel::browser
