// DSKPP provisioning through the simulated component against the tests'
// DSKPP service on 127.0.0.1: the whole exchange with every component call
// in order, codes the service accepts, the older final form, the settings,
// refusals before any traffic, a failure at each component step and
// misbehaving servers, each leaving no mark of a hardware token behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "../provider/token_response.h"
#include "dskpp_service.h"
#include "hardware/Provisioner.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provisioning/Dskpp.h"
#include "provisioning/dskpp_exchange.h"
#include "provisioning/dskpp_messages.h"

namespace xel::test {
namespace {

using provisioning::Dskpp;
using provisioning::DskppFlowResult;

// The settings key read by the provisioning: XELProvServerURL and, optionally, AppletFile.
constexpr char16_t kSdkKey[] = u"Software\\Korvane\\XELAccessSDK";

// The simulated component, findable for one test and kept loaded so its
// controls can be reached.
class SimulatedComponent {
 public:
  // XEL_LIBRARY_PATH points library loads at the simulated Iha64.dll. The module stays loaded for
  // the test's lifetime so its FakeIha_ controls can be called. The support cache is cleared so
  // Dskpp detects the component afresh for this test.
  SimulatedComponent() {
    ::setenv("XEL_LIBRARY_PATH", XEL_FAKE_COMPONENT_DIR, 1);
    module_ = platform::LoadLibraryW(u"Iha64.dll");
    EXPECT_NE(module_, nullptr);
    Call<void (*)()>("FakeIha_Reset")();
    Dskpp::ResetSupportCache();
  }
  // The cache is cleared again after the variable is removed, so a later test does not reuse this
  // test's detection result.
  ~SimulatedComponent() {
    if (module_ != nullptr) platform::FreeLibrary(module_);
    ::unsetenv("XEL_LIBRARY_PATH");
    Dskpp::ResetSupportCache();
  }
  template <class F>
  F Call(const char* name) {
    // Looks up a control export by name as type F. A missing export records a failed expectation
    // that names it.
    F f = platform::GetProcAddressAs<F>(module_, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  std::string Calls() { return Call<const char* (*)()>("FakeIha_Calls")(); }
  void Reset() { Call<void (*)()>("FakeIha_Reset")(); }
  void Fail(const char* name, int skip, std::uint32_t status) {
    // In the cases below, `skip` is the number of earlier calls of that name let through before
    // the one that fails with `status`.
    Call<void (*)(const char*, int, std::uint32_t)>("FakeIha_Fail")(name, skip, status);
  }
  // Counted after every flow to confirm each provisioning session the component opened was ended.
  int OpenSessions() { return Call<int (*)()>("FakeIha_OpenSessions")(); }

 private:
  platform::HMODULE module_ = nullptr;
};

// Keeps the proxy variables away, so requests go straight to 127.0.0.1.
class NoProxy {
 public:
  NoProxy() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // Only variables that were set are saved, so the destructor restores those and leaves the
      // others unset.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~NoProxy() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Truncated to 32 bits, the width of the time arguments passed to the component and the service.
std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

bool IptEnabled() {
  // True only while the IPTEnabled value exists under kIptEnabledKey for the current user. A
  // successful provision leaves it set, and every failure must leave it absent.
  platform::RegValue value;
  return platform::RegGetValue(platform::HKEY_CURRENT_USER, provisioning::kIptEnabledKey,
                               u"IPTEnabled", &value) == 0;
}

// The code the component makes for a provisioned token at `time`.
std::string ComponentCode(const store::CNQTokenInfoEx& token, std::uint32_t time,
                          std::uint32_t* rc) {
  std::string wrapped;
  // The token's Secret is the Base64 of the key as the component wrapped it. It is decoded and
  // handed back to a fresh CProvisioner for Dskpp's applet, which computes the code at `time`.
  // `length` carries the buffer size in and the code length out, and `rc` gets the call's status.
  std::string cipher = platform::Narrow(token.CredentialData->Secret);
  EXPECT_TRUE(TestBase64Decode(cipher, &wrapped));
  hardware::CProvisioner provisioner({}, Dskpp::AppletId(), {}, nullptr);
  char code[32] = {};
  std::uint32_t length = sizeof code;
  *rc = provisioner.IntelGetOTP(reinterpret_cast<const std::uint8_t*>(wrapped.data()),
                                wrapped.size(), time, code, &length);
  return std::string(code, length);
}

// The exact sequence of component calls for a successful run: status check and install, then two
// messages before the first send, two receives, and two more messages before the second send,
// followed by EndProvisioning and DeInit.
const char kWholeExchange[] =
    "IHA_Init,IHA_GetOTPSStatus,IHA_InstallOTPS,"
    "IHA_StartProvisioning,IHA_GetSVPMessage,IHA_GetSVPMessage,IHA_SendData,"
    "IHA_ProcessSVPMessage,IHA_ReceiveData,IHA_ReceiveData,IHA_GetSVPMessage,IHA_GetSVPMessage,"
    "IHA_SendData,IHA_ProcessSVPMessage,IHA_EndProvisioning,IHA_DeInit";

// Members are built in declaration order: proxies removed, component loaded, service started, then
// the log. SetUp then points XELProvServerURL at that service.
class DskppProvision : public ::testing::Test {
 protected:
  void SetUp() override { UseService(service_); }
  // Writes the service's URL into HKLM. Tests that start their own service call this again after
  // SetUp.
  void UseService(const DskppService& service) {
    ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kSdkKey, u"XELProvServerURL",
                                     platform::Widen(service.Url())),
              0);
  }
  // Provisions and expects the flow to fail with `result`, leaving no
  // hardware token behind and no provisioning session open.
  void ExpectFailure(std::uint32_t result) {
    store::CNQTokenInfoEx token;
    std::uint32_t flow = 0;
    // A failed flow returns 1. `flow` packs the step in the low 16 bits and the status in the high
    // 16, and DskppFlowResult takes the status first. For example, DskppFlowResult(18, 19) is step
    // 19 with status 18.
    EXPECT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_, &flow), 1u);
    EXPECT_EQ(flow, result) << "step " << (flow & 0xFFFF) << ", status " << (flow >> 16);
    EXPECT_TRUE(token.TokenId.empty());
    EXPECT_FALSE(IptEnabled());
    EXPECT_EQ(component_.OpenSessions(), 0);
    const std::string calls = component_.Calls();
    // End and DeInit must run even after a failure, which the zero open sessions above also
    // confirms.
    EXPECT_NE(calls.find("IHA_EndProvisioning,IHA_DeInit"), std::string::npos) << calls;
    EXPECT_TRUE(log_.Contains("Dskpp Provision_new provision failed"));
  }

