// Registered window messages: the atom table in the user's hive, broadcasts
// between processes, and the receiving side.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <thread>
#include <sstream>

#include "child_process.h"
#include "hermetic.h"
#include "platform/debug.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "uichannel/window_messages.h"
#include "uichannel_fixture.h"

namespace xel::test {
namespace {

using namespace xel::platform;

// "NAME ID" lines of `uichannel_peer ids` as a map.
std::map<std::string, unsigned> ParseIds(ChildProcess& peer) {
  // Reads lines until OutLine yields nothing. A name seen twice keeps its last identifier, and a
  // line with no number maps its name to 0, so the caller's size check counts distinct names and
  // not lines.
  std::map<std::string, unsigned> ids;
  while (auto line = peer.OutLine()) {
    std::istringstream in(*line);
    std::string name;
    unsigned id = 0;
    in >> name >> id;
    ids[name] = id;
  }
  return ids;
}

TEST(AtomTable, ProcessesRegisteringAtOnceAgreeOnEveryIdentifier) {
  // Two processes register the 23 names at the same time, in opposite
  // orders; then this process registers them too.
  ChildProcess forward({UICHANNEL_PEER, "ids"});
  // Both children are constructed before either one's output is read, so their registrations
  // overlap in time and not one after the other.
  ChildProcess backward({UICHANNEL_PEER, "ids", "reverse"});
  // Reading all of forward's output first is harmless: backward is already running and its lines
  // wait in its pipe.
  const auto a = ParseIds(forward);
  const auto b = ParseIds(backward);
  EXPECT_EQ(forward.Wait(), 0);
  EXPECT_EQ(backward.Wait(), 0);
  // A count equal to kMessageNameCount means each name appeared once in the output.
  ASSERT_EQ(a.size(), uichannel::kMessageNameCount);
  EXPECT_EQ(a, b);
  // This process registers only after both children have exited, so its identifiers must come from
  // the entries they left in the shared table.
  ASSERT_EQ(uichannel::RegisterMessageNames(), 0u);
  std::set<unsigned> distinct;
  for (const auto& row : uichannel::MessageNames()) {
    const std::string name = Narrow(row.name);
    // at() throws for a name that the child did not print, which fails the test instead of
    // inserting a zero.
    EXPECT_EQ(*row.identifier, a.at(name)) << name;
    EXPECT_GE(*row.identifier, kFirstRegisteredMessage);
    EXPECT_LE(*row.identifier, kLastRegisteredMessage);
    distinct.insert(*row.identifier);
  }
  // If the set ends up smaller than the name count, two names share an identifier.
  EXPECT_EQ(distinct.size(), uichannel::kMessageNameCount);
}

TEST(AtomTable, NamesCompareWithoutCaseAndBadNamesAreRefused) {
  const UINT first = RegisterWindowMessageW(u"XEL_WELCOME_MSG");
  EXPECT_EQ(first, kFirstRegisteredMessage);  // the first name of a fresh table
  // A lower-case spelling finds the same entry, so lookup ignores case.
  EXPECT_EQ(RegisterWindowMessageW(u"xel_welcome_msg"), first);
  EXPECT_EQ(RegisterWindowMessageW(u"XEL_GETOTP_MSG"), first + 1);
  // The stored name keeps the spelling of the first registration, not of any later lookup.
  EXPECT_EQ(RegisteredMessageName(first), u"XEL_WELCOME_MSG");  // the first spelling

  // 255 characters is the longest name accepted; the 256-character one below is refused.
  const std::u16string longest(255, u'n');
  EXPECT_NE(RegisterWindowMessageW(longest.c_str()), 0u);
  const std::u16string tooLong(256, u'n');
  // 0xD800 is a high surrogate followed by 'b' and not by a low surrogate, so the string is not
  // valid UTF-16.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  for (const char16_t* bad : {static_cast<const char16_t*>(nullptr), u"", tooLong.c_str(),
                              static_cast<const char16_t*>(unpaired)}) {
    // Clearing the error first proves that this call set ERROR_INVALID_PARAMETER, and that the
    // value was not left over from an earlier one.
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageW(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(AtomTable, AFullTableRefusesNewNamesAndReusesAFreedIdentifier) {
  DWORD id = 0;
  ASSERT_EQ(RegAddAtom(u"first", &id), ERROR_SUCCESS);
  // Fill the rest of the range behind the registry's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(UserHivePath().c_str(), &db), SQLITE_OK);
  // The rows are written straight into the hive's atoms table. lname holds the lower-case key and
  // name the spelling, so a lookup of "X50000" matches the row whose lname is "x50000".
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE n(i) AS (SELECT 49153 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 65535) INSERT INTO atoms(id, lname, name)"
                         " SELECT i, 'x' || i, 'x' || i FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Once every identifier up to 65535 is taken, a new name fails, and id is reset to 0 rather than
  // keeping the previous value.
  EXPECT_EQ(RegAddAtom(u"one too many", &id), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(id, 0u);
  // Names already in the table still resolve when it is full; only a new entry fails.
  EXPECT_EQ(RegAddAtom(u"X50000", &id), ERROR_SUCCESS);  // known names still resolve
  EXPECT_EQ(id, 50000u);
  // Deleting one row frees exactly one identifier, 60000, so the next new name must be given that
  // one.
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM atoms WHERE id = 60000", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RegAddAtom(u"one too many", &id), ERROR_SUCCESS);
  EXPECT_EQ(id, 60000u);
}

TEST(Broadcast, AnotherProcessReceivesWhatThisOneNeverGetsBack) {
  ASSERT_EQ(uichannel::RegisterMessageNames(), 0u);
  WindowMessageReceiver own;
  ASSERT_EQ(own.Open(), ERROR_SUCCESS);
  // The peer is told to print one received message and then exit.
  ChildProcess peer({UICHANNEL_PEER, "listen", "1"});
  // Waiting for "ready" ensures the peer's receiver is open before the broadcast; otherwise the
  // message could go out while nobody in the peer listens.
  ASSERT_EQ(peer.OutLine(), "ready");

  // A result above 0 means the broadcast was sent.
  ASSERT_GT(BroadcastSystemMessageW(0x32, nullptr, uichannel::XEL_AUTH_MSG, 801, 802), 0);
  const auto line = peer.OutLine();
  ASSERT_TRUE(line);
  // The peer prints "ID NAME WPARAM LPARAM PID". The last field must be this process's id, so the
  // bus carries the sender's process.
  EXPECT_EQ(*line, std::to_string(uichannel::XEL_AUTH_MSG) + " XEL_AUTH_MSG 801 802 " +
                       std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(peer.Wait(), 0);

  // A message from another process arrives here, and it is the first one:
  // our own broadcast, sent before it, was dropped.
  ChildProcess sender({XELCTL_PROGRAM, "ui", "send", "XEL_CLOSE_AUTH_MSG", "701", "702"});
  EXPECT_EQ(sender.Wait(), 0);
  WindowMessage received;
  // The receiver was opened before the first broadcast. If that broadcast had reached this
  // process, it would be received here instead of the sender's message.
  ASSERT_EQ(own.Receive(20000, &received), ERROR_SUCCESS);
  EXPECT_EQ(received.identifier, uichannel::XEL_CLOSE_AUTH_MSG);
  EXPECT_EQ(received.name, u"XEL_CLOSE_AUTH_MSG");
  EXPECT_EQ(received.wParam, 701);
  EXPECT_EQ(received.lParam, 702);
}

TEST(Broadcast, WithoutIgnoreCurrentTaskThisProcessGetsItDirectly) {
  ASSERT_EQ(uichannel::RegisterMessageNames(), 0u);
  WindowMessageReceiver own;
  ASSERT_EQ(own.Open(), ERROR_SUCCESS);
  // -7 is cast to an unsigned WPARAM. The check below expects -7 back, so the value survives the
  // round trip as a signed number. 0x7FFFFFFF is the largest positive 32-bit lParam.
  ASSERT_GT(BroadcastSystemMessageW(BSF_POSTMESSAGE, nullptr, uichannel::XEL_CLOSE_MSG,
                                    static_cast<WPARAM>(-7), 0x7FFFFFFF),
            0);
  WindowMessage received;
  ASSERT_EQ(own.Receive(20000, &received), ERROR_SUCCESS);
  EXPECT_EQ(received.identifier, uichannel::XEL_CLOSE_MSG);
  EXPECT_EQ(received.wParam, -7);
  EXPECT_EQ(received.lParam, 0x7FFFFFFF);
  // A message delivered to this process directly still reports this process as its sender.
  EXPECT_EQ(received.senderProcessId, GetCurrentProcessId());
  // Exactly once: the bus copy of it is dropped, so what another process
  // sends next is the next message here.
  ChildProcess sender({XELCTL_PROGRAM, "ui", "send", "XEL_MINIMIZE_MSG", "1", "2"});
  EXPECT_EQ(sender.Wait(), 0);
  ASSERT_EQ(own.Receive(20000, &received), ERROR_SUCCESS);
  EXPECT_EQ(received.identifier, uichannel::XEL_MINIMIZE_MSG);
}

TEST(Broadcast, InterruptEndsAWaitWithoutLimit) {
  WindowMessageReceiver receiver;
  ASSERT_EQ(receiver.Open(), ERROR_SUCCESS);
  // The stopper may run before Receive starts waiting. The test expects the aborted result either
  // way, so an early Interrupt must still end the next wait.
  std::thread stopper([&] { receiver.Interrupt(); });
  WindowMessage message;
  // -1 asks for a wait without limit; only Interrupt can end it here.
  EXPECT_EQ(receiver.Receive(-1, &message), ERROR_OPERATION_ABORTED);
  stopper.join();
}

// The hook is a lambda with no captures, so it reaches the test's vector through this pointer,
// which is set only while the hook is installed.
std::vector<std::string>* g_debugLines = nullptr;

TEST(Broadcast, WithoutASessionBusItIsDroppedAndNotedOnce) {
  ASSERT_EQ(uichannel::RegisterMessageNames(), 0u);
  // getenv returns null when the variable is unset, so that case is saved as an empty string.
  const std::string address = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", (TestRoot() / "no-bus").c_str(), 1);
  std::vector<std::string> lines;
  g_debugLines = &lines;
  DebugOutputHook previous =
      SetDebugOutputHook([](std::string_view text) { g_debugLines->emplace_back(text); });

  // Two failing broadcasts are sent so that the single debug line checked below shows the missing
  // bus is reported only once.
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_EQ(BroadcastSystemMessageW(0x32, nullptr, uichannel::XEL_ERROR_MSG, 222, 222), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_CONNECTED);
  }
  WindowMessageReceiver receiver;
  EXPECT_EQ(receiver.Open(), ERROR_NOT_CONNECTED);

  // The hook is restored before any ASSERT can return early; otherwise it would keep writing
  // through a pointer to this test's local vector.
  SetDebugOutputHook(previous);
  g_debugLines = nullptr;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // Opening the receiver fails with the same error but adds no second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no session bus"), std::string::npos) << lines[0];
  // Message 0 (a failed registration) reaches nobody.
  EXPECT_EQ(BroadcastSystemMessageW(0x32, nullptr, 0, 1, 2), -1);
}

TEST(Broadcast, ReceivedFieldsAreChecked) {
  struct Case {
    std::uint32_t id;
    std::string name;
    std::uint32_t pid;
    bool usable;
  } cases[] = {
      {0xC000, "XEL_WELCOME_MSG", 42, true},
      {0xC000, "", 42, true},  // a sender that registered no name for it
      {0, "XEL_WELCOME_MSG", 42, false},
      {0xC000, "XEL_WELCOME_MSG", 0, false},
      {0xC000, "\xff\xfe", 42, false},
      {0xC000, std::string(256, 'n'), 42, false},
      {0xC000, std::string("a\0b", 3), 42, false},
  };
  for (const Case& c : cases) {
    WindowMessage m;
    // Arguments are identifier, name, wParam, lParam and sender pid. An identifier of 0, a pid of
    // 0, a name that is not valid UTF-8, a name of 256 bytes, or a name with an embedded NUL each
    // make the message unusable.
    EXPECT_EQ(DecodeWindowMessage(c.id, c.name, -1, 2, c.pid, &m), c.usable) << c.name;
    // After a refusal the contents of m are not checked.
    if (c.usable) {
      EXPECT_EQ(m.identifier, c.id);
      EXPECT_EQ(m.wParam, -1);
      EXPECT_EQ(m.senderProcessId, c.pid);
    }
  }
}

}  // namespace
}  // namespace xel::test
