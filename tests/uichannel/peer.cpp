// A second process for the UI-channel tests:
//   uichannel_peer ids [reverse]   registers the 23 names, prints "NAME ID"
//   uichannel_peer listen N        prints "ready", then N messages received
//                                  as "ID NAME WPARAM LPARAM PID"
//   uichannel_peer serve FIRST     opens the first free endpoint from FIRST,
//                                  prints "endpoint N", then one line per
//                                  call until standard input closes
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/text.h"
#include "uichannel/addon_interface.h"
#include "uichannel/window_messages.h"

namespace {

namespace ui = xel::uichannel;
namespace platform = xel::platform;

// Each call prints one line and flushes it, so a parent reading the pipe sees the line as soon as
// the call is handled.
class PrintingHandler : public ui::AddonInterfaceHandler {
 public:
  void NavigateToRegistration(std::int32_t cookie) override {
    Print("navigate " + std::to_string(cookie));
  }
  void OnOfferAnswer(char answer, std::int32_t cookie) override {
    Print(std::string("answer ") + answer + " " + std::to_string(cookie));
  }
  void OnSecurityCode(std::span<const std::uint8_t> code) override {
    // Only the length of the code is printed, never its bytes.
    Print("code " + std::to_string(code.size()));
  }

 private:
  static void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

int Ids(bool reverse) {
  const auto& names = ui::MessageNames();
  std::vector<std::size_t> order;
  // With reverse, index i maps to size-1-i. For 23 names the order runs 22, 21, …, 0.
  for (std::size_t i = 0; i < names.size(); ++i) order.push_back(reverse ? names.size() - 1 - i : i);
  // Each identifier is written into its row in the chosen order, but the lines are printed in
  // table order.
  for (std::size_t i : order) *names[i].identifier = platform::RegisterWindowMessageW(names[i].name);
  for (const auto& row : names) {
    std::printf("%s %u\n", platform::Narrow(row.name).c_str(), *row.identifier);
  }
  return 0;
}

int Listen(long count) {
  ui::RegisterMessageNames();
  platform::WindowMessageReceiver receiver;
  // When Open fails, the process exits 1 without printing "ready", and the parent's wait for that
  // line fails.
  if (receiver.Open() != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (long i = 0; i < count; ++i) {
    platform::WindowMessage m;
    // A Receive that fails or times out ends the process with status 1, even if some messages were
    // already printed.
    if (receiver.Receive(60000, &m) != 0) return 1;
    std::printf("%u %s %d %d %u\n", m.identifier, platform::Narrow(m.name).c_str(), m.wParam,
                m.lParam, m.senderProcessId);
    std::fflush(stdout);
  }
  return 0;
}

int Serve(std::int32_t first) {
  ui::SetAddonInterfaceHandler(std::make_shared<PrintingHandler>());
  std::int32_t number = first;
  while (!ui::StartRpcServer(number)) ++number;
  std::printf("endpoint %d\n", number);
  std::fflush(stdout);
  char c;
  // The loop blocks until standard input reaches end of file. Meanwhile the RPC server keeps
  // answering calls, which is how the tests reach PrintingHandler.
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "ids") return Ids(argc > 2 && std::string(argv[2]) == "reverse");
  // atol and atoi return 0 for text that is not a number, so "listen x" receives no messages and
  // exits 0.
  if (command == "listen" && argc > 2) return Listen(std::atol(argv[2]));
  if (command == "serve" && argc > 2) return Serve(std::atoi(argv[2]));
  // Status 2 marks a command line that matches no mode.
  std::cerr << "usage: uichannel_peer ids [reverse] | listen N | serve FIRST\n";
  return 2;
}
