/*
 * Tests CXelLog, a line logger that stays off unless a machine-wide registry switch is set, and
 * that writes each line to a file named after the clock's time while echoing it to the debug
 * output. The fixture pins the time zone to UTC and the clock to a fixed second, so file names are
 * predictable. It also routes debug output into a string the tests can compare. Further tests
 * cover resource-id lines, the process-wide log behind the free functions, whole lines under
 * concurrent writers, and the pruning of old files at start. The last test drives the event
 * reporter into an in-memory sink.
 */
#include "log/xel_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hermetic.h"
#include "log/event_reporter.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

namespace xel::log {
namespace {

using namespace xel::platform;
namespace fs = std::filesystem;

// Every debug-output chunk lands here with a '|' after it, so the tests can see where one write
// ended. The hook takes a free function, so the text is kept at namespace scope and SetUp clears
// it.
std::string g_debug;
// For two writes "a" and "b" the string becomes "a|b|".
void CaptureDebug(std::string_view text) { g_debug += std::string(text) + "|"; }

class XelLogTest : public ::testing::Test {
 protected:
  // TZ is set and tzset is called before any log is built, so the time-to-name conversion gives
  // the UTC names the tests spell out. Setting TZ alone need not reach the zone the C library has
  // already loaded.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    g_debug.clear();
    // The old hook is kept so TearDown can put it back, leaving debug output for other tests as it
    // was.
    previousHook_ = SetDebugOutputHook(&CaptureDebug);
  }
  void TearDown() override { SetDebugOutputHook(previousHook_); }

  static fs::path Folder() {
    // The log folder under the test home; Logs and the file checks read it.
    return test::HomeDir() / ".local/share/xelaccess/LocalLow/Korvane/XELOTPProv";
  }
  static void Enable() {
    // As a fatal assertion inside a helper, a failure here leaves only Enable, not the test. Each
    // test calls it before constructing the log it checks.
    ASSERT_EQ(
        RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane\\XELAccessSDK", u"LoggingEnabled", 1),
        ERROR_SUCCESS);
  }
  // Lists every entry in the folder, log or not, so the sizes in the rotation test include
  // notes.txt.
  static std::set<std::string> Logs() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder())) names.insert(e.path().filename());
    return names;
  }

  // clock_ is declared before scoped_, so it is constructed first. scoped_ takes its address and
  // keeps it installed for the whole test, and the later Set and Advance calls move that same
  // clock.
  FixedClock clock_{1234567890};  // 13-Feb-09 23:31:30 UTC
  ScopedClock scoped_{&clock_};
  DebugOutputHook previousHook_ = nullptr;
};

TEST_F(XelLogTest, DisabledUnlessTheMachineSwitchIsSet) {
  CXelLog log;
  EXPECT_FALSE(log.Enabled());
  log.WriteLine("nothing");
  log.WriteLineW(u"nothing");
  // Without the switch no file appears and nothing reaches the debug hook.
  EXPECT_TRUE(Logs().empty());
  EXPECT_EQ(g_debug, "");
}

TEST_F(XelLogTest, WritesRawLinesToTheDatedFileAndTheDebugger) {
  Enable();
  CXelLog log;
  ASSERT_TRUE(log.Enabled());
  // The name is day-month-year, then hours-minutes-seconds, taken from the fixed clock read in
  // UTC.
  const fs::path file = Folder() / "13-Feb-09_23-31-30_xelsdk.log";
  EXPECT_EQ(log.LogFilePath(), file.u16string());
  log.WriteLine("NQSTGenerateOTP Start");
  log.WriteLine("100% %s %n");  // written as it stands
  // A null line writes nothing: the expected file has no line for it.
  log.WriteLine(nullptr);
  log.WriteLineW(u"wide \u00E9");
  // In the file each line ends in CR LF, and wide text is stored as UTF-8 (é as C3 A9). The debug
  // copy carries the same text without the line end.
  EXPECT_EQ(test::ReadFile(file), "NQSTGenerateOTP Start\r\n100% %s %n\r\nwide \xC3\xA9\r\n");
  EXPECT_EQ(g_debug, "NQSTGenerateOTP Start|100% %s %n|wide \xC3\xA9|");
}

