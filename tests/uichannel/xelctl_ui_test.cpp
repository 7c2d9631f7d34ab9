// xelctl ui as admins and developers use it: watch what the add-on
// broadcasts, send a message as the add-on would, call a tab's endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "hermetic.h"
#include "uichannel/broadcasts.h"
#include "uichannel_fixture.h"

namespace xel::test {
namespace {

namespace ui = xel::uichannel;

class XelctlUiTest : public UiChannelTest {};

TEST_F(XelctlUiTest, WatchPrintsEachBroadcastOfAnotherProcessAsJson) {
  ChildProcess watch({XELCTL_PROGRAM, "ui", "watch", "--count", "3"});
  ASSERT_TRUE(watch.WaitForErr("watching")) << watch.ErrSeen();
  const std::int32_t kind = 2;
  ui::BroadcastWelcome(&kind, 0x10007, -12);
  ui::BroadcastGetOtp(&kind, 0x10007);
  ui::BroadcastBrowserSize(&kind, 800, 600);

  std::vector<nlohmann::json> lines;
  while (auto line = watch.OutLine()) lines.push_back(nlohmann::json::parse(*line));
  EXPECT_EQ(watch.Wait(), 0);
  ASSERT_EQ(lines.size(), 3u);
  const auto pid = static_cast<unsigned>(::getpid());
  EXPECT_EQ(lines[0], nlohmann::json({{"name", "XEL_WELCOME_MSG"},
                                      {"identifier", ui::XEL_WELCOME_MSG},
                                      {"wParam", (7 << 16) | 101},
                                      {"lParam", -12},
                                      {"endpoint", 7},
                                      {"code", 101},
                                      {"cookie", -12},
                                      {"browserKind", 2},
                                      {"pid", pid}}));
  EXPECT_EQ(lines[1]["endpoint"], 0x10007);
  EXPECT_EQ(lines[1]["code"], 1000);
  EXPECT_EQ(lines[2], nlohmann::json({{"name", "XEL_IE_SETHEIGHTANDWIDTH_MSG"},
                                      {"identifier", ui::XEL_IE_SETHEIGHTANDWIDTH_MSG},
                                      {"wParam", 800},
                                      {"lParam", 600},
                                      {"pid", pid}}));
}

TEST_F(XelctlUiTest, SendAndCallReachTheChannel) {
  platform::WindowMessageReceiver receiver;
  ASSERT_EQ(receiver.Open(), 0u);
  auto sent = RunProgram(XELCTL_PROGRAM, "ui send xel_welcome_error_msg 0x70065 -4");
  ASSERT_EQ(sent.status, 0) << sent.err;
  platform::WindowMessage message;
  ASSERT_EQ(receiver.Receive(20000, &message), 0u);
  EXPECT_EQ(message.identifier, ui::XEL_WELCOME_ERROR_MSG);
  EXPECT_EQ(message.wParam, 0x70065);
  EXPECT_EQ(message.lParam, -4);

  ASSERT_TRUE(ui::StartRpcServer(500));
  EXPECT_EQ(RunProgram(XELCTL_PROGRAM, "ui call 500 navigate 8").status, 0);
  EXPECT_EQ(RunProgram(XELCTL_PROGRAM, "ui call 500 answer 1 9").status, 0);
  EXPECT_EQ(RunProgram(XELCTL_PROGRAM, "ui call 500 code --raw 00ff10").status, 0);
  EXPECT_EQ(RunProgram(XELCTL_PROGRAM, "ui call 500 code --raw 00 --length 999").status, 0);
  EXPECT_EQ(handler_->Calls(), (std::vector<RecordedCall>{Navigate(8), Answer('1', 9),
                                                          Code({0x00, 0xff, 0x10}), Code({})}));

  struct Bad {
    const char* arguments;
    int status;
    const char* message;
  } bad[] = {
      {"ui send XEL_NOT_A_MSG 1 2", 2, "not a message name"},
      {"ui send XEL_AUTH_MSG 1 0x100000000", 2, "not a 32-bit number"},
      {"ui send XEL_AUTH_MSG 1", 2, "NAME WPARAM LPARAM"},
      {"ui call 501 navigate 1", 1, "endpoint 501: nobody serves this endpoint"},
      {"ui call 500 answer 12 1", 2, "one character"},
      {"ui call 500 code", 2, "TEXT or --raw"},
      {"ui call 500 code --raw 0g", 2, "hex"},
      {"ui call 500 wave 1", 2, "unknown procedure"},
      {"ui call 500 code 123456", 1, "no XEL token"},
  };
  for (const Bad& b : bad) {
    const auto result = RunProgram(XELCTL_PROGRAM, b.arguments);
    EXPECT_EQ(result.status, b.status) << b.arguments;
    EXPECT_NE(result.err.find(b.message), std::string::npos) << b.arguments << ": " << result.err;
  }
  const std::string tooLong(512, 'a');
  EXPECT_EQ(RunProgram(XELCTL_PROGRAM, "ui call 500 code --raw " + tooLong).status, 2);
  EXPECT_EQ(handler_->Calls().size(), 4u);
}

}  // namespace
}  // namespace xel::test
