// One user's credential store shared by several real processes at once: the
// browser's tabs, the user-interface process and an admin's shell all run
// the same store operations, here as concurrent xelctl processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hermetic.h"
#include "otp/otp_event_time.h"
#include "shell.h"

namespace {

using xel::test::Shell;
using xel::test::ShellResult;

const std::string kXelctl = std::string("'") + XELCTL_PROGRAM + "'";
const std::string kToken = std::string("'") + XEL_EXAMPLES_DIR + "/sample-token.xml'";
const std::string kAdd = kXelctl + " token add " + kToken + " --activation 4721-9034-5518";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The sample token's code at `counter` (its secret is the RFC 4226 key).
std::string SampleCode(std::uint64_t counter) {
  static const std::string kSecret = "12345678901234567890";
  static xel::otp::COtpEventTime generator;
  char code[16] = {};
  EXPECT_EQ(generator.GetOtp(xel::otp::GetAlgorithmCode(u"HMAC-SHA1-TRUNC-6DIGITS"),
                             reinterpret_cast<const std::uint8_t*>(kSecret.data()), kSecret.size(),
                             counter, code, sizeof code),
            40000);
  return code;
}

std::uint64_t StoredCounter() {
  ShellResult shown = Shell(kXelctl + " store show");
  EXPECT_EQ(shown.status, 0) << shown.err;
  const std::string open = "<Counter>";
  const auto at = shown.out.find(open);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(shown.out.substr(at + open.size()));
}

// Four processes asking for codes at once never get a counter value twice:
// every code is the code of its own counter, and the stored counter ends
// exactly one past the last code handed out.
TEST(SharedStore, ConcurrentCodesNeverRepeatACounter) {
  ASSERT_EQ(Shell(kAdd).status, 0);
  constexpr int kProcesses = 4;
  constexpr int kEach = 40;
  std::string script;
  for (int p = 0; p < kProcesses; ++p) {
    script += "(i=0; while [ $i -lt " + std::to_string(kEach) + " ]; do " + kXelctl +
              " code || echo FAILED; i=$((i+1)); done) > out" + std::to_string(p) + ".txt & ";
  }
  script += "wait; cat out*.txt";
  ShellResult run = Shell(script);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> codes = Lines(run.out);
  ASSERT_EQ(codes.size(), static_cast<std::size_t>(kProcesses * kEach)) << run.err;

  std::multiset<std::string> got(codes.begin(), codes.end());
  std::multiset<std::string> expected;
  for (int counter = 0; counter < kProcesses * kEach; ++counter) {
    expected.insert(SampleCode(counter));
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(StoredCounter(), static_cast<std::uint64_t>(kProcesses * kEach));
}

// A token deleted while other processes generate codes stays deleted: no
// write-back of a counter brings it back. Two adds at once store one token.
TEST(SharedStore, DeleteAndAddWhileOthersGenerate) {
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(Shell(kAdd).status, 0) << round;
    ShellResult run = Shell(
        "(i=0; while [ $i -lt 15 ]; do " + kXelctl + " code >/dev/null 2>&1; i=$((i+1)); done) & " +
        "(i=0; while [ $i -lt 15 ]; do " + kXelctl + " code >/dev/null 2>&1; i=$((i+1)); done) & " +
        "sleep 0.05; " + kXelctl + " token delete XEL-SAMPLE-0001; status=$?; wait; exit $status");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Shell(kXelctl + " token list").out, "no tokens stored\n") << round;
  }

  ShellResult both = Shell("(" + kAdd + " > a.txt 2>&1; echo $? >> a.txt) & (" + kAdd +
                           " > b.txt 2>&1; echo $? >> b.txt) & wait; cat a.txt b.txt");
  const std::vector<std::string> lines = Lines(both.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "0"), 1) << both.out;
  EXPECT_EQ(Shell(kXelctl + " token list").out, "ID\tissuer\nXEL-SAMPLE-0001\tExample Bank\n");
}

// Processes that ask for codes at once while others are killed at random
// points of theirs (in the middle of a save, too): no code is ever handed
// out for a counter value another code had, every code is one whose counter
// the store passed, and the store opens and counts on afterwards.
TEST(SharedStore, CodesStayUniqueWhileProcessesAreKilled) {
  ASSERT_EQ(Shell(kAdd).status, 0);
  std::string script;
  for (int p = 0; p < 3; ++p) {
    script += "(i=0; while [ $i -lt 40 ]; do " + kXelctl +
              " code 2>/dev/null; i=$((i+1)); done) > out" + std::to_string(p) + ".txt & ";
  }
  // A fourth loop whose processes are killed shortly after they start.
  script += "(i=0; while [ $i -lt 40 ]; do " + kXelctl +
            " code 2>/dev/null & victim=$!; sleep 0.0$((i % 10)); kill -9 $victim 2>/dev/null; "
            "wait $victim; i=$((i+1)); done) > killed.txt & ";
  script += "wait; cat out*.txt killed.txt";
  ShellResult run = Shell(script);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> codes = Lines(run.out);
  ASSERT_GE(codes.size(), 3u * 40u);

  ShellResult after = Shell(kXelctl + " code");
  ASSERT_EQ(after.status, 0) << after.err;
  const std::uint64_t last = StoredCounter();
  ASSERT_NE(last, ~0ull);
  ASSERT_GE(last, codes.size() + 1);
  codes.push_back(Lines(after.out).at(0));
  std::vector<std::string> expected;
  for (std::uint64_t counter = 0; counter < last; ++counter)
    expected.push_back(SampleCode(counter));
  std::sort(codes.begin(), codes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(std::includes(expected.begin(), expected.end(), codes.begin(), codes.end()))
      << "a code was handed out twice, or for a counter the store never passed";
}

// A code whose counter could not be saved is never handed out: the call
// fails, and the next successful call gives that same counter's code.
TEST(SharedStore, FailedSaveGivesNoCode) {
  ASSERT_EQ(Shell(kAdd).status, 0);
  // Writes past 512 bytes fail (the store is larger): the save fails after
  // the code was computed.
  ShellResult failed = Shell("trap '' XFSZ; ulimit -f 1; " + kXelctl + " code");
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.out, "") << "a code was printed although its counter was not saved";
  EXPECT_EQ(StoredCounter(), 0u);

  ShellResult next = Shell(kXelctl + " code");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, SampleCode(0) + "\n");
}

// A process killed in the middle of its operation leaves no lock behind:
// the kernel drops it with the process.
TEST(SharedStore, AKilledProcessLeavesNoLock) {
  ASSERT_EQ(Shell(kAdd).status, 0);
  ShellResult run = Shell("(i=0; while :; do " + kXelctl +
                          " code >/dev/null 2>&1; done) & loop=$!; sleep 0.3; "
                          "kill -STOP $loop; pkill -9 -P $loop; kill -9 $loop; wait; " +
                          kXelctl + " code");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 1u);
}

}  // namespace
