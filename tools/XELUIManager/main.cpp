// XELUIManager: the user-interface process of XEL Access. The add-on starts
// it whenever a tab attaches; it runs once per user session, listens to the
// add-on's broadcasts and answers through the add-on's RPC interface:
// offers to register (procedure 0 or 1, at most once per cookie; a
// navigation that missed the registration page is never retried) and
// requests for a security code (procedure 2, the next code of the user's
// token encrypted for the add-on, only for an endpoint that the asking
// process serves). It shows what matters to a person as desktop
// notifications when a notification service runs.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "notifier.h"
#include "platform/crypt.h"
#include "platform/desktop.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "uichannel/addon_client.h"
#include "uichannel/message_decoding.h"
#include "uichannel/sealed_code.h"
#include "uichannel/window_messages.h"

namespace {

namespace ui = xel::uichannel;
namespace platform = xel::platform;

// Holding this name makes a process the session's user-interface process.
constexpr const char* kInstanceName = "com.korvane.XELAccess.XELUIManager";
// How long an answer waits for the tab's procedure to return.
constexpr unsigned kCallTimeoutMs = 10000;
// Answered offers remembered (oldest forgotten first beyond this).
constexpr std::size_t kMaxRememberedOffers = 4096;

const char kHelp[] =
    "usage: XELUIManager [Add-on] [--answer register|later|never|ask]\n"
    "                    [--no-notifications]\n"
    "\n"
    "The user-interface process of XEL Access. The add-on starts it (with the\n"
    "parameter Add-on) whenever a browser tab attaches; one process runs per\n"
    "user session and a second start exits at once. It listens to the\n"
    "add-on's broadcasts on the session bus and answers through the add-on's\n"
    "RPC endpoints:\n"
    "\n"
    "  an offer to register (XEL_WELCOME_MSG) is answered at most once per\n"
    "  cookie, as --answer says:\n"
    "    ask       ask the user in a desktop notification (the default);\n"
    "              without a notification service, answer as 'later'\n"
    "    register  accept: the tab goes to the site's registration page\n"
    "    later     not now\n"
    "    never     never offer this site again\n"
    "  a navigation that did not end on the registration page\n"
    "  (XEL_WELCOME_ERROR_MSG) is not tried again: it is answered 'later'\n"
    "  ('never' with --answer never) and shown as a notice;\n"
    "  a request for a security code (XEL_GETOTP_MSG) is answered with the\n"
    "  next code of the user's XEL token, encrypted for the add-on, only when\n"
    "  the process that asked serves the endpoint it names; when no code can\n"
    "  be made, an empty one releases the waiting tab.\n"
    "\n"
    "Every message received is logged as one line on standard error (no\n"
    "security codes). Registration results and failed fills are shown as\n"
    "notifications unless --no-notifications is given. SIGTERM or SIGINT end\n"
    "the process. XEL_RESOURCE_DIR names the folder of the SDK's resource\n"
    "library.\n";

enum class Policy { Ask, Register, Later, Never };

std::atomic<platform::WindowMessageReceiver*> g_receiver{nullptr};

void OnStopSignal(int) {
  if (platform::WindowMessageReceiver* receiver = g_receiver.load()) receiver->Interrupt();
}

void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << "XELUIManager: " << line << std::endl;
}

std::u16string ResourceDirectory() {
  if (const char* dir = std::getenv("XEL_RESOURCE_DIR"); dir && *dir) {
    return platform::Widen(dir);
  }
  std::error_code ec;
  if (std::filesystem::exists(XEL_INSTALLED_RESOURCE_DIR "/libnqsofttokenresource0409.so", ec)) {
    return platform::Widen(XEL_INSTALLED_RESOURCE_DIR);
  }
  return platform::Widen(XEL_BUILD_RESOURCE_DIR);
}

// Sends the answer to an offer: 'r' register, '1' never, '0' not now.
void AnswerOffer(std::int32_t endpoint, std::int32_t cookie, char answer) {
  ui::AddonInterfaceClient client(endpoint, kCallTimeoutMs);
  const platform::RPC_STATUS status =
      answer == 'r' ? client.NavigateToRegistration(cookie) : client.OnOfferAnswer(answer, cookie);
  const char* what = answer == 'r' ? "register" : answer == '1' ? "never" : "later";
  if (status == platform::RPC_S_OK) {
    Log(std::string("answered offer ") + std::to_string(cookie) + ": " + what);
  } else {
    Log(std::string("answering offer ") + std::to_string(cookie) +
        " failed: " + client.ErrorText(status));
  }
}

