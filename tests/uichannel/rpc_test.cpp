// The add-on's RPC interface: endpoints on the session bus, the procedures
// behind every endpoint of a process, the fixed array of procedure 2, calls
// on several RPC threads, and the client's errors.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <array>
#include <barrier>
#include <climits>
#include <latch>
#include <set>
#include <thread>

#include "child_process.h"
#include "platform/rpc.h"
#include "uichannel/addon_client.h"
#include "uichannel/addon_interface.h"
#include "uichannel_fixture.h"

namespace xel::test {
namespace {

namespace ui = xel::uichannel;
using platform::RPC_S_OK;

// Each test starts with the names registered and handler_ installed as the procedures' handler,
// and it is removed again in TearDown.
class RpcTest : public UiChannelTest {};

// The endpoint search of a tab: the next number until one is not a duplicate.
std::int32_t OpenFirstFree(std::int32_t number) {
  while (!ui::StartRpcServer(number)) ++number;
  // The returned number is the endpoint this process now serves.
  return number;
}

TEST_F(RpcTest, AnEndpointHeldByAnotherProcessMovesTheCallerToTheNextNumber) {
  ChildProcess peer({UICHANNEL_PEER, "serve", "40"});
  // Waiting for the peer's line ensures endpoint 40 is taken before this process tries it.
  ASSERT_EQ(peer.OutLine(), "endpoint 40");
  EXPECT_FALSE(ui::StartRpcServer(40));
  EXPECT_EQ(OpenFirstFree(40), 41);
  // Starting an endpoint again fails even when this same process already serves it.
  EXPECT_FALSE(ui::StartRpcServer(41));  // already this process's

  ui::AddonInterfaceClient ours(41);
  ui::AddonInterfaceClient theirs(40);
  EXPECT_EQ(ours.NavigateToRegistration(5), RPC_S_OK);
  EXPECT_EQ(theirs.OnOfferAnswer('1', 6), RPC_S_OK);
  EXPECT_EQ(peer.OutLine(), "answer 1 6");
  // Only the call sent to 41 reaches handler_; the call to 40 shows up as the peer's printed line.
  EXPECT_EQ(handler_->Calls(), std::vector<RecordedCall>{Navigate(5)});
  // Closing the peer's input ends its read loop, so it exits 0.
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(RpcTest, EveryEndpointOfAProcessReachesTheSameProcedures) {
  ASSERT_TRUE(ui::StartRpcServer(60));
  // The endpoint name is formatted from a signed number, so -61 is a distinct endpoint from 61.
  ASSERT_TRUE(ui::StartRpcServer(-61));  // numbers are signed, as formatted
  ui::AddonInterfaceClient first(60);
  ui::AddonInterfaceClient second(-61);
  EXPECT_EQ(first.NavigateToRegistration(1), RPC_S_OK);
  EXPECT_EQ(second.OnOfferAnswer('0', 2), RPC_S_OK);
  EXPECT_EQ(second.OnSecurityCode(std::vector<std::uint8_t>{1, 2, 3}), RPC_S_OK);
  // The calls are made one after another and each returns before the next starts, so the record
  // keeps their order across the two endpoints.
  EXPECT_EQ(handler_->Calls(),
            (std::vector<RecordedCall>{Navigate(1), Answer('0', 2), Code({1, 2, 3})}));
}

// Calls OnSecurityCode with a byte array of any size, as no client of ours
// would.
int RawSecurityCodeCall(std::int32_t endpoint, const std::vector<std::uint8_t>& data,
                        std::int32_t length, std::string* errorName) {
  sd_bus* bus = nullptr;
  // The function returns -1 when the user bus cannot be opened, and otherwise the result of
  // sd_bus_call.
  if (sd_bus_open_user(&bus) < 0) return -1;
  const std::string busName = platform::RpcEndpointBusName(ui::EndpointName(endpoint));
  const std::string path = platform::RpcInterfaceObjectPath(ui::AddonInterface());
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, busName.c_str(), path.c_str(),
                                 ui::kAddonInterfaceBusName, "OnSecurityCode");
  // The message carries a byte array and then an int32, so an array of any length can be sent.
  sd_bus_message_append_array(call, 'y', data.data(), data.size());
  sd_bus_message_append_basic(call, 'i', &length);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus timeouts are in microseconds, so this call waits at most 20 s.
  const int r = sd_bus_call(bus, call, 20'000'000, &error, nullptr);
  // The error name is copied before sd_bus_error_free releases it.
  if (error.name) *errorName = error.name;
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r;
}

TEST_F(RpcTest, SecurityCodeNeedsTheWholeArrayAndALengthWithinIt) {
  ASSERT_TRUE(ui::StartRpcServer(70));
  std::vector<std::uint8_t> full(ui::kSecurityCodeDataSize);
  // Byte i holds the value i, so a delivered prefix can be compared byte for byte.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::size_t arraySize;
    std::int32_t length;
    bool accepted;
    std::size_t delivered;  // bytes the handler gets
  } cases[] = {
      {255, 6, true, 6},
      {255, 255, true, 255},
      {255, 0, true, 0},
      // A length past the array is no usable code; nothing is read past it.
      {255, 256, true, 0},
      {255, -1, true, 0},
      {255, INT_MIN, true, 0},
      {255, INT_MAX, true, 0},
      // Short or long arrays are refused before any procedure runs.
      {10, 5, false, 0},
      {0, 0, false, 0},
      {256, 5, false, 0},
  };
  std::vector<RecordedCall> expected;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> data(c.arraySize, 0xAB);
    // The array is filled with 0xAB first and then overwritten with as many bytes of full as fit.
    // For 256, the last byte stays 0xAB.
    std::copy_n(full.begin(), std::min(c.arraySize, full.size()), data.begin());
    std::string errorName;
    const int r = RawSecurityCodeCall(70, data, c.length, &errorName);
    if (c.accepted) {
      EXPECT_GE(r, 0) << c.arraySize << "/" << c.length << " " << errorName;
      // An accepted call whose length lies outside 0..array size still reaches the handler, with
      // an empty code.
      expected.push_back(Code({full.begin(), full.begin() + static_cast<long>(c.delivered)}));
    } else {
      EXPECT_LT(r, 0) << c.arraySize << "/" << c.length;
      EXPECT_EQ(errorName, SD_BUS_ERROR_INVALID_ARGS);
    }
    // The record is checked after every case, so a missing or extra call is tied to the case that
    // caused it.
    EXPECT_EQ(handler_->Calls(), expected) << c.arraySize << "/" << c.length;
  }
  // Through the client library, the same rules.
  ui::AddonInterfaceClient client(70);
  std::array<std::uint8_t, ui::kSecurityCodeDataSize> array{};
  // A length of 300 lies past the 255 bytes, so the procedure runs with an empty code and the call
  // still succeeds.
  EXPECT_EQ(client.OnSecurityCode(array, 300), RPC_S_OK);
  // The client refuses a 256-byte array before sending it. The last recorded call is still the
  // empty code from the call above.
  EXPECT_EQ(client.OnSecurityCode(std::vector<std::uint8_t>(256, 1)), platform::RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(handler_->Calls().back(), Code({}));
}

TEST(SecurityCodeBytes, NeverReachesPastTheArray) {
  const std::array<std::uint8_t, 4> data{1, 2, 3, 4};
  EXPECT_EQ(ui::SecurityCodeBytes(data, 0).size(), 0u);
  EXPECT_EQ(ui::SecurityCodeBytes(data, 4).size(), 4u);
  // A length past the array gives an empty span, not a span clamped to 4.
  EXPECT_EQ(ui::SecurityCodeBytes(data, 5).size(), 0u);
  EXPECT_EQ(ui::SecurityCodeBytes(data, -1).size(), 0u);
  // The result points into the caller's array and holds no copy of it.
  EXPECT_EQ(ui::SecurityCodeBytes(data, 2).data(), data.data());
}

// A handler that holds every call until several are inside at once.
class GatheringHandler : public RecordingHandler {
 public:
  // The barrier releases only when count calls have arrived. If the server ran calls one at a
  // time, the first would block for ever and its client would time out.
  explicit GatheringHandler(std::ptrdiff_t count) : inside_(count) {}
  void NavigateToRegistration(std::int32_t cookie) override {
    {
      std::lock_guard lock(mutex_);
      // The thread is recorded before the wait, so every call that reaches the barrier is counted.
      threads_.insert(std::this_thread::get_id());
    }
    inside_.arrive_and_wait();
    RecordingHandler::NavigateToRegistration(cookie);
  }
  std::size_t Threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::barrier<> inside_;
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

TEST_F(RpcTest, CallsRunOnSeveralRpcThreadsAtOnce) {
  constexpr int kCalls = 4;
  auto gathering = std::make_shared<GatheringHandler>(kCalls);
  ui::SetAddonInterfaceHandler(gathering);
  ASSERT_TRUE(ui::StartRpcServer(80));
  std::vector<std::thread> callers;
  std::vector<platform::RPC_STATUS> results(kCalls, -1);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      // Each thread has its own client with a 60000 limit, long enough for all four calls to meet
      // at the barrier.
      ui::AddonInterfaceClient client(80, 60000);
      results[static_cast<std::size_t>(i)] = client.NavigateToRegistration(i);
    });
  }
  for (auto& t : callers) t.join();
  for (auto r : results) EXPECT_EQ(r, RPC_S_OK);
  // Four distinct thread ids mean the four calls ran on four server threads at the same time.
  EXPECT_EQ(gathering->Threads(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(gathering->Calls().size(), static_cast<std::size_t>(kCalls));
  EXPECT_NE(gathering->Threads(), 0u);
}

// Holds navigate calls until released.
class HoldingHandler : public RecordingHandler {
 public:
  void NavigateToRegistration(std::int32_t cookie) override {
    // The call blocks until Release counts the latch down; after that, later calls pass straight
    // through.
    release_.wait();
    RecordingHandler::NavigateToRegistration(cookie);
  }
  void Release() { release_.count_down(); }

 private:
  std::latch release_{1};
};

TEST_F(RpcTest, ClientErrorsSayWhatWentWrong) {
  ui::AddonInterfaceClient nobody(90);
  const auto status = nobody.NavigateToRegistration(1);
  EXPECT_EQ(status, platform::RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(nobody.ErrorText(status), "endpoint 90: nobody serves this endpoint");

  auto holding = std::make_shared<HoldingHandler>();
  ui::SetAddonInterfaceHandler(holding);
  ASSERT_TRUE(ui::StartRpcServer(91));
  // With a limit of 200 and a handler that is holding, the client gives up before the procedure
  // returns.
  ui::AddonInterfaceClient impatient(91, 200);
  EXPECT_EQ(impatient.NavigateToRegistration(2), platform::RPC_S_TIMEOUT);
  holding->Release();
  // The server still finishes the call after the client's timeout, so cookie 2 is recorded once
  // released.
  EXPECT_EQ(holding->WaitFor(1), std::vector<RecordedCall>{Navigate(2)});

  // Another interface version on the same endpoint is not served.
  platform::RpcInterface other = ui::AddonInterface();
  // Only majorVersion differs, and the server answers that it does not know the interface.
  other.majorVersion = 2;
  platform::RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(platform::RpcBindingCreateA("ncacn_np", ui::EndpointName(91).c_str(), &binding),
            RPC_S_OK);
  const platform::RpcArgument cookie[] = {{3, {}}};
  EXPECT_EQ(platform::RpcCall(binding, other, 0, cookie), platform::RPC_S_UNKNOWN_IF);
  // Procedure numbers run from 0 to 2, so 3 is out of range.
  EXPECT_EQ(platform::RpcCall(binding, ui::AddonInterface(), 3, cookie),
            platform::RPC_S_PROCNUM_OUT_OF_RANGE);
  EXPECT_EQ(platform::RpcBindingFree(&binding), RPC_S_OK);

  // Without a handler a call completes and does nothing.
  ui::SetAddonInterfaceHandler(nullptr);
  ui::AddonInterfaceClient client(91);
  EXPECT_EQ(client.OnOfferAnswer('0', 4), RPC_S_OK);
  // With no handler installed, the call succeeds but nothing reaches holding, which keeps its
  // single call.
  EXPECT_EQ(holding->Calls().size(), 1u);
}

TEST(RpcEndpoints, NamesMapToBusNames) {
  // The "\\pipe\\" prefix is matched without regard to case. The last component becomes the final
  // bus-name element, with "E" in front of it.
  EXPECT_EQ(platform::RpcEndpointBusName("\\pipe\\XELUIAddonInterface\\12"),
            "com.korvane.XELAccess.XELUIAddonInterface.E12");
  EXPECT_EQ(platform::RpcEndpointBusName("\\PIPE\\XELUIAddonInterface\\-3"),
            "com.korvane.XELAccess.XELUIAddonInterface.E-3");
  for (const char* bad : {"", "\\pipe\\", "pipe\\x", "\\pipe\\a\\\\b", "\\pipe\\a.b",
                          "\\pipe\\a b", "\\pipe\\a\\"}) {
    // An empty name, no component, a missing leading backslash, an empty component, a dot, a
    // space, or a trailing backslash each give an empty bus name.
    EXPECT_EQ(platform::RpcEndpointBusName(bad), "") << bad;
  }
  // Only "ncacn_np" is supported, and an endpoint must start with "\\pipe\\".
  EXPECT_EQ(platform::RpcServerUseProtseqEpA("ncalrpc", 1, "\\pipe\\x", nullptr),
            platform::RPC_S_PROTSEQ_NOT_SUPPORTED);
  EXPECT_EQ(platform::RpcServerUseProtseqEpA("ncacn_np", 1, "x", nullptr),
            platform::RPC_S_INVALID_ENDPOINT_FORMAT);
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
  // int. The name shows it with its sign.
  EXPECT_EQ(ui::EndpointName(-2147483647 - 1), "\\pipe\\XELUIAddonInterface\\-2147483648");
}

}  // namespace
}  // namespace xel::test
