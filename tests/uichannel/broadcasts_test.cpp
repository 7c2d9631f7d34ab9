// Every broadcast operation of the add-on, as another process receives it,
// and the decoding a listener applies.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "child_process.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/text.h"
#include "uichannel/broadcasts.h"
#include "uichannel/message_decoding.h"
#include "uichannel/window_messages.h"
#include "uichannel_fixture.h"

namespace xel::test {
namespace {

namespace ui = xel::uichannel;

struct Expected {
  const char* name;
  std::int32_t wParam;
  std::int32_t lParam;
};

TEST(Broadcasts, EveryOperationSendsItsCodesForBothKinds) {
  ASSERT_EQ(ui::RegisterMessageNames(), 0u);
  const std::int32_t two = 2;
  const std::int32_t one = 1;
  const std::int32_t bigEndpoint = 0x12345;  // above 65535: only its low 16 bits fit wParam
  struct Row {
    std::function<void()> send;
    Expected expected;
  };
  const Row rows[] = {
      {[&] { ui::BroadcastWelcome(&two, 7, 1234); }, {"XEL_WELCOME_MSG", (7 << 16) | 101, 1234}},
      {[&] { ui::BroadcastWelcome(&one, 7, 1234); }, {"XEL_WELCOME_MSG", (7 << 16) | 102, 1234}},
      {[&] { ui::BroadcastWelcome(&two, bigEndpoint, -5); },
       {"XEL_WELCOME_MSG", (0x2345 << 16) | 101, -5}},
      {[&] { ui::BroadcastWelcomeError(&two, bigEndpoint, 9); },
       {"XEL_WELCOME_ERROR_MSG", (0x2345 << 16) | 2001, 9}},
      {[&] { ui::BroadcastWelcomeError(&one, 0xFFFF, 9); },
       {"XEL_WELCOME_ERROR_MSG", static_cast<std::int32_t>(0xFFFF07D2u), 9}},
      {[&] { ui::BroadcastGetOtp(&two, bigEndpoint); }, {"XEL_GETOTP_MSG", 1000, bigEndpoint}},
      {[&] { ui::BroadcastGetOtp(&one, -3); }, {"XEL_GETOTP_MSG", 1000, -3}},
      {[&] { ui::BroadcastRegistrationFillBegins(&two); }, {"XEL_AUTH_MSG", 801, 802}},
      {[&] { ui::BroadcastRegistrationFillBegins(&one); }, {"XEL_AUTH_MSG", 802, 802}},
      {[&] { ui::BroadcastCodePageSubmit(&two); }, {"XEL_AUTH_MSG", 601, 602}},
      {[&] { ui::BroadcastCodePageSubmit(&one); }, {"XEL_AUTH_MSG", 602, 602}},
      {[&] { ui::BroadcastCloseAuth(&two); }, {"XEL_CLOSE_AUTH_MSG", 701, 702}},
      {[&] { ui::BroadcastCloseAuth(&one); }, {"XEL_CLOSE_AUTH_MSG", 702, 702}},
      {[&] { ui::BroadcastRegistrationFillFailed(&two); }, {"XEL_ERROR_MSG", 222, 222}},
      {[&] { ui::BroadcastRegistrationFillFailed(&one); }, {"XEL_ERROR_MSG", 220, 222}},
      {[&] { ui::BroadcastRegistrationPageNotFilled(&one); }, {"XEL_LOADED_REG_PAGE_MSG", 401, 402}},
      {[&] { ui::BroadcastRegistrationPageStillThere(&two); },
       {"XEL_LOADED_REG_PAGE_MSG", 401, 404}},
      {[&] { ui::BroadcastSubmitFailed(&one); }, {"XEL_LOADED_REG_PAGE_MSG", 901, 905}},
      {[&] { ui::BroadcastCodePageNotFilled(&two); }, {"XEL_LOADED_LOGIN_PAGE", 901, 902}},
      {[&] { ui::BroadcastRegistrationSucceeded(&two); }, {"XEL_REG_STAT_MSG", 501, 502}},
      {[&] { ui::BroadcastRegistrationSucceeded(&one); }, {"XEL_REG_STAT_MSG", 502, 502}},
      {[&] { ui::BroadcastBrowserSize(&two, 1024, 768); },
       {"XEL_IE_SETHEIGHTANDWIDTH_MSG", 1024, 768}},
      // Left and top below 0 count as 0 for the position, not for a resize.
      {[&] { ui::BroadcastBrowserPosition(&two, -8, -30, 1024, 768); },
       {"XEL_IEPOS_MSG", 1024, 768}},
      {[&] { ui::BroadcastBrowserPosition(&two, 100, 50, 1024, 768); },
       {"XEL_IEPOS_MSG", 1124, 818}},
      {[&] { ui::BroadcastBrowserResize(&two, -8, -30, 1024, 768); },
       {"XEL_IE_RESIZE_MSG", 1016, 738}},
      // Sums past 32 bits wrap as they do on the wire.
      {[&] { ui::BroadcastBrowserResize(&two, 0x7FFFFFFF, 0, 1, 0); },
       {"XEL_IE_RESIZE_MSG", static_cast<std::int32_t>(0x80000000u), 0}},
      {[&] { ui::BroadcastRegistrationFillBegins(nullptr); }, {"XEL_AUTH_MSG", 801, 802}},
  };
  const std::size_t count = std::size(rows);
  ChildProcess peer({UICHANNEL_PEER, "listen", std::to_string(count)});
  ASSERT_EQ(peer.OutLine(), "ready");
  for (const Row& row : rows) row.send();
  for (std::size_t i = 0; i < count; ++i) {
    const auto line = peer.OutLine();
    ASSERT_TRUE(line) << "message " << i;
    std::istringstream in(*line);
    unsigned id = 0;
    std::string name;
    std::int32_t w = 0, l = 0;
    unsigned pid = 0;
    in >> id >> name >> w >> l >> pid;
    const Expected& e = rows[i].expected;
    EXPECT_EQ(name, e.name) << "message " << i;
    EXPECT_EQ(id, platform::RegisterWindowMessageW(platform::Widen(e.name).c_str()));
    EXPECT_EQ(w, e.wParam) << "message " << i << " " << e.name;
    EXPECT_EQ(l, e.lParam) << "message " << i << " " << e.name;
    EXPECT_EQ(pid, platform::GetCurrentProcessId());
  }
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(Broadcasts, ListenersSplitEndpointCodeAndCookie) {
  ASSERT_EQ(ui::RegisterMessageNames(), 0u);
  auto decode = [](platform::UINT id, const char16_t* name, std::int32_t w, std::int32_t l) {
    platform::WindowMessage m;
    m.identifier = id;
    m.name = name;
    m.wParam = w;
    m.lParam = l;
    m.senderProcessId = 1;
    return ui::DecodeMessage(m);
  };
  // An endpoint of 0x8000 and more makes wParam negative; it still splits.
  auto welcome = decode(ui::XEL_WELCOME_MSG, u"", ui::PackEndpointAndCode(0x8001, 101), 77);
  EXPECT_EQ(welcome.name, "XEL_WELCOME_MSG");
  EXPECT_TRUE(welcome.hasEndpoint && welcome.hasCode && welcome.hasCookie);
  EXPECT_EQ(welcome.endpoint, 0x8001);
  EXPECT_EQ(welcome.code, 101);
  EXPECT_EQ(welcome.cookie, 77);
  EXPECT_EQ(welcome.browserKind, 2);

  auto otp = decode(ui::XEL_GETOTP_MSG, u"XEL_GETOTP_MSG", 1000, 0x12345);
  EXPECT_TRUE(otp.hasEndpoint && otp.hasCode && !otp.hasCookie);
  EXPECT_EQ(otp.endpoint, 0x12345);

  auto size = decode(ui::XEL_IE_SETHEIGHTANDWIDTH_MSG, u"", 1024, 768);
  EXPECT_FALSE(size.hasEndpoint || size.hasCode || size.hasCookie);
  EXPECT_EQ(ui::DescribeMessage(size), "XEL_IE_SETHEIGHTANDWIDTH_MSG wParam 1024 lParam 768");

  // An identifier this process does not know is matched by its name.
  auto byName = decode(0xFFFF, u"xel_reg_stat_msg", 502, 502);
  EXPECT_EQ(byName.name, "XEL_REG_STAT_MSG");
  EXPECT_EQ(byName.browserKind, 1);
  auto unknown = decode(0xFFFE, u"SOMETHING_ELSE", 1, 2);
  EXPECT_EQ(unknown.index, -1);
  EXPECT_EQ(unknown.name, "SOMETHING_ELSE");
}

}  // namespace
}  // namespace xel::test
