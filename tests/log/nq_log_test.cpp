/*
 * Tests CNQLog, which writes formatted lines to a log file when the user's DebugLevel value is set
 * and reports events to an event sink, along with CNQDummyLog and the UtilStatus table. The
 * fixture fixes the time zone, the clock and the event sink, so each line's prefix and each
 * reported event can be compared exactly. Every test writes its registry values before it
 * constructs a logger, then reads lines back from the file and events from the memory sink.
 */
#include "log/nq_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "hermetic.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace xel::log {
namespace {

using namespace xel::platform;
namespace fs = std::filesystem;

constexpr char16_t kKey[] = u"SOFTWARE\\Kestrix\\XELAccessToolbar";

class NQLogTest : public ::testing::Test {
 protected:
  // Setting UTC and calling tzset makes the fixed clock's seconds always format to the wall time
  // that Prefix expects, whatever the machine's zone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  static fs::path DefaultFolder() {
    return test::HomeDir() / ".local/share/xelaccess/Local/Kestrix";
  }
  static std::string DefaultLog() {
    return test::ReadFile(DefaultFolder() / "XELAccessToolbar.log");
  }
  static void EnableFileLogging() {
    ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, kKey, u"DebugLevel", 1), ERROR_SUCCESS);
  }

  // The fixed part of every line before the module: time, process, ID.
  static std::string Prefix(const char* module, const char* level) {
    char pid[16];
    // The process ID is right-aligned in four columns, and the process name before it fills
    // sixteen, so 'log_tests' gets seven leading spaces.
    std::snprintf(pid, sizeof pid, "%4u", static_cast<unsigned>(GetCurrentProcessId()));
    char head[64];
    // The module is padded to seven columns and the level to five; a longer module such as
    // PROVIDER runs past its column instead of being cut.
    std::snprintf(head, sizeof head, "%-7s:%-5s:", module, level);
    return std::string(head) + "02/13/2009 23:31:30       log_tests[" + pid + "] ";
  }

  FixedClock clock_{1234567890};
  // It is declared after clock_, so it is built after and destroyed before the clock it points to;
  // events_ and scoped_events_ keep the same order.
  ScopedClock scoped_clock_{&clock_};
  MemoryEventSink events_;
  ScopedEventSink scoped_events_{&events_};
};

TEST_F(NQLogTest, WritesTheLineFormatWhenDebugLevelIsSet) {
  EnableFileLogging();
  CNQLog log;
  EXPECT_TRUE(log.DirectoryReady());
  EXPECT_EQ(log.ProcessName(), u"log_tests");
  EXPECT_EQ(log.Log(57, "otp_event.cpp", u"UTILS", u"DEBUG", u"Counter(%u) name(%s)", 7u, u"tok"),
            kUtilSuccess);
  EXPECT_EQ(
      log.Log(1234, "a_rather_long_source_file_name.cpp", u"PROVIDER", u"ERROR", u"two\nlines"),
      kUtilSuccess);

  const std::string folder = DefaultFolder().string();
  std::string nqlogSource = "[               nq_log.cpp]";
  std::string content = DefaultLog();
  std::string expected =
      Prefix("UTILS", "DEBUG") + nqlogSource;  // the construction line, position varies
  ASSERT_EQ(content.compare(0, expected.size(), expected), 0) << content;
  std::string constructionEnd = "] Directory '" + folder + "' successfully created\r\n";
  std::size_t first = content.find("\r\n") + 2;
  EXPECT_EQ(content.substr(first - constructionEnd.size(), constructionEnd.size()),
            constructionEnd);
  EXPECT_EQ(content.substr(first),
            Prefix("UTILS", "DEBUG") +
                "[            otp_event.cpp][  57] Counter(7) name(tok)\r\n" +
                Prefix("PROVIDER", "ERROR") +
                "[a_rather_long_source_file_name.cpp][1234] two\r\nlines\r\n");

  // A second logger finds the folder in place.
  CNQLog again;
  EXPECT_NE(DefaultLog().find("] Directory '" + folder + "' already exists.\r\n"),
            std::string::npos);
}