// Loader installed by the resource test: only id 436 resolves, and any other id returns false and
// leaves text alone.
bool LoadString(unsigned id, std::u16string* text) {
  if (id != 436) return false;
  *text = u"Failed to generate the OTP.";
  return true;
}

TEST_F(XelLogTest, ResourceIdsResolveThroughTheInstalledLoader) {
  Enable();
  CXelLog log;
  log.WriteLineW(MAKEINTRESOURCEW(436));  // no loader yet: nothing
  // SetStringResourceLoader returns the loader it replaces. Restoring it before the file is read
  // keeps later tests on the original loader.
  StringResourceLoader previous = SetStringResourceLoader(&LoadString);
  log.WriteLineW(MAKEINTRESOURCEW(436));
  log.WriteLineW(MAKEINTRESOURCEW(999));  // unknown ID: nothing
  SetStringResourceLoader(previous);
  // Only id 436 produced a line, so the file holds that one text.
  EXPECT_EQ(test::ReadFile(fs::path(log.LogFilePath())), "Failed to generate the OTP.\r\n");
}

TEST_F(XelLogTest, FreeFunctionsReachTheInstalledLogAndSwallowExceptions) {
  Enable();
  CXelLog log;
  // SetGlobalXelLog also returns the log it replaces. It is put back at the end, which every path
  // reaches because the checks in between are non-fatal.
  CXelLog* previous = SetGlobalXelLog(&log);
  XelLogWriteLine("c string");
  XelLogWriteLine(std::string("string object"));
  EXPECT_EQ(test::ReadFile(fs::path(log.LogFilePath())), "c string\r\nstring object\r\n");

  class Throwing : public CXelLog {
   public:
    // Only the char-pointer overload throws; the test expects both free functions to let nothing
    // escape from the installed log.
    void WriteLine(const char*) override { throw std::runtime_error("disk gone"); }
  } throwing;
  SetGlobalXelLog(&throwing);
  EXPECT_NO_THROW(XelLogWriteLine("x"));
  EXPECT_NO_THROW(XelLogWriteLine(std::string("x")));
  SetGlobalXelLog(previous);
}

TEST_F(XelLogTest, LinesFromManyThreadsStayWhole) {
  Enable();
  CXelLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &log] {
      // Each line is "thread t " (9 characters) plus 200 copies of one letter, 209 in all.
      std::string line = "thread " + std::to_string(t) + " " + std::string(200, char('a' + t));
      for (int i = 0; i < 100; ++i) log.WriteLine(line.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(test::ReadFile(fs::path(log.LogFilePath())));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // getline drops the '\n' but keeps the '\r', so a whole line is 209 + 1 = 210 characters; two
    // lines mixed together would change the length.
    ASSERT_EQ(line.size(), 210u) << line;
    EXPECT_EQ(line.back(), '\r');
    // line[7] is the thread digit, so for thread 2 the 200 characters from position 9 must all be
    // 'c'.
    EXPECT_EQ(line.substr(9, 200), std::string(200, line[7] - '0' + 'a'));
  }
  // 4 threads times 100 lines each.
  EXPECT_EQ(lines, 400);
}

