// The time source. Everything that asks for the current time asks here, so
// that tests can fix the time: install a FixedClock (ScopedClock does it for
// one scope) and every caller sees the time it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace xel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t Now() const = 0;
};

// A clock that stands still until it is set or advanced.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t seconds) : seconds_(seconds) {}
  std::int64_t Now() const override { return seconds_.load(); }
  void Set(std::int64_t seconds) { seconds_.store(seconds); }
  void Advance(std::int64_t seconds) { seconds_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> seconds_;
};

// Installs `clock` (borrowed) and returns the previous one; null restores
// the system clock.
Clock* SetClock(Clock* clock);

// The current time from the installed clock, as the C runtime's _time64.
std::int64_t Time64();

// Formats `seconds` as local time with a strftime format (a constant of the
// caller's, never outside text). Empty when the time cannot be represented.
std::string FormatLocalTime(std::int64_t seconds, const char* format);

// Installs a clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) : previous_(SetClock(clock)) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace xel::platform
