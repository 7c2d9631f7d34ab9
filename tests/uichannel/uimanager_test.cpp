// XELUIManager as the add-on meets it: started beside a browser process, it
// answers offers by its policy or by asking through the desktop's
// notification service, answers code requests with the token's next code,
// and runs once per session.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "hermetic.h"
#include "platform/text.h"
#include "sdk/nqsofttokensdk.h"
#include "uichannel/broadcasts.h"
#include "uichannel_fixture.h"

namespace xel::test {
namespace {

namespace ui = xel::uichannel;

const std::int32_t kKind = 2;

class UiManagerTest : public UiChannelTest {
 protected:
  // Starts XELUIManager and waits until it listens.
  std::unique_ptr<ChildProcess> StartManager(std::vector<std::string> args) {
    args.insert(args.begin(), XELUIMANAGER_PROGRAM);
    auto manager = std::make_unique<ChildProcess>(args);
    EXPECT_TRUE(manager->WaitForErr("listening")) << manager->ErrSeen();
    return manager;
  }
  static void Stop(ChildProcess& manager) {
    manager.Signal(SIGTERM);
    EXPECT_EQ(manager.Wait(), 0) << manager.ErrSeen();
    manager.DrainErr();
  }
};

TEST_F(UiManagerTest, OffersAreAnsweredOncePerCookieByThePolicy) {
  struct Case {
    const char* policy;
    char answer;       // 0: procedure 0 (register)
    char errorAnswer;  // to a navigation that missed the registration page
  } cases[] = {{"register", 0, '0'}, {"never", '1', '1'}, {"later", '0', '0'}, {"ask", '0', '0'}};
  std::int32_t endpoint = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto handler = std::make_shared<RecordingHandler>();
    ui::SetAddonInterfaceHandler(handler);
    ASSERT_TRUE(ui::StartRpcServer(++endpoint));
    // "ask" without a notification service on the bus answers "not now".
    auto manager = StartManager({"Add-on", "--answer", c.policy});
    ui::BroadcastWelcome(&kKind, endpoint, 11);
    ui::BroadcastWelcome(&kKind, endpoint, 11);  // the same offer again: no second answer
    ui::BroadcastWelcomeError(&kKind, endpoint, 12);
    auto answer = [&](std::int32_t cookie) {
      return c.answer == 0 ? Navigate(cookie) : Answer(c.answer, cookie);
    };
    // Messages are handled in order: once 12's answer is in, a second answer
    // to 11 would have come before it. A navigation that missed is never
    // retried: the tab would bounce between the two pages for ever.
    EXPECT_EQ(handler->WaitFor(2),
              (std::vector<RecordedCall>{answer(11), Answer(c.errorAnswer, 12)}));
    Stop(*manager);
    EXPECT_NE(manager->ErrSeen().find("XEL_WELCOME_MSG endpoint " + std::to_string(endpoint) +
                                      " code 101 lParam 11"),
              std::string::npos);
    EXPECT_EQ(handler->Calls().size(), 2u);
  }
}

// The code that `sealed` decrypts to, with the SDK as the add-on uses it.
std::string Decrypt(const std::vector<std::uint8_t>& sealed) {
  NQST_PROVIDER_DATA data{};
  data.Version = 1;
  data.ProviderFlag = NQST_PROVIDER_OTP;
  data.ProviderName = NQST_OTP_PROVIDER_NAME;
  NQST_PROVIDER_DATA* providers[] = {&data};
  const std::u16string resources = platform::Widen(XEL_RESOURCE_DIR);
  NQST_INIT_PARAMS params{1, resources.c_str(), 1, providers};
  NQST_PROVIDER_HANDLE provider{};
  NQST_STATUS status{};
  NQSTInitialize(0, &params, &provider, &status);
  if (status.AppErr != 0) return "init failed";
  NQST_CREDENTIAL_FILTER filter{1, 3, 0, 2, nullptr, nullptr};
  NQST_CREDENTIAL_LIST list{};
  NQSTGetCredentialList(&provider, &filter, &list, &status);
  std::string code = "no token";
  if (status.AppErr == 0 && list.Count > 0) {
    char16_t* plain = nullptr;
    NQSTDecryptData(&list.Items[0]->CredentialHandle, &plain, sealed.data(),
                    static_cast<std::uint32_t>(sealed.size()), 0, &status);
    code = status.AppErr == 0 && plain ? platform::Narrow(plain) : "does not decrypt";
    std::free(plain);
  }
  for (std::uint32_t i = 0; i < list.Count; ++i) {
    std::free(list.Items[i]->TokenId);
    std::free(list.Items[i]->Issuer);
    std::free(list.Items[i]);
  }
  std::free(list.Items);
  NQSTRelease(1, &provider, &status);
  return code;
}

TEST_F(UiManagerTest, CodeRequestsGetTheTokensNextCodeEncryptedForTheAddOn) {
  ASSERT_TRUE(ui::StartRpcServer(200));
  auto manager = StartManager({"Add-on"});

  // No token yet: an empty code releases the waiting tab at once.
  ui::BroadcastGetOtp(&kKind, 200);
  EXPECT_EQ(handler_->WaitFor(1), std::vector<RecordedCall>{Code({})});

  const auto added = RunProgram(XELCTL_PROGRAM, "token add '" XEL_EXAMPLES_DIR
                                                "/sample-token.xml' --activation 4721-9034-5518");
  ASSERT_EQ(added.status, 0) << added.err;
  ui::BroadcastGetOtp(&kKind, 200);
  const auto calls = handler_->WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::uint8_t>& sealed = calls[1].code;
  ASSERT_FALSE(sealed.empty());
  EXPECT_LE(sealed.size(), ui::kSecurityCodeDataSize);
  const std::string delivered = Decrypt(sealed);

  // The sample token counts events with the RFC 4226 test key: the code
  // delivered and the one the SDK gives next are neighbours in its table.
  const std::vector<std::string> hotp = {"755224", "287082", "359152", "969429", "338314",
                                         "254676", "287922", "162583", "399871", "520489"};
  const auto next = RunProgram(XELCTL_PROGRAM, "code");
  ASSERT_EQ(next.status, 0) << next.err;
  const auto at = std::find(hotp.begin(), hotp.end(), delivered);
  ASSERT_NE(at, hotp.end()) << delivered;
  ASSERT_NE(at + 1, hotp.end());
  EXPECT_EQ(next.out, *(at + 1) + "\n");

  Stop(*manager);
  // The log names the delivery, never the code.
  EXPECT_NE(manager->ErrSeen().find("delivered a security code to endpoint 200"),
            std::string::npos);
  EXPECT_EQ(manager->ErrSeen().find(delivered), std::string::npos);
}

// Code requests that do not come from the process serving the endpoint they
// name make no code: not for an endpoint nobody serves, not for another
// process's endpoint. The token's counter does not move, and the next real
// request gets the token's first code.
TEST_F(UiManagerTest, CodesAreMadeOnlyForTheProcessServingTheEndpoint) {
  const auto added = RunProgram(XELCTL_PROGRAM, "token add '" XEL_EXAMPLES_DIR
                                                "/sample-token.xml' --activation 4721-9034-5518");
  ASSERT_EQ(added.status, 0) << added.err;
  ChildProcess peer({UICHANNEL_PEER, "serve", "700"});
  const std::optional<std::string> served = peer.OutLine();
  ASSERT_TRUE(served && served->rfind("endpoint ", 0) == 0);
  const std::int32_t others = std::stoi(served->substr(9));
  auto manager = StartManager({"Add-on"});
  for (int i = 0; i < 15; ++i) ui::BroadcastGetOtp(&kKind, 999);  // nobody serves it
  for (int i = 0; i < 5; ++i) ui::BroadcastGetOtp(&kKind, others);
  ASSERT_TRUE(ui::StartRpcServer(800));
  ui::BroadcastGetOtp(&kKind, 800);
  const auto calls = handler_->WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Decrypt(calls[0].code), "755224") << "the token's first code";
  Stop(*manager);
  EXPECT_NE(manager->ErrSeen().find("code request for endpoint 999 refused: nobody serves"),
            std::string::npos)
      << manager->ErrSeen();
  EXPECT_NE(manager->ErrSeen().find("code request for endpoint " + std::to_string(others) +
                                    " refused: it came from process"),
            std::string::npos);
  // The peer got no call.
  peer.CloseInput();
  EXPECT_EQ(peer.OutLine(), std::nullopt);
}