  NoProxy noProxy_;
  SimulatedComponent component_;
  DskppService service_;
  CaptureLog log_;
};

TEST_F(DskppProvision, ProvisionsThroughTheComponentAndItsCodesAreAccepted) {
  store::CNQTokenInfoEx token;
  // Starts at 99 to show a successful run writes 0 into it.
  std::uint32_t flow = 99;
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_, &flow), 0u);
  EXPECT_EQ(flow, 0u);
  EXPECT_EQ(component_.Calls(), kWholeExchange);
  EXPECT_EQ(component_.OpenSessions(), 0);
  // Two requests: the hello and the nonce message; the service's final answer comes back on the
  // second.
  EXPECT_EQ(service_.Requests(), 2);

  // The token as the service issued it, holding the component's wrapped key.
  ASSERT_EQ(service_.TokenIds().size(), 1u);
  EXPECT_EQ(platform::Narrow(token.TokenId), service_.TokenIds()[0]);
  EXPECT_EQ(token.Issuer, u"XEL Test Service");
  EXPECT_EQ(token.FriendlyName, u"FriendlyName");
  EXPECT_EQ(token.Expiry, u"2012-06-01T18:55:45.017-07:00");
  ASSERT_NE(token.EventUsage(), nullptr);
  EXPECT_EQ(token.EventUsage()->OtpType, otp::kOtpTypeTime);
  EXPECT_EQ(token.EventUsage()->TimeStep, 30u);
  EXPECT_EQ(token.EventUsage()->Algorithm, u"HMAC-SHA1-TRUNC-6DIGITS");
  EXPECT_TRUE(IptEnabled());
  for (const char* line :
       {"Entering Dskpp::Provision", "Reading the Registry values", "IHA initialized",
        "XEL server time: ", "TimeStep = 30, Server Time = ", "Exiting Provisioning Object"}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
  EXPECT_FALSE(log_.Contains("Manufacturer element isn't returned"));

  // Codes the component makes from the wrapped key are the service's codes.
  for (const std::uint32_t time : {Now(), Now() + 30, Now() + 3600}) {
    std::uint32_t rc = 1;
    const std::string code = ComponentCode(token, time, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(service_.Verify(platform::Narrow(token.TokenId), code, time)) << code;
    EXPECT_FALSE(service_.Verify(platform::Narrow(token.TokenId), code, time + 60)) << code;
  }
  // And through Dskpp::GenerateOTP, as the provider asks for them.
  char code[32] = {};
  std::uint32_t length = sizeof code;
  // Taken before the call, so a step boundary crossed during GenerateOTP still matches with either
  // time.
  const std::uint32_t before = Now();
  ASSERT_EQ(Dskpp::GenerateOTP(&token, platform::CurrentUserSid(), code, &length, &log_), 0u);
  EXPECT_TRUE(service_.Verify(platform::Narrow(token.TokenId), code, before) ||
              service_.Verify(platform::Narrow(token.TokenId), code, Now()));
}

TEST_F(DskppProvision, TheOlderFinalFormProvisionsToo) {
  // A 60-second step and start time 1000 are written in the older form, and the token must keep
  // both.
  DskppService older({.timeStep = 60, .startTime = 1000, .olderForm = true});
  UseService(older);
  store::CNQTokenInfoEx token;
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_), 0u);
  EXPECT_EQ(platform::Narrow(token.TokenId), older.TokenIds().at(0));
  EXPECT_EQ(token.EventUsage()->TimeStep, 60u);
  EXPECT_EQ(token.EventUsage()->Time, 1000u);
  std::uint32_t rc = 1;
  const std::uint32_t time = Now();
  const std::string code = ComponentCode(token, time, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_TRUE(older.Verify(platform::Narrow(token.TokenId), code, time));
}