TEST_F(NQLogTest, FileLoggingIsOffWithoutDebugLevelButEventsStillGoOut) {
  // Pass 0 runs with no DebugLevel value and pass 1 with a string value; in both, file logging
  // must stay off while events still go out.
  for (DWORD level : {0u, 1u}) {
    if (level == 1) {
      // A DebugLevel of the wrong type counts as missing.
      ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kKey, u"DebugLevel", u"1"), ERROR_SUCCESS);
    }
    CNQLog log;
    EXPECT_EQ(log.Enabled(), 0u);
    EXPECT_EQ(log.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"nothing"), kUtilLoggingNotPossible);
    EXPECT_EQ(log.LogEvent(EVENTLOG_INFORMATION_TYPE, 0x1234, u"event %d", 5), kUtilSuccess);
    EXPECT_EQ(log.LogError(u"SDK", u"failed with %d", 20003), kUtilSuccess);
  }
  EXPECT_EQ(DefaultLog(), "");

  auto reported = events_.Events();
  // Each pass reports two events, one from LogEvent and one from LogError, which gives four.
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[0].source, u"XELAccess");
  EXPECT_EQ(reported[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(reported[0].eventId, 0x1234u);
  EXPECT_EQ(reported[0].strings, std::vector<std::u16string>{u"event 5"});
  // LogError reports a warning with a fixed event ID, and its strings hold the formatted message.
  EXPECT_EQ(reported[1].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(reported[1].eventId, 0xC0001001u);
  EXPECT_EQ(reported[1].strings, std::vector<std::u16string>{u"failed with 20003"});
  EXPECT_EQ(events_.Registered(), events_.Deregistered());
}

TEST_F(NQLogTest, MessageTextIsNeverUsedAsAFormat) {
  EnableFileLogging();
  CNQLog log;
  // The caller's data holds "%" sequences; LogError formats once and hands
  // the finished message on, so both outputs carry it exactly.
  const std::u16string data = u"https://site/?q=100%25&x=%%s%d%n";
  // data is only an argument; if its text were used as a format again, %% would shrink and %s, %d
  // and %n would read arguments, so both outputs must match it byte for byte.
  EXPECT_EQ(log.LogError(u"STORE", u"Bad URL %s", data), kUtilSuccess);
  EXPECT_EQ(log.LogError(u"STORE", u"50%% off"), kUtilSuccess);

  std::string content = DefaultLog();
  EXPECT_NE(content.find(":ERROR:"), std::string::npos);
  EXPECT_NE(content.find("] Bad URL https://site/?q=100%25&x=%%s%d%n\r\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find("] 50% off\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("STORE  :ERROR:"), std::string::npos);
  auto reported = events_.Events();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].strings[0], u"Bad URL https://site/?q=100%25&x=%%s%d%n");
  EXPECT_EQ(reported[1].strings[0], u"50% off");
}

TEST_F(NQLogTest, InvalidParameters) {
  EnableFileLogging();
  CNQLog log;
  EXPECT_EQ(log.Log(1, "bad\xC3(", u"SDK", u"DEBUG", u"x"), kUtilInvalidParameter);
  // A bad byte anywhere in a longer name, and a good non-ASCII one.
  EXPECT_EQ(log.Log(1, "source_\xC3(ile.cpp", u"SDK", u"DEBUG", u"x"), kUtilInvalidParameter);
  EXPECT_EQ(log.Log(1,
                    "longer_source_file_na\xFF"
                    "e.cpp",
                    u"SDK", u"DEBUG", u"x"),
            kUtilInvalidParameter);
  EXPECT_EQ(log.Log(1, "k\xC3\xB6ln_source_file.cpp", u"SDK", u"DEBUG", u"x"), kUtilSuccess);
  EXPECT_EQ(log.Log(1, nullptr, u"SDK", u"DEBUG", u"x"), kUtilInvalidParameter);
  EXPECT_EQ(log.LogV(1, "f.cpp", u"SDK", u"DEBUG", nullptr, {}), kUtilInvalidParameter);
  EXPECT_EQ(log.LogEventV(EVENTLOG_ERROR_TYPE, 1, nullptr, {}), kUtilInvalidParameter);
  EXPECT_EQ(log.LogErrorV(u"SDK", nullptr, {}), kUtilInvalidParameter);
  EXPECT_EQ(log.LogError(u"SDK", u""), kUtilInvalidParameter);
  std::u16string tooLong(10000, u'x');
  // A message of 10000 characters is rejected and one of 9999 is accepted, so the limit lies
  // between the two.
  EXPECT_EQ(log.LogError(u"SDK", tooLong.c_str()), kUtilInvalidParameter);
  EXPECT_EQ(log.LogError(u"SDK", tooLong.substr(1).c_str()), kUtilSuccess);

  std::string content = DefaultLog();
  EXPECT_NE(content.find("] CNQLog::LogEvent: Event String is Null.\r\n"), std::string::npos);
  std::size_t invalid = 0;
  for (std::size_t at = 0;
       (at = content.find("] CNQLog::LogError: Invalid Parameter.\r\n", at)) != std::string::npos;
       ++at) {
    ++invalid;
  }
  // Exactly three of the rejected calls above must leave this line.
  EXPECT_EQ(invalid, 3u);
  ASSERT_EQ(events_.Events().size(), 1u);
  // Only the 9999-character message reaches the event sink, and it arrives whole.
  EXPECT_EQ(events_.Events()[0].strings[0].size(), 9999u);
}

