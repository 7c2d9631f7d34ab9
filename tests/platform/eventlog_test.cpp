/*
 * Tests the event-log calls against a MemoryEventSink that ScopedEventSink installs for the test's
 * lifetime: RegisterEventSourceW returns a handle, ReportEventW records one event on it and
 * DeregisterEventSource closes it, and the sink counts each step and keeps the reported events.
 * Its FailRegister, FailReport and FailDeregister setters make the matching call fail with a
 * chosen error, and passing 0 to FailRegister lets registration succeed again. Without an
 * installed sink, reports go to syslog.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>

namespace xel::platform {
namespace {

TEST(EventLog, ReportsReachTheInstalledSink) {
  MemoryEventSink sink;
  ScopedEventSink scoped(&sink);
  HANDLE source = RegisterEventSourceW(nullptr, u"XEL Access");
  ASSERT_NE(source, nullptr);
  const char16_t* strings[] = {u"first", u"100% sure"};
  const BYTE data[] = {1, 2, 3};
  // The 2 and 3 are the number of entries in strings and the byte length of data.
  ASSERT_TRUE(
      ReportEventW(source, EVENTLOG_WARNING_TYPE, 7, 0x20000001u, nullptr, 2, 3, strings, data));
  ASSERT_TRUE(DeregisterEventSource(source));

  auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, u"XEL Access");
  EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[0].category, 7);
  EXPECT_EQ(events[0].eventId, 0x20000001u);
  EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{u"first", u"100% sure"}));
  EXPECT_EQ(events[0].data, (std::vector<BYTE>{1, 2, 3}));
  // Each register and each deregister call is counted once.
  EXPECT_EQ(sink.Registered(), 1);
  EXPECT_EQ(sink.Deregistered(), 1);
}

TEST(EventLog, FailuresSetTheLastError) {
  MemoryEventSink sink;
  ScopedEventSink scoped(&sink);
  const char16_t* text[] = {u"x"};

  // Handles that were never opened or are already closed are recognised.
  SetLastError(0);
  // 0x7777 was never returned by RegisterEventSourceW, so it is not a known handle.
  EXPECT_FALSE(
      ReportEventW(reinterpret_cast<HANDLE>(0x7777), 1, 0, 1, nullptr, 1, 0, text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE source = RegisterEventSourceW(nullptr, u"Src");
  ASSERT_TRUE(DeregisterEventSource(source));
  // The first deregistration forgets the handle, so a second one, or a report on it, fails.
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReportEventW(source, 1, 0, 1, nullptr, 1, 0, text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceW(u"otherhost", u"Src"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  // Each of the three calls can be made to fail by the sink.
  sink.FailRegister(ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u"Src"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  sink.FailRegister(0);
  source = RegisterEventSourceW(nullptr, u"Src");
  ASSERT_NE(source, nullptr);
  sink.FailReport(ERROR_WRITE_FAULT);
  EXPECT_FALSE(ReportEventW(source, 1, 0, 1, nullptr, 1, 0, text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  // A null string array with a count of 1 fails with ERROR_INVALID_PARAMETER, not the sink's
  // ERROR_WRITE_FAULT, so arguments are checked before the sink is reached.
  EXPECT_FALSE(ReportEventW(source, 1, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  sink.FailDeregister(ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // No report succeeded, so nothing was stored.
  EXPECT_TRUE(sink.Events().empty());
}

TEST(EventLog, SyslogSinkAcceptsReports) {
  // Without a test sink the report goes to syslog; whether a daemon listens
  // does not matter, the call succeeds.
  HANDLE source = RegisterEventSourceW(u"", u"xel-test");
  ASSERT_NE(source, nullptr);
  // The text holds printf directives and must reach syslog as data, not as a format.
  const char16_t* text[] = {u"%s%n%x syslog must not format this"};
  EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, text, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
}

}  // namespace
}  // namespace xel::platform