TEST_F(DskppProvision, ASecretOfAnotherTypeFailsAtStep19) {
  DskppService older({.olderForm = true, .secretType = "TOTP"});
  UseService(older);
  // The older reader refuses a secret type other than "HOTP" at its step 18, which the flow
  // reports as status 18 at step 19.
  ExpectFailure(DskppFlowResult(18, 19));
}

TEST_F(DskppProvision, MissingManufacturerIsOnlyLogged) {
  // Without DeviceInfo the flow still succeeds and only writes the log line.
  DskppService service({.withManufacturer = false});
  UseService(service);
  store::CNQTokenInfoEx token;
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_), 0u);
  EXPECT_TRUE(log_.Contains("Manufacturer element isn't returned"));
}

TEST_F(DskppProvision, AnUnusableUserIsRefusedBeforeAnyTraffic) {
  const std::uint32_t invalid = provisioning::kDskppInvalidArgument;
  store::CNQTokenInfoEx token;
  // The limit counts UTF-8 bytes. 129 units of 'S' are 129 bytes, one too many.
  EXPECT_EQ(Dskpp::Provision(std::u16string(129, u'S'), &token, &log_), invalid);
  EXPECT_TRUE(log_.Contains("returning E_INVALIDARG(0x80070057)"));
  // 43 three-byte characters: 129 bytes of UTF-8 in 43 units.
  EXPECT_EQ(Dskpp::Provision(std::u16string(43, u'\u20AC'), &token, &log_), invalid);
  EXPECT_EQ(Dskpp::Provision(u"", &token, &log_), invalid);
  // A lone high surrogate cannot be converted to UTF-8. The null token pointer below is refused
  // the same way.
  EXPECT_EQ(Dskpp::Provision(std::u16string(1, u'\xD800'), &token, &log_), invalid);
  EXPECT_EQ(Dskpp::Provision(platform::CurrentUserSid(), nullptr, &log_), invalid);
  EXPECT_EQ(service_.Requests(), 0);
  EXPECT_EQ(component_.Calls(), "");
  // None of the refused calls reached the service or the component, or set IPTEnabled. The next
  // call with exactly 128 bytes succeeds.
  EXPECT_FALSE(IptEnabled());
  // 128 bytes are enough.
  EXPECT_EQ(Dskpp::Provision(std::u16string(128, u'S'), &token, &log_), 0u);
}