TEST_F(UiManagerTest, ASecondStartExitsQuietlyAndSigtermEndsTheFirst) {
  auto first = StartManager({"Add-on"});
  const auto second = RunProgram(XELUIMANAGER_PROGRAM, "Add-on");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  // The first still serves.
  ASSERT_TRUE(ui::StartRpcServer(300));
  ui::BroadcastWelcome(&kKind, 300, 1);
  EXPECT_EQ(handler_->WaitFor(1), std::vector<RecordedCall>{Answer('0', 1)});
  Stop(*first);

  EXPECT_EQ(RunProgram(XELUIMANAGER_PROGRAM, "--answer sometimes").status, 2);
  const auto help = RunProgram(XELUIMANAGER_PROGRAM, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--answer register|later|never|ask"), std::string::npos);
}

// A notification service on the private bus that answers every question with
// one action, and records what it was asked.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(std::string action) : action_(std::move(action)) {
    EXPECT_GE(sd_bus_open_user(&bus_), 0);
    EXPECT_GE(sd_bus_add_object(bus_, nullptr, "/org/freedesktop/Notifications",
                                &FakeNotificationService::OnCall, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), 0);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakeNotificationService() {
    stop_.store(true);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // The actions of each notification shown, one string per notification.
  std::vector<std::string> Shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationService*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) {
      return sd_bus_reply_method_return(m, nullptr);
    }
    const char *app, *icon, *summary, *body;
    std::uint32_t replaces = 0;
    char** actions = nullptr;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    sd_bus_message_read_strv(m, &actions);
    std::string keys;
    for (char** a = actions; a && *a; ++a) {
      keys += std::string(*a) + ";";
      std::free(*a);
    }
    std::free(actions);
    const std::uint32_t id = ++self->next_;
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back(keys);
    }
    sd_bus_reply_method_return(m, "u", id);
    if (!keys.empty()) {
      sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "ActionInvoked", "us", id,
                         self->action_.c_str());
    }
    return 1;
  }

  std::string action_;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::uint32_t next_ = 0;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST_F(UiManagerTest, AskingGoesThroughTheNotificationService) {
  FakeNotificationService desktop("register");
  ASSERT_TRUE(ui::StartRpcServer(400));
  auto manager = StartManager({"Add-on", "--answer", "ask"});
  ui::BroadcastWelcome(&kKind, 400, 21);
  EXPECT_EQ(handler_->WaitFor(1), std::vector<RecordedCall>{Navigate(21)});
  ui::BroadcastRegistrationSucceeded(&kKind);
  ui::BroadcastWelcome(&kKind, 400, 22);  // shown after the notice
  EXPECT_EQ(handler_->WaitFor(2), (std::vector<RecordedCall>{Navigate(21), Navigate(22)}));
  Stop(*manager);
  const auto shown = desktop.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "register;Register;later;Not now;never;Never for this site;");
  EXPECT_EQ(shown[1], "");  // the notice has no actions
}

}  // namespace
}  // namespace xel::test