class Manager {
 public:
  Manager(Policy policy, xeluimanager::Notifier* notifier,
          platform::WindowMessageReceiver* receiver)
      : policy_(policy), notifier_(notifier), receiver_(receiver), codes_(ResourceDirectory()) {}

  void Handle(const platform::WindowMessage& message) {
    const ui::DecodedMessage decoded = ui::DecodeMessage(message);
    Log(ui::DescribeMessage(decoded) + " from process " + std::to_string(message.senderProcessId));
    if (decoded.index < 0) return;
    const platform::UINT* id =
        ui::MessageNames()[static_cast<std::size_t>(decoded.index)].identifier;
    if (id == &ui::XEL_WELCOME_MSG) {
      Offer(message.senderProcessId, decoded.endpoint, decoded.cookie);
    } else if (id == &ui::XEL_WELCOME_ERROR_MSG) {
      NavigationMissed(message.senderProcessId, decoded.endpoint, decoded.cookie);
    } else if (id == &ui::XEL_GETOTP_MSG) {
      DeliverCode(message, decoded.endpoint);
    } else if (id == &ui::XEL_REG_STAT_MSG) {
      Notice("XEL Access", "This site is now set up for signing in with XEL Access.");
    } else if (id == &ui::XEL_ERROR_MSG) {
      Notice("XEL Access", "The registration form could not be filled in.");
    } else if (id == &ui::XEL_LOADED_LOGIN_PAGE) {
      Notice("XEL Access", "The security code was not filled in on this page.");
    } else if (id == &ui::XEL_LOADED_REG_PAGE_MSG && decoded.lParam == 905) {
      Notice("XEL Access", "A form could not be submitted.");
    }
  }

 private:
  // At most one answer per offer: an offer is its sender, endpoint and
  // cookie (cookies are only unique within their browser process). False
  // when the offer was answered before.
  bool FirstAnswer(platform::DWORD sender, std::int32_t endpoint, std::int32_t cookie) {
    const auto key = std::make_tuple(sender, endpoint, cookie);
    if (answered_.count(key)) {
      Log("offer " + std::to_string(cookie) + " was answered before");
      return false;
    }
    answered_.insert(key);
    order_.push_back(key);
    if (order_.size() > kMaxRememberedOffers) {
      answered_.erase(order_.front());
      order_.erase(order_.begin());
    }
    return true;
  }

  void Offer(platform::DWORD sender, std::int32_t endpoint, std::int32_t cookie) {
    if (!FirstAnswer(sender, endpoint, cookie)) return;
    switch (policy_) {
      case Policy::Register:
        return AnswerOffer(endpoint, cookie, 'r');
      case Policy::Never:
        return AnswerOffer(endpoint, cookie, '1');
      case Policy::Later:
        return AnswerOffer(endpoint, cookie, '0');
      case Policy::Ask:
        break;
    }
    if (notifier_ == nullptr) return AnswerOffer(endpoint, cookie, '0');
    notifier_->Ask(
        "XEL Access", "Sign in to this site with XEL Access security codes from now on?",
        {{"register", "Register"}, {"later", "Not now"}, {"never", "Never for this site"}},
        [endpoint, cookie](const std::string& action) {
          AnswerOffer(endpoint, cookie, action == "register" ? 'r' : action == "never" ? '1' : '0');
        });
  }

  // The tab was sent to the registration page and ended elsewhere (a site
  // that sends its registration page on to its sign-in page, say). Sending
  // it again would bounce the tab for ever: the offer is put off for this
  // browser process instead, and the person is told.
  void NavigationMissed(platform::DWORD sender, std::int32_t endpoint, std::int32_t cookie) {
    if (!FirstAnswer(sender, endpoint, cookie)) return;
    Notice("XEL Access",
           "The site's registration page did not open, so this site was not set up for "
           "XEL Access security codes.");
    AnswerOffer(endpoint, cookie, policy_ == Policy::Never ? '1' : '0');
  }