TEST_F(DskppProvision, AnInstalledAppletIsNotInstalledAgain) {
  // With status 14, IHA_InstallOTPS is skipped. The status is still logged with the word "failed",
  // but the flow goes on.
  component_.Call<void (*)(std::uint32_t)>("FakeIha_SetAppletStatus")(14);
  store::CNQTokenInfoEx token;
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_), 0u);
  EXPECT_EQ(component_.Calls().find("IHA_InstallOTPS"), std::string::npos);
  EXPECT_TRUE(log_.Contains("IHA GetOTPSSTatus failed with error: 14"));
}

TEST_F(DskppProvision, TheAppletFileComesFromTheSettingOrTheComponentFolder) {
  constexpr char16_t kComponentKey[] = u"SOFTWARE\\Wow6432Node\\Intel\\Services\\IPT";
  auto installed = [&] {
    return platform::Narrow(component_.Call<const char16_t* (*)()>("FakeIha_AppletFile")());
  };
  store::CNQTokenInfoEx token;
  // The component folder has "." and ".." resolved and oath.dalp appended: C:\IPT\.\sub\..\bin
  // becomes C:\IPT\bin\oath.dalp.
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kComponentKey, u"FILELOCALE",
                                   u"C:\\IPT\\.\\sub\\..\\bin"),
            0);
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_), 0u);
  EXPECT_EQ(installed(), "C:\\IPT\\bin\\oath.dalp");

  // A derived path over 260 characters is refused before the component is
  // asked anything.
  component_.Reset();
  // "C:\" plus 250 characters is 253, and the appended \oath.dalp makes 263, which is over 260.
  // Provision returns kDskppUnexpected before any component call or request.
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kComponentKey, u"FILELOCALE",
                                   u"C:\\" + std::u16string(250, u'd')),
            0);
  // The request count is taken here because the service has already served the earlier successful
  // run.
  const int requests = service_.Requests();
  EXPECT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_),
            provisioning::kDskppUnexpected);
  EXPECT_EQ(component_.Calls(), "");
  EXPECT_EQ(service_.Requests(), requests);

  // The setting is used as it stands.
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kSdkKey, u"AppletFile",
                                   u"D:\\applets\\mine.dalp"),
            0);
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_), 0u);
  EXPECT_EQ(installed(), "D:\\applets\\mine.dalp");
}

TEST(DskppProvisionAlone, WithoutAComponentNothingIsAttempted) {
  NoProxy noProxy;
  ::unsetenv("XEL_LIBRARY_PATH");
  Dskpp::ResetSupportCache();
  DskppService service;
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kSdkKey, u"XELProvServerURL",
                                   platform::Widen(service.Url())),
            0);
  CaptureLog log;
  // Without XEL_LIBRARY_PATH the component is not found. Init reports kDskppNotSupported, and
  // Provision fails at step 1 with status 0 and sends nothing.
  EXPECT_EQ(Dskpp::Init(&log), provisioning::kDskppNotSupported);
  store::CNQTokenInfoEx token;
  std::uint32_t flow = 0;
  EXPECT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log, &flow), 1u);
  EXPECT_EQ(flow, 1u);
  EXPECT_EQ(service.Requests(), 0);
  EXPECT_FALSE(IptEnabled());
  // Clears the cached "not supported" result so the fixture tests after this one detect the
  // component again.
  Dskpp::ResetSupportCache();
}

