/*
 * Checks the clock, local time formatting, process naming and debug output of the platform layer.
 * A FixedClock installed through ScopedClock replaces what Time64 returns until the scope ends.
 * FormatLocalTime follows the TZ variable. GetModuleBaseNameW truncates to the buffer it is given.
 * OutputDebugString text goes to an installed hook or, when XEL_DEBUG_OUTPUT is set, to standard
 * error.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include "platform/debug.h"
#include "platform/process.h"

namespace xel::platform {
namespace {

TEST(Clock, FixedClockReplacesTheSystemClockForItsScope) {
  std::int64_t before = Time64();
  EXPECT_GT(before, 1600000000);  // after 2020
  {
    FixedClock fixed(1234567890);
    // scoped is declared after fixed, so it is destroyed first and never points at a dead clock.
    // Advance(-90) then gives 1234567890 - 90 = 1234567800.
    ScopedClock scoped(&fixed);
    EXPECT_EQ(Time64(), 1234567890);
    fixed.Advance(-90);
    EXPECT_EQ(Time64(), 1234567800);
    fixed.Set(5000000000);  // beyond 2038 and the 32-bit range
    EXPECT_EQ(Time64(), 5000000000);
  }
  // Once the scope ends the system clock is back, so the time cannot read earlier than before.
  EXPECT_GE(Time64(), before);
}

TEST(Clock, FormatsLocalTime) {
  const char* old = std::getenv("TZ");
  // TZ is saved and restored so later tests see the same zone; tzset makes each change take
  // effect.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalTime(1234567890, "%m/%d/%Y %H:%M:%S"), "02/13/2009 23:31:30");
  EXPECT_EQ(FormatLocalTime(1234567890, "%d-%b-%y_%H-%M-%S"), "13-Feb-09_23-31-30");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // In POSIX TZ syntax "CET-1" is one hour east of UTC, so epoch 0 shows as 01:00.
  EXPECT_EQ(FormatLocalTime(0, "%H:%M"), "01:00");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Process, ModuleNameIsTheExecutablesBaseName) {
  EXPECT_EQ(ProcessModuleBaseName(), u"platform_tests");
  char16_t name[9];
  // A 9-unit buffer holds 8 characters plus the terminator, so "platform_tests" is cut to
  // "platform" and 8 is returned.
  EXPECT_EQ(GetModuleBaseNameW(name, 9), 8u);  // cut to fit
  EXPECT_EQ(std::u16string(name), u"platform");
  EXPECT_EQ(GetModuleBaseNameW(nullptr, 9), 0u);
  EXPECT_GT(GetCurrentProcessId(), 0u);
}

std::string g_debugText;
// Each message is followed by "|" so boundaries and the number of calls show. The null call must
// add nothing.
void Capture(std::string_view text) { g_debugText += std::string(text) + "|"; }

TEST(Debug, OutputReachesTheHookOrStandardErrorWhenAsked) {
  g_debugText.clear();
  DebugOutputHook previous = SetDebugOutputHook(&Capture);
  OutputDebugStringA("narrow");
  OutputDebugStringW(u"wide \u00E9");
  OutputDebugStringA(nullptr);
  SetDebugOutputHook(previous);
  EXPECT_EQ(g_debugText, "narrow|wide \xC3\xA9|");

  testing::internal::CaptureStderr();
  // With no hook of the test's own installed, text reaches standard error only while
  // XEL_DEBUG_OUTPUT is set, so "silent" must not appear.
  OutputDebugStringA("silent");
  ::setenv("XEL_DEBUG_OUTPUT", "1", 1);
  OutputDebugStringA("shown");
  ::unsetenv("XEL_DEBUG_OUTPUT");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
}

}  // namespace
}  // namespace xel::platform
