// Shared pieces of the UI-channel tests: a handler that records the calls
// of the add-on's RPC procedures, and the programs the tests start.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "uichannel/addon_interface.h"
#include "uichannel/window_messages.h"

namespace xel::test {

struct RecordedCall {
  unsigned procedure = 0;
  std::int32_t cookie = 0;
  char answer = 0;
  std::vector<std::uint8_t> code;
  bool operator==(const RecordedCall&) const = default;
};

inline RecordedCall Navigate(std::int32_t cookie) { return {0, cookie, 0, {}}; }
inline RecordedCall Answer(char answer, std::int32_t cookie) { return {1, cookie, answer, {}}; }
inline RecordedCall Code(std::vector<std::uint8_t> code) { return {2, 0, 0, std::move(code)}; }

inline void PrintTo(const RecordedCall& c, std::ostream* os) {
  *os << "{procedure " << c.procedure << ", cookie " << c.cookie << ", answer '"
      << (c.answer ? c.answer : ' ') << "', " << c.code.size() << " code bytes}";
}

class RecordingHandler : public uichannel::AddonInterfaceHandler {
 public:
  void NavigateToRegistration(std::int32_t cookie) override { Record(Navigate(cookie)); }
  void OnOfferAnswer(char answer, std::int32_t cookie) override { Record(Answer(answer, cookie)); }
  void OnSecurityCode(std::span<const std::uint8_t> code) override {
    Record(Code({code.begin(), code.end()}));
  }

  // The calls so far, once there are at least `count` (or when 20 s pass).
  std::vector<RecordedCall> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<RecordedCall> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Record(RecordedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedCall> calls_;
};

// Registers the names in the test's fresh hive, points the SDK at its
// resources, and installs a recording handler for the add-on's procedures.
class UiChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XEL_RESOURCE_DIR", XEL_RESOURCE_DIR, 1);
    ASSERT_EQ(uichannel::RegisterMessageNames(), 0u);
    handler_ = std::make_shared<RecordingHandler>();
    uichannel::SetAddonInterfaceHandler(handler_);
  }
  void TearDown() override { uichannel::SetAddonInterfaceHandler(nullptr); }

  std::shared_ptr<RecordingHandler> handler_;
};

}  // namespace xel::test