TEST_F(NQLogTest, EventLogFailuresReturnTheSystemError) {
  EnableFileLogging();
  struct Case {
    // Each case makes one step of the sink fail with a given error; LogEvent must return that
    // error and log a line naming the step that failed.
    void (MemoryEventSink::*fail)(DWORD);
    DWORD error;
    const char* line;
  } cases[] = {
      {&MemoryEventSink::FailRegister, ERROR_ACCESS_DENIED,
       "] CNQLog::LogEvent: RegisterEventSource failed.\r\n"},
      {&MemoryEventSink::FailReport, ERROR_WRITE_FAULT,
       "] CNQLog::LogEvent: ReportEvent failed.\r\n"},
      {&MemoryEventSink::FailDeregister, ERROR_INVALID_HANDLE,
       "] CNQLog::LogEvent: DeregisterEventSource failed.\r\n"},
  };
  for (const auto& c : cases) {
    MemoryEventSink sink;
    ScopedEventSink scoped(&sink);
    (sink.*c.fail)(c.error);
    CNQLog log;
    EXPECT_EQ(log.LogEvent(EVENTLOG_ERROR_TYPE, 9, u"text"), c.error) << c.line;
    EXPECT_NE(DefaultLog().find(c.line), std::string::npos) << c.line;
    // A failed report still closes its source.
    EXPECT_EQ(sink.Registered(), sink.Deregistered() + (c.error == ERROR_INVALID_HANDLE ? 1 : 0));
  }
}

TEST_F(NQLogTest, LogLocationFromTheRegistry) {
  EnableFileLogging();
  fs::path custom = test::TestRoot() / "logs";
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kKey, u"DebugLogLocation", custom.u16string()),
            ERROR_SUCCESS);
  {
    CNQLog log;
    EXPECT_TRUE(log.DirectoryReady());
    EXPECT_EQ(log.Log(XEL_LOG_POS, u"SDK", u"INFO", u"here"), kUtilSuccess);
  }
  std::string content = test::ReadFile(custom / "XELAccessToolbar.log");
  EXPECT_NE(content.find("] Directory '" + custom.string() + "' successfully created\r\n"),
            std::string::npos);
  EXPECT_NE(content.find("SDK    :INFO :"), std::string::npos);

  // A folder whose parent is missing is not made (one level only), and the
  // logger stays off for its lifetime.
  fs::path deep = test::TestRoot() / "missing/logs";
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kKey, u"DebugLogLocation", deep.u16string()),
            ERROR_SUCCESS);
  CNQLog off;
  // Only the last folder level is created, so a path whose parent is missing fails and the logger
  // stays off.
  EXPECT_FALSE(off.DirectoryReady());
  EXPECT_EQ(off.Log(XEL_LOG_POS, u"SDK", u"INFO", u"lost"), kUtilLoggingNotPossible);
  EXPECT_FALSE(fs::exists(deep));

  // A log file that cannot be opened answers 40025.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kKey, u"DebugLogLocation", custom.u16string()),
            ERROR_SUCCESS);
  fs::remove(custom / "XELAccessToolbar.log");
  // A folder at the log file's path makes the open fail, which Log reports as
  // kUtilLogFileNotOpened.
  fs::create_directory(custom / "XELAccessToolbar.log");
  CNQLog blocked;
  EXPECT_EQ(blocked.Log(XEL_LOG_POS, u"SDK", u"INFO", u"x"), kUtilLogFileNotOpened);

  // Nor is a line that opens but cannot be written a success.
  if (fs::exists("/dev/full")) {
    fs::remove(custom / "XELAccessToolbar.log");
    // /dev/full accepts the open but fails every write, so a failed write has to give the same
    // status as a failed open.
    fs::create_symlink("/dev/full", custom / "XELAccessToolbar.log");
    CNQLog full;
    EXPECT_EQ(full.Log(XEL_LOG_POS, u"SDK", u"INFO", u"x"), kUtilLogFileNotOpened);
  }
}

TEST_F(NQLogTest, DummyLogWritesAndReportsNothing) {
  EnableFileLogging();
  CNQDummyLog log;
  // The base constructor still runs and may write its directory line; the log must not grow past
  // that point.
  std::string before = DefaultLog();  // the base constructor's directory line
  EXPECT_EQ(log.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"x"), 0u);
  EXPECT_EQ(log.LogEvent(EVENTLOG_ERROR_TYPE, 1, u"x"), 0u);
  EXPECT_EQ(log.LogError(u"SDK", u"x %d", 1), kUtilSuccess);
  CNQLog& base = log;
  // Called through a CNQLog reference, Log still returns 0 and writes nothing, so the dummy's
  // override is the one that runs.
  EXPECT_EQ(base.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"x"), 0u);
  EXPECT_EQ(DefaultLog(), before);
  EXPECT_TRUE(events_.Events().empty());
}

TEST(UtilStatus, EveryCodeHasANameAndText) {
  for (UtilStatus code : {kUtilSuccess, kUtilLogFileNotOpened, kUtilLoggingNotPossible,
                          kUtilOtpFailed, kUtilOtpBufferTooSmall, kUtilInvalidParameter}) {
    const UtilStatusInfo* info = FindUtilStatus(code);
    ASSERT_NE(info, nullptr) << code;
    EXPECT_NE(std::string(info->name), "");
    EXPECT_NE(std::string(info->text), "");
  }
  // A code that is not in the table gives nullptr rather than an entry.
  EXPECT_EQ(FindUtilStatus(40001), nullptr);
}

}  // namespace
}  // namespace xel::log