// A component call that fails ends the exchange at its step, with the
// component's status; IHA_EndProvisioning still runs.
TEST_F(DskppProvision, AFailingComponentCallStopsAtItsStep) {
  // Each case gives the export, how many of its earlier calls pass, and the flow step expected.
  // Both the second SendData and the second ProcessSVPMessage report step 23. A failing
  // EndProvisioning reports step 24 even though the exchange had otherwise finished.
  const std::vector<std::tuple<const char*, int, std::uint32_t>> cases = {
      {"IHA_StartProvisioning", 0, 1},  {"IHA_GetSVPMessage", 0, 2},
      {"IHA_GetSVPMessage", 1, 3},      {"IHA_SendData", 0, 9},
      {"IHA_ProcessSVPMessage", 0, 10}, {"IHA_ReceiveData", 0, 11},
      {"IHA_ReceiveData", 1, 12},       {"IHA_GetSVPMessage", 2, 13},
      {"IHA_GetSVPMessage", 3, 14},     {"IHA_SendData", 1, 23},
      {"IHA_ProcessSVPMessage", 1, 23}, {"IHA_EndProvisioning", 0, 24},
  };
  for (const auto& [name, skip, step] : cases) {
    SCOPED_TRACE(std::string(name) + " #" + std::to_string(skip));
    component_.Reset();
    log_.Clear();
    component_.Fail(name, skip, 0x77);
    // The injected status 0x77 comes back in the high half of the flow result.
    ExpectFailure(DskppFlowResult(0x77, step));
  }
  // A component that asks for an absurd buffer is refused at the buffer
  // step.
  component_.Reset();
  // The claimed size is refused with status 11 at step 2, the first message step, and the session
  // is still ended.
  component_.Call<void (*)(std::uint32_t)>("FakeIha_ClaimSize")(0x7FFFFFFF);
  ExpectFailure(DskppFlowResult(11, 2));
}

