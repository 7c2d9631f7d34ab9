// xelctl ui: the channel between the add-on and the user-interface process,
// for admins and developers: broadcast a message as the add-on would, watch
// every broadcast of the session, and call a tab's RPC endpoint.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "platform/crypt.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "uichannel/addon_client.h"
#include "uichannel/broadcasts.h"
#include "uichannel/message_decoding.h"
#include "uichannel/sealed_code.h"
#include "uichannel/window_messages.h"

namespace xelctl {
namespace {

namespace ui = xel::uichannel;
namespace platform = xel::platform;

// Implements the xelctl ui command, which RunUi splits into the send, watch and call sub-commands;
// each parses its own arguments and reports problems through Usage or Fail. Send looks up a
// channel name in the message table, registers it with the session and broadcasts one message.
// Watch opens a receiver and stores it in g_watching so the SIGINT and SIGTERM handler can
// interrupt it, then prints each decoded message as one JSON line until the count is reached or
// the wait is aborted. Call opens a client for one RPC endpoint and invokes one procedure, sealing
// code text through the SDK or sending raw hex bytes.
const char kUiHelp[] =
    "usage: xelctl ui send NAME WPARAM LPARAM\n"
    "       xelctl ui watch [--count N]\n"
    "       xelctl ui call N navigate COOKIE\n"
    "       xelctl ui call N answer CHAR COOKIE\n"
    "       xelctl ui call N code (TEXT | --raw HEX) [--length L]\n"
    "       (every call takes --timeout MS, default 10000)\n"
    "\n"
    "The channel between the add-on and the user-interface process, on the\n"
    "user's session bus.\n"
    "\n"
    "  send   broadcasts one registered window message to every other process\n"
    "         of the session, as the add-on does. NAME is one of the 23 names\n"
    "         (XEL_WELCOME_MSG, XEL_GETOTP_MSG, ...; case does not matter);\n"
    "         WPARAM and LPARAM are 32-bit numbers, decimal or 0x hex. The\n"
    "         offer messages carry the endpoint in the high 16 bits of WPARAM:\n"
    "         endpoint 7 with code 101 is 0x70065.\n"
    "  watch  prints every broadcast as it arrives, one JSON object a line:\n"
    "         name, identifier, wParam, lParam and the sender's process ID,\n"
    "         with endpoint, code and cookie split out where the message\n"
    "         carries them. Stops after N messages with --count, or at Ctrl-C.\n"
    "  call   calls procedure 0 (navigate), 1 (answer) or 2 (code) of the\n"
    "         add-on's RPC endpoint N. code encrypts TEXT with the SDK under the\n"
    "         user's XEL token, as the user-interface process does; --raw sends\n"
    "         the bytes given in hex instead (at most 255), and --length sends\n"
    "         another length than the bytes' count.\n"
    "\n"
    "examples:\n"
    "  xelctl ui watch\n"
    "  xelctl ui send XEL_WELCOME_MSG 0x70065 12\n"
    "  xelctl ui call 7 answer 1 12\n";

// A 32-bit number, signed decimal or hex up to 0xFFFFFFFF (taken as its
// 32-bit pattern).
std::optional<std::int32_t> ParseInt32(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Hex is chosen only for a 0x or 0X prefix with at least one digit after it; strtoll in base 16
  // accepts that prefix itself, so the whole text is handed over.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  // Rejects overflow of long long, text without digits and trailing characters, so '12x' fails;
  // strtoll still skips leading whitespace and takes a sign, so ' 12' is accepted.
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  if (hex) {
    // Hex is read as an unsigned pattern: 0xFFFFFFFF becomes -1 and 0x80000000 becomes INT32_MIN,
    // while anything wider than 32 bits fails.
    if (value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  // Decimal must fit the signed range, so 2147483648 fails even though 0x80000000 is accepted.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The table row of a name, without case; null when it is not one of them.
const ui::MessageName* FindName(const std::string& name) {
  // Only the user's text is upper-cased before comparing, so a table name is matched only where
  // its narrowed characters are upper case.
  for (const ui::MessageName& row : ui::MessageNames()) {
    const std::string known = platform::Narrow(row.name);
    // A length mismatch skips the character loop.
    if (known.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(name[i])) == known[i];
    }
    if (same) return &row;
  }
  return nullptr;
}

int Send(const Args& args) {
  if (args.size() != 3) return Usage("ui", "send takes NAME WPARAM LPARAM");
  const ui::MessageName* row = FindName(args[0]);
  if (row == nullptr) {
    return Usage("ui", "'" + args[0] + "' is not a message name of the channel");
  }
  const auto wParam = ParseInt32(args[1]);
  const auto lParam = ParseInt32(args[2]);
  if (!wParam) return Usage("ui", "WPARAM '" + args[1] + "' is not a 32-bit number");
  if (!lParam) return Usage("ui", "LPARAM '" + args[2] + "' is not a 32-bit number");
  // The name is registered to get this session's identifier for it; zero means failure, with the
  // reason taken from GetLastError.
  const platform::UINT message = platform::RegisterWindowMessageW(row->name);
  if (message == 0) {
    return Fail("the message name could not be registered (error " +
                std::to_string(platform::GetLastError()) + ")");
  }
  // wParam goes through intptr_t, so a negative 32-bit value is sign-extended before it becomes a
  // WPARAM.
  const long sent = platform::BroadcastSystemMessageW(
      ui::kBroadcastFlags, nullptr, message,
      static_cast<platform::WPARAM>(static_cast<std::intptr_t>(*wParam)),
      static_cast<platform::LPARAM>(*lParam));
  // Only a negative result counts as failure; zero or a positive count is success.
  if (sent < 0) return Fail("no session bus: the message was not broadcast");
  return 0;
}

// Shared with the signal handler, and atomic so the handler reads a whole pointer; non-null only
// while Watch's loop runs.
std::atomic<platform::WindowMessageReceiver*> g_watching{nullptr};

// Runs in signal context and only loads the pointer and calls Interrupt; the watch loop treats
// ERROR_OPERATION_ABORTED as its normal stop.
void StopWatching(int) {
  if (platform::WindowMessageReceiver* receiver = g_watching.load()) receiver->Interrupt();
}

int Watch(const Args& args) {
  std::optional<long> count;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A trailing --count with no value falls to the else branch, so 'watch --count' is reported as
    // an unknown argument.
    if (args[i] == "--count" && i + 1 < args.size()) {
      const auto n = ParseInt32(args[++i]);
      if (!n || *n <= 0) return Usage("ui", "--count needs a positive number");
      count = *n;
    } else {
      return Usage("ui", "unknown argument '" + args[i] + "' for watch");
    }
  }
  // A nonzero result only warns; watching goes on and decoding uses the name the sender gives.
  if (ui::RegisterMessageNames() != 0) {
    std::cerr << "xelctl: warning: some message names could not be registered; they are "
                 "shown by the name their sender gives\n";
  }
  platform::WindowMessageReceiver receiver;
  if (receiver.Open() != 0) return Fail("no session bus: nothing to watch");
  // The receiver is stored before the handlers are installed, so any signal caught by them finds
  // it.
  g_watching.store(&receiver);
  struct sigaction action {};
  action.sa_handler = StopWatching;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::cerr << "xelctl: watching window messages on the session bus\n";
  int status = 0;
  // Without --count the loop ends only on an abort or a lost connection; seen counts the printed
  // lines.
  for (long seen = 0; !count || seen < *count;) {
    platform::WindowMessage message;
    const platform::DWORD rc = receiver.Receive(-1, &message);
    if (rc == platform::ERROR_OPERATION_ABORTED) break;
    if (rc != 0) {
      status = Fail("the session bus connection was lost");
      break;
    }
    const ui::DecodedMessage decoded = ui::DecodeMessage(message);
    nlohmann::ordered_json line;
    line["name"] = decoded.name;
    line["identifier"] = message.identifier;
    line["wParam"] = message.wParam;
    line["lParam"] = message.lParam;
    if (decoded.hasEndpoint) line["endpoint"] = decoded.endpoint;
    if (decoded.hasCode) line["code"] = decoded.code;
    if (decoded.hasCookie) line["cookie"] = decoded.cookie;
    if (decoded.browserKind != 0) line["browserKind"] = decoded.browserKind;
    line["pid"] = message.senderProcessId;
    // The replace handler substitutes invalid UTF-8 in a sender-given name instead of throwing,
    // and endl flushes each line so a reader on a pipe sees messages as they arrive.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    ++seen;
  }
  // The pointer is cleared before the default handlers return, so a late signal finds null and
  // does nothing before the receiver is destroyed.
  g_watching.store(nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  return status;
}

// Where the SDK's resource library is: $XEL_RESOURCE_DIR, the installed
// folder, or the build folder.
std::u16string ResourceDirectory() {
  // A set but empty variable is ignored.
  if (const char* dir = std::getenv("XEL_RESOURCE_DIR"); dir && *dir) {
    return platform::Widen(dir);
  }
  std::error_code ec;
  // The installed folder is used only if the library exists there; the error_code overload makes a
  // filesystem error count as absent instead of throwing, and the build folder is then returned
  // unchecked.
  if (std::filesystem::exists(XEL_INSTALLED_RESOURCE_DIR "/libnqsofttokenresource0409.so", ec)) {
    return platform::Widen(XEL_INSTALLED_RESOURCE_DIR);
  }
  return platform::Widen(XEL_BUILD_RESOURCE_DIR);
}

// Two hex digits per byte, either case, with no prefix or separators: "0aFF" gives 0x0A, 0xFF; odd
// length or any other character fails, and empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

int Call(const Args& all) {
  // --timeout MS may stand anywhere after N.
  Args args;
  unsigned timeoutMs = 10000;
  std::optional<std::int32_t> length;
  std::optional<std::string> raw;
  // Each of the three options takes the next argument, and a repeated option keeps its last value;
  // an option given last without a value reaches the starts_with branch and is reported unknown.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if ((all[i] == "--timeout" || all[i] == "--length" || all[i] == "--raw") &&
        i + 1 < all.size()) {
      const std::string& value = all[++i];
      // i has already moved to the value, so all[i - 1] is the option name.
      if (all[i - 1] == "--raw") {
        raw = value;
        continue;
      }
      const auto n = ParseInt32(value);
      if (all[i - 1] == "--timeout") {
        if (!n || *n <= 0) return Usage("ui", "--timeout needs a positive number of ms");
        timeoutMs = static_cast<unsigned>(*n);
      } else {
        // Any 32-bit length is accepted, zero or negative included, and is passed on without
        // comparing it to the byte count.
        if (!n) return Usage("ui", "--length needs a 32-bit number");
        length = *n;
      }
    } else if (all[i].starts_with("--")) {
      return Usage("ui", "unknown option '" + all[i] + "'");
    } else {
      args.push_back(all[i]);
    }
  }
  if (args.size() < 2) return Usage("ui", "call needs an endpoint number and a procedure");
  const auto endpoint = ParseInt32(args[0]);
  if (!endpoint) return Usage("ui", "endpoint '" + args[0] + "' is not a 32-bit number");
  const std::string& procedure = args[1];
  // The client is built before the procedure is checked; it is used only when one of the three
  // names matches.
  ui::AddonInterfaceClient client(*endpoint, timeoutMs);
  platform::RPC_STATUS status = platform::RPC_S_OK;
  if (procedure == "navigate") {
    if (args.size() != 3) return Usage("ui", "navigate takes a COOKIE");
    const auto cookie = ParseInt32(args[2]);
    if (!cookie) return Usage("ui", "COOKIE '" + args[2] + "' is not a 32-bit number");
    status = client.NavigateToRegistration(*cookie);
  } else if (procedure == "answer") {
    if (args.size() != 4) return Usage("ui", "answer takes a CHAR and a COOKIE");
    // The size check counts bytes, so a character taking more than one UTF-8 byte is rejected.
    if (args[2].size() != 1) return Usage("ui", "the answer is one character ('1': never)");
    const auto cookie = ParseInt32(args[3]);
    if (!cookie) return Usage("ui", "COOKIE '" + args[3] + "' is not a 32-bit number");
    status = client.OnOfferAnswer(args[2][0], *cookie);
  } else if (procedure == "code") {
    std::vector<std::uint8_t> bytes;
    if (raw) {
      // args holds only positional arguments, so with --raw a TEXT argument makes the count three
      // and is refused.
      if (args.size() != 2) return Usage("ui", "code takes TEXT or --raw HEX, not both");
      auto parsed = ParseHex(*raw);
      if (!parsed) return Usage("ui", "--raw needs hex digits in pairs");
      bytes = std::move(*parsed);
    } else {
      if (args.size() != 3) return Usage("ui", "code takes TEXT or --raw HEX");
      std::u16string text;
      if (!platform::Utf8ToUtf16(args[2], &text) || text.empty()) {
        return Usage("ui", "the code text must be non-empty UTF-8");
      }
      ui::SealedCodeSource source(ResourceDirectory());
      std::string error;
      const bool sealed = source.Seal(text, &bytes, &error);
      // The UTF-16 copy of the code is wiped right after sealing, whether or not sealing
      // succeeded.
      platform::SecureZero(text.data(), text.size() * sizeof(char16_t));
      if (!sealed) return Fail(error);
    }
    if (bytes.size() > ui::kSecurityCodeDataSize) {
      return Usage("ui", "the code takes " + std::to_string(bytes.size()) +
                             " bytes; the array holds 255");
    }
    // The array is zero-filled and the bytes copied to its front; with 3 bytes and no --length,
    // length is 3 and the rest of the array stays zero.
    std::array<std::uint8_t, ui::kSecurityCodeDataSize> data{};
    std::copy(bytes.begin(), bytes.end(), data.begin());
    status = client.OnSecurityCode(data, length.value_or(static_cast<std::int32_t>(bytes.size())));
    // Both buffers are wiped after the call whatever its status, on the raw path as well as the
    // sealed one.
    platform::SecureZero(data.data(), data.size());
    platform::SecureZero(bytes.data(), bytes.size());
  } else {
    return Usage("ui", "unknown procedure '" + procedure + "' (navigate, answer or code)");
  }
  // Any status other than RPC_S_OK is turned into text by the client and reported through Fail.
  if (status != platform::RPC_S_OK) return Fail(client.ErrorText(status));
  return 0;
}

int RunUi(const Args& args) {
  if (args.empty()) return Usage("ui", "missing sub-command (send, watch or call)");
  // The sub-command is dropped, so each handler sees only its own arguments.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "send") return Send(rest);
  if (args[0] == "watch") return Watch(rest);
  if (args[0] == "call") return Call(rest);
  return Usage("ui", "unknown sub-command '" + args[0] + "'");
}

// Ties the command name, its summary line, the help text and RunUi together as the ui command.
const XelctlCommand kUi{"ui", "Broadcast, watch and call on the UI-process channel", kUiHelp,
                        RunUi};

}  // namespace
}  // namespace xelctl