TEST_F(XelLogTest, RotationDeletesTheOldestByTheTimeInItsName) {
  // Name order and age differ: "01-Jan-10" sorts before "31-Dec-09" but is
  // newer; the names without a time count as oldest of all.
  const char* names[] = {"01-Jan-10_00-00-00_xelsdk.log", "31-Dec-09_23-59-59_xelsdk.log",
                         "15-Mar-09_10-00-00_xelsdk.log", "15-Mar-09_09-59-59_xelsdk.log",
                         "02-Feb-09_12-00-00_xelsdk.log", "28-Feb-09_12-00-00_xelsdk.log",
                         "05-May-09_05-05-05_xelsdk.log", "06-Jun-09_06-06-06_xelsdk.log",
                         "07-Jul-09_07-07-07_XELSDK.LOG", "08-Aug-09_08-08-08_xelsdk.log"};
  // Ten planted logs, one of them with its suffix in upper case, each holding one "old" line.
  for (const char* name : names) test::WriteFile(Folder() / name, "old\r\n");
  clock_.Set(1300000000);  // 13-Mar-11: this run's logs are the newest
  test::WriteFile(Folder() / "notes.txt", "not a log");

  // Ten logs: one plus nine others, nothing goes.
  Enable();
  { CXelLog log; }
  // The log built here writes nothing, so no file of its own appears. The 11 entries are the ten
  // planted logs and notes.txt, none removed. The upper-case name counts as a log, since one more
  // log below triggers a deletion.
  EXPECT_EQ(Logs().size(), 11u);

  // Eleven: the oldest by its time goes.
  test::WriteFile(Folder() / "09-Sep-09_09-09-09_xelsdk.log", "old\r\n");
  { CXelLog log; }
  // Eleven logs now, so one goes: 02-Feb-09 has the earliest time, though "01-Jan-10" sorts first
  // by name.
  EXPECT_EQ(Logs().count("02-Feb-09_12-00-00_xelsdk.log"), 0u);
  EXPECT_EQ(Logs().size(), 11u);

  // A name without a time goes first; one file per start.
  test::WriteFile(Folder() / "stray_xelsdk.log", "old\r\n");
  { CXelLog log; }
  // The stray name has no time, so it goes ahead of 28-Feb-09, which is now the oldest dated log.
  EXPECT_EQ(Logs().count("stray_xelsdk.log"), 0u);
  EXPECT_EQ(Logs().count("28-Feb-09_12-00-00_xelsdk.log"), 1u);
  for (const char* next : {"28-Feb-09_12-00-00_xelsdk.log", "15-Mar-09_09-59-59_xelsdk.log",
                           "15-Mar-09_10-00-00_xelsdk.log"}) {
    // Each start that writes its log makes the count eleven again.
    CXelLog log;
    log.WriteLine("new");
    // Writing creates this run's file, so the folder holds eleven logs plus notes.txt.
    EXPECT_EQ(Logs().size(), 12u);
    // A second start finds eleven logs and deletes the oldest dated one, which is the next in the
    // list. 15-Mar-09 09-59-59 goes before 10-00-00 of the same day.
    CXelLog after;
    EXPECT_EQ(Logs().count(next), 0u) << next;
    // Moving the clock one second gives the next pass a new file name. With the same name, the
    // next log would not add a file and the count of twelve would not be reached.
    clock_.Advance(1);
  }
  // notes.txt lacks the log suffix and survives every start.
  EXPECT_EQ(Logs().count("notes.txt"), 1u);

  // Switched off, nothing is deleted.
  ASSERT_EQ(
      RegSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane\\XELAccessSDK", u"LoggingEnabled", 0),
      ERROR_SUCCESS);
  test::WriteFile(Folder() / "stray_xelsdk.log", "old\r\n");
  { CXelLog log; }
  // With the switch at 0 the start prunes nothing, so the stray file stays.
  EXPECT_EQ(Logs().count("stray_xelsdk.log"), 1u);
}

TEST(EventReporter, ReportsThroughTheAddOnSource) {
  MemoryEventSink sink;
  ScopedEventSink scoped(&sink);
  // Before Open the reporter has no source: Report fails and sets the last error to
  // ERROR_INVALID_HANDLE.
  CAddOnEventReporter reporter;
  EXPECT_FALSE(reporter.Report(EVENTLOG_ERROR_TYPE, u"not open"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(reporter.Open());
  ASSERT_TRUE(reporter.Open());  // already open: the same source
  EXPECT_TRUE(reporter.Report(EVENTLOG_ERROR_TYPE, u"Security code 100% failed"));
  EXPECT_TRUE(reporter.Report(EVENTLOG_WARNING_TYPE, u"warning"));
  // A null message is refused and records no event.
  EXPECT_FALSE(reporter.Report(EVENTLOG_WARNING_TYPE, nullptr));
  reporter.Close();
  EXPECT_FALSE(reporter.Report(EVENTLOG_WARNING_TYPE, u"closed"));

  // Only the two successful reports reach the sink. The percent sign passes through inside a
  // single insertion string.
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source, u"XEL Access");
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].category, 0);
  EXPECT_EQ(events[0].eventId, 0x20000001u);
  EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u"Security code 100% failed"});
  EXPECT_EQ(events[1].type, EVENTLOG_WARNING_TYPE);
  // The second Open did not register the source again, and Close deregistered it once.
  EXPECT_EQ(sink.Registered(), 1);
  EXPECT_EQ(sink.Deregistered(), 1);
}

}  // namespace
}  // namespace xel::log
