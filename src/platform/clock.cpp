/*
 * Supplies the process-wide current time and local-time formatting. Time64 reads the installed
 * Clock through an atomic pointer and falls back to the system clock when none is installed.
 * SetClock swaps that pointer.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace xel::platform {

namespace {

std::atomic<Clock*> g_clock{nullptr};

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Clock* SetClock(Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

std::int64_t Time64() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock->Now() : SystemNow();
}

std::string FormatLocalTime(std::int64_t seconds, const char* format) {
  if (format == nullptr) return {};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // A time the C runtime cannot convert gives an empty string.
  if (::localtime_r(&t, &local) == nullptr) return {};
  char buffer[256];
  // strftime answers 0 when the result does not fit in 256 bytes, which also gives an empty
  // string.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace xel::platform