// Servers that answer wrongly, or whose answers were altered on the way.
TEST_F(DskppProvision, MisbehavingServersAreRefusedAtTheirStep) {
  using Tamper = DskppService::Tamper;
  // Builds a tamper that edits only the response of the given pass (1 for the hello, 2 for the
  // final) and only the first occurrence of `from`.
  auto replace = [](int pass, std::string from, std::string to) -> Tamper {
    return [=](int which, std::string* body, int*) {
      const auto at = body->find(from);
      if (which == pass && at != std::string::npos) body->replace(at, from.size(), to);
    };
  };
  struct Case {
    const char* name;
    Tamper tamper;
    std::uint32_t result;
  };
  // An empty body gives kDskppNoResponse, and an HTTP error code becomes the status itself, at
  // step 6 for the hello and step 18 for the final. A reader refusal carries the reader's step as
  // status, at flow step 7 for the hello and 19 for the final. An altered extension fails at step
  // 10. A changed start time or an altered Mac passes the reader and fails at step 23.
  const std::vector<Case> cases = {
      {"empty hello", [](int, std::string* body, int*) { body->clear(); },
       DskppFlowResult(provisioning::kDskppNoResponse, 6)},
      {"hello refused", [](int, std::string*, int* status) { *status = 503; },
       DskppFlowResult(503, 6)},
      {"hello not XML", [](int, std::string* body, int*) { *body = "<html>busy</html"; },
       DskppFlowResult(1, 7)},
      {"hello truncated",
       [](int pass, std::string* body, int*) {
         if (pass == 1) body->resize(body->size() / 2);
       },
       DskppFlowResult(1, 7)},
      {"hello too long",
       [](int pass, std::string* body, int*) {
         if (pass == 1) body->append(provisioning::kMaxDskppMessage, ' ');
       },
       DskppFlowResult(1, 7)},
      {"no session", replace(1, "SessionID=", "Session="), DskppFlowResult(3, 7)},
      {"nonce not Base64", replace(1, "<dskpp:Nonce>", "<dskpp:Nonce>%"), DskppFlowResult(12, 7)},
      {"extension altered", replace(1, "<xels:Data>WEVM", "<xels:Data>WEVN"),
       DskppFlowResult(20, 10)},
      {"final refused",
       [](int pass, std::string*, int* status) {
         if (pass == 2) *status = 500;
       },
       DskppFlowResult(500, 18)},
      {"final empty",
       [](int pass, std::string* body, int*) {
         if (pass == 2) body->clear();
       },
       DskppFlowResult(provisioning::kDskppNoResponse, 18)},
      {"final without Mac", replace(2, "<dskpp:Mac", "<dskpp:Mark"), DskppFlowResult(1, 19)},
      {"final time step 0", replace(2, "<pskc:PlainValue>30<", "<pskc:PlainValue>0<"),
       DskppFlowResult(25, 19)},
      {"final names another start time", replace(2, "<pskc:PlainValue>0<", "<pskc:PlainValue>9<"),
       DskppFlowResult(20, 23)},
      {"final MAC altered",
       replace(2, "<dskpp:Mac MacAlgorithm=\"http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256\">",
               "<dskpp:Mac>AAAA"),
       DskppFlowResult(20, 23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    component_.Reset();
    log_.Clear();
    service_.SetTamper(c.tamper);
    ExpectFailure(c.result);
  }
  service_.SetTamper({});
  // The service issued tokens during these runs, yet no flow delivered one.
  EXPECT_TRUE(service_.TokenIds().size() >= 1u);  // issued, never delivered
}

// Rewrites every occurrence of `from` in the final message (pass 2).
DskppService::Tamper InFinal(std::vector<std::pair<std::string, std::string>> changes) {
  // Every occurrence is replaced, resuming after the inserted text, and only on pass 2, the final
  // message.
  return [changes](int pass, std::string* body, int*) {
    if (pass != 2) return;
    for (const auto& [from, to] : changes) {
      for (auto at = body->find(from); at != std::string::npos; at = body->find(from, at)) {
        body->replace(at, from.size(), to);
        at += to.size();
      }
    }
  };
}

TEST_F(DskppProvision, AFinalMessageWithoutItsNamespaceDeclarationsProvisions) {
  // A service that writes its prefixes without declaring them: the parser
  // keeps the prefixed names whole, and the reader still finds them.
  service_.SetTamper(
      InFinal({{" xmlns:dskpp=\"urn:ietf:params:xml:ns:keyprov:dskpp\"", ""},
               {" xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\"", ""},
               {" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"", ""},
               {" xmlns:xels=\"http://schemas.korvane.com/xelaccess/provisioning/\"", ""}}));
  store::CNQTokenInfoEx token;
  std::uint32_t flow = 0;
  ASSERT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_, &flow), 0u)
      << "step " << (flow & 0xFFFF) << ", status " << (flow >> 16);
  EXPECT_EQ(platform::Narrow(token.TokenId), service_.TokenIds().at(0));
  EXPECT_EQ(token.EventUsage()->TimeStep, 30u);
}

TEST_F(DskppProvision, AFinalMessageIsRefusedAtTheStepsOfItsParts) {
  // The reader's step (the underlying status of flow step 19) lies in the
  // range of the part that is missing: 23 to 25 for the time step, 30 to
  // 36 for the server time.
  struct Case {
    const char* name;
    DskppService::Tamper tamper;
    std::uint32_t step;
  };
  const std::vector<Case> cases = {
      {"no Key Data",
       InFinal({{"<pskc:Data>", "<pskc:Values>"}, {"</pskc:Data>", "</pskc:Values>"}}), 23},
      {"no second Extension",
       [](int pass, std::string* body, int*) {
         // Erases from the second Extension's opening tag up to the closing Extensions tag,
         // leaving only the payload extension. The reader then stops at step 30.
         const auto first = body->find("<dskpp:Extension>");
         const auto at = body->find("<dskpp:Extension>", first + 1);
         const auto end = body->find("</dskpp:Extensions>");
         if (pass == 2 && at != std::string::npos && end != std::string::npos) {
           body->erase(at, end - at);
         }
       },
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    component_.Reset();
    log_.Clear();
    service_.SetTamper(c.tamper);
    ExpectFailure(DskppFlowResult(c.step, 19));
  }
  service_.SetTamper({});
}

TEST_F(DskppProvision, AServerThatIsNotThereFailsAtTheFirstPost) {
  // Port 1 has no listener, so the first post fails at step 6 with a nonzero status. The component
  // session opened before it must still be ended.
  ASSERT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kSdkKey, u"XELProvServerURL",
                                   u"http://127.0.0.1:1/dskpp"),
            0);
  store::CNQTokenInfoEx token;
  std::uint32_t flow = 0;
  EXPECT_EQ(Dskpp::Provision(platform::CurrentUserSid(), &token, &log_, &flow), 1u);
  EXPECT_EQ(flow & 0xFFFF, 6u);
  EXPECT_NE(flow >> 16, 0u);
  EXPECT_EQ(component_.OpenSessions(), 0);
  EXPECT_FALSE(IptEnabled());
}

}  // namespace
}  // namespace xel::test