  // A code is made only for the process that serves the endpoint it names,
  // as the bus tells them apart: every code made moves the token's counter,
  // and a code nobody waits for is lost to the user. So another process
  // cannot have codes made for an endpoint nobody serves, or for a tab of
  // the browser that did not ask.
  bool RequestFromEndpointServer(const platform::WindowMessage& message, std::int32_t endpoint) {
    const std::string endpointName = platform::RpcEndpointBusName(ui::EndpointName(endpoint));
    const platform::DWORD server =
        endpointName.empty() ? 0 : receiver_->BusNameProcessId(endpointName);
    const platform::DWORD asker = receiver_->BusNameProcessId(message.senderBusName);
    if (server == 0) {
      Log("code request for endpoint " + std::to_string(endpoint) +
          " refused: nobody serves that endpoint");
      return false;
    }
    if (asker != server) {
      Log("code request for endpoint " + std::to_string(endpoint) +
          " refused: it came from process " + std::to_string(asker) +
          ", not from the process that serves the endpoint");
      return false;
    }
    return true;
  }

  void DeliverCode(const platform::WindowMessage& message, std::int32_t endpoint) {
    if (!RequestFromEndpointServer(message, endpoint)) return;
    std::vector<std::uint8_t> sealed;
    std::string error;
    if (!codes_.NextCode(&sealed, &error)) {
      // An empty code still releases the tab that waits for one.
      Log("no security code for endpoint " + std::to_string(endpoint) + ": " + error);
      sealed.clear();
    }
    ui::AddonInterfaceClient client(endpoint, kCallTimeoutMs);
    const platform::RPC_STATUS status = client.OnSecurityCode(sealed);
    platform::SecureZero(sealed.data(), sealed.size());
    if (status == platform::RPC_S_OK) {
      Log("delivered a security code to endpoint " + std::to_string(endpoint));
    } else {
      Log("delivering a security code failed: " + client.ErrorText(status));
    }
  }

  void Notice(const std::string& summary, const std::string& body) {
    if (notifier_) notifier_->Notice(summary, body);
  }

  Policy policy_;
  xeluimanager::Notifier* notifier_;  // null without a notification service
  platform::WindowMessageReceiver* receiver_;
  ui::SealedCodeSource codes_;
  std::set<std::tuple<platform::DWORD, std::int32_t, std::int32_t>> answered_;
  std::vector<std::tuple<platform::DWORD, std::int32_t, std::int32_t>> order_;
};

}  // namespace

int main(int argc, char** argv) {
  Policy policy = Policy::Ask;
  bool notifications = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (arg == "Add-on") continue;  // the add-on's start parameter
    if (arg == "--no-notifications") {
      notifications = false;
    } else if (arg == "--answer" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value == "ask") {
        policy = Policy::Ask;
      } else if (value == "register") {
        policy = Policy::Register;
      } else if (value == "later") {
        policy = Policy::Later;
      } else if (value == "never") {
        policy = Policy::Never;
      } else {
        std::cerr << "XELUIManager: --answer takes register, later, never or ask, not '" << value
                  << "'\n";
        return 2;
      }
    } else {
      std::cerr << "XELUIManager: unknown argument '" << arg << "' (see --help)\n";
      return 2;
    }
  }

  // SIGTERM and SIGINT end the receive loop; a broken pipe is no reason to die.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  xeluimanager::Notifier session;
  switch (session.ClaimName(kInstanceName)) {
    case xeluimanager::Notifier::Claim::Taken:
      return 0;  // every tab attach starts us again: one is running already
    case xeluimanager::Notifier::Claim::NoBus:
      std::cerr << "XELUIManager: no session bus; nothing to listen to\n";
      return 1;
    case xeluimanager::Notifier::Claim::Acquired:
      break;
  }
  const bool canNotify = notifications && session.ServiceAvailable();
  if (canNotify) session.Start();

  if (ui::RegisterMessageNames() != 0) {
    Log("some message names could not be registered; those messages are matched by name");
  }
  platform::WindowMessageReceiver receiver;
  if (receiver.Open() != 0) {
    std::cerr << "XELUIManager: cannot listen on the session bus\n";
    return 1;
  }
  g_receiver.store(&receiver);
  Manager manager(policy, canNotify ? &session : nullptr, &receiver);
  Log(std::string("listening (offers: ") +
      (policy == Policy::Ask        ? (canNotify ? "ask" : "ask, no notification service: later")
       : policy == Policy::Register ? "register"
       : policy == Policy::Later    ? "later"
                                    : "never") +
      ")");
  int status = 0;
  for (;;) {
    platform::WindowMessage message;
    const platform::DWORD rc = receiver.Receive(-1, &message);
    if (rc == platform::ERROR_OPERATION_ABORTED) break;
    if (rc != 0) {
      Log("the session bus connection was lost");
      status = 1;
      break;
    }
    manager.Handle(message);
  }
  g_receiver.store(nullptr);
  session.Stop();
  Log("stopped");
  return status;
}
