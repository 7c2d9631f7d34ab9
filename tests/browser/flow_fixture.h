// What the page-flow tests share: the user's sites, the sample token, and
// a watcher in another process that reports every broadcast.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "in_memory_browser.h"
#include "platform/registry.h"
#include "relyingparty/list_file.h"
#include "relyingparty/relying_party.h"
#include "relyingparty/sealed_list_file.h"

namespace xel::browser::testing {

const std::string kXelctl = XELCTL_PROGRAM;
const std::string kToken = std::string(XEL_EXAMPLES_DIR) + "/sample-token.xml";
// The sample token's codes at counters 0, 1, 2, ... (its secret is the
// RFC 4226 test key).
const char* const kCodes[] = {"755224", "287082", "359152", "969429", "338314", "254676"};

const std::string kBank = "https://www.example-bank.test";
const std::string kPortal = "https://mail.example-portal.test";

inline relyingparty::XELRelyingPartyList Sites() {
  using namespace relyingparty;
  XELRelyingPartyList list;
  list.Version = "test";
  XELRelyingParty bank;
  bank.Domain = "example-bank.test";
  bank.LoginPage.OTPInput = {"securityCode", "otp-code"};
  bank.LoginPage.OTPForm = {"codeForm", ""};
  bank.LoginPage.PasswordInput = {"password", ""};
  bank.LoginPage.Submit = {"", "otp-submit"};
  bank.LoginPage.LoginPageURLs = {kBank + "/en/login"};
  bank.LoginPage.CodePageURLs = {kBank + "/en/verify"};
  bank.RegistrationPage.NumberOfOTPRequired = 2;
  bank.RegistrationPage.RegistrationURL = kBank + "/en/security/xel/register";
  bank.RegistrationPage.Form = "xelRegistration";
  bank.RegistrationPage.CredentialIDFormInput = {"credentialId", "cred-id"};
  bank.RegistrationPage.OTPInput = {"code1", "code-1"};
  bank.RegistrationPage.SecondOTPInput = {"code2", "code-2"};
  bank.RegistrationPage.Submit = {"", "register"};
  list.RelyingParties[bank.Domain] = bank;
  XELRelyingParty portal;
  portal.Domain = "mail.example-portal.test";
  portal.LoginPage.OTPInput = {"otp", ""};
  portal.LoginPage.PasswordInput = {"password", ""};
  portal.LoginPage.Submit = {"verify", ""};
  portal.LoginPage.LoginPageURLs = {kPortal + "/en/signin"};
  portal.LoginPage.CodePageURLs = {kPortal + "/en/signin/verify"};
  portal.RegistrationPage.NumberOfOTPRequired = 1;
  portal.RegistrationPage.RegistrationURL = kPortal + "/en/settings/security/xel";
  portal.RegistrationPage.CredentialIDFormInput = {"cid", ""};
  portal.RegistrationPage.OTPInput = {"otp", ""};
  portal.RegistrationPage.Submit = {"save", ""};
  list.RelyingParties[portal.Domain] = portal;
  XELIDRelyingParty shop;
  shop.Domain = "example-shop.test";
  shop.IdPageURLs = {"https://www.example-shop.test/checkout"};
  list.IdRelyingParties[shop.Domain] = shop;
  return list;
}

// One broadcast as the watching process printed it.
struct Message {
  std::string name;
  std::int32_t wParam = 0;
  std::int32_t lParam = 0;
  std::int32_t endpoint = -1;
  std::int32_t code = -1;
};

// The user's lists (the ID records go to the ID list) and the sample token.
inline void PrepareUser(relyingparty::XELRelyingPartyList sites) {
  relyingparty::XELRelyingPartyList ids;
  ids.IdRelyingParties = sites.IdRelyingParties;
  sites.IdRelyingParties.clear();
  ASSERT_TRUE(relyingparty::SaveListFile(relyingparty::ListFilePath("Xel.xwl"), sites));
  ASSERT_TRUE(relyingparty::SaveListFile(relyingparty::ListFilePath("Xid.xwl"), ids));
  ASSERT_EQ(std::system(("'" + kXelctl + "' token add '" + kToken +
                         "' --activation 4721-9034-5518 >/dev/null")
                            .c_str()),
            0);
}

// Every broadcast of the session, as `xelctl ui watch` in another process
// prints it (a process never receives its own broadcasts).
class BroadcastWatcher {
 public:
  void Start() {
    watcher_ =
        std::make_unique<test::ChildProcess>(std::vector<std::string>{kXelctl, "ui", "watch"});
    ASSERT_TRUE(watcher_->WaitForErr("watching")) << watcher_->ErrSeen();
  }
  // Reads broadcasts up to and including the next one named `name`.
  Message Expect(const std::string& name) {
    for (;;) {
      std::optional<std::string> line = watcher_->OutLine(20000);
      if (!line) {
        ADD_FAILURE() << "no " << name << "; seen before: " << Seen();
        return {};
      }
      const nlohmann::json json = nlohmann::json::parse(*line);
      Message m;
      m.name = json.value("name", "");
      m.wParam = json.value("wParam", 0);
      m.lParam = json.value("lParam", 0);
      m.endpoint = json.value("endpoint", -1);
      m.code = json.value("code", -1);
      seen_.push_back(m);
      if (m.name == name) return m;
    }
  }
  // Everything broadcast until now: a marker sent by another process ends
  // the list, so a message that should not come is seen to be absent.
  std::vector<std::string> Drain() {
    seen_.clear();
    EXPECT_EQ(std::system(("'" + kXelctl + "' ui send XEL_USER_LAUNCHED 0 0").c_str()), 0);
    Expect("XEL_USER_LAUNCHED");
    std::vector<std::string> names;
    for (const Message& m : seen_) {
      if (m.name != "XEL_USER_LAUNCHED") names.push_back(m.name);
    }
    return names;
  }
  std::string Seen() const {
    std::string text;
    for (const Message& m : seen_) text += m.name + " ";
    return text;
  }

 private:
  std::unique_ptr<test::ChildProcess> watcher_;
  std::vector<Message> seen_;
};

inline std::vector<test::PageElement> BankRegistrationPage() {
  using namespace test;
  return {Form("", "xelRegistration"), Input("cred-id", "credentialId"), Input("code-1", "code1"),
          Input("code-2", "code2"), SubmitInput("register", "")};
}
inline std::vector<test::PageElement> BankCodePage() {
  using namespace test;
  return {Form("", "codeForm"), Input("otp-code", "securityCode"), SubmitInput("otp-submit", "")};
}

}  // namespace xel::browser::testing
