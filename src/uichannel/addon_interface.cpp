/*
 * Server side of the add-on interface: the procedure table, endpoint naming and the one handler
 * the whole process shares. Each stub fetches the current handler under a mutex and calls it
 * outside the lock, so SetAddonInterfaceHandler may run while calls are in progress.
 * StartRpcServer opens one endpoint per tab and registers the same table each time.
 */
#include "uichannel/addon_interface.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace xel::uichannel {

namespace {

using platform::RpcArgument;
using platform::RpcParameter;
using platform::RpcProcedure;
using platform::RpcType;

// Allocated once and never destroyed, so stubs that run during process exit still find the mutex.
std::mutex& HandlerMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<AddonInterfaceHandler>& HandlerSlot() {
  static auto* handler = new std::shared_ptr<AddonInterfaceHandler>;
  return *handler;
}

// Returns a copy of the shared pointer, which keeps the handler alive for the whole call even if
// it is replaced or cleared meanwhile.
std::shared_ptr<AddonInterfaceHandler> CurrentHandler() {
  std::lock_guard lock(HandlerMutex());
  return HandlerSlot();
}

// Server stubs: the runtime has checked the arguments against the format.
void NavigateStub(std::span<const RpcArgument> args) {
  if (auto handler = CurrentHandler()) handler->NavigateToRegistration(args[0].value);
}

void AnswerStub(std::span<const RpcArgument> args) {
  if (auto handler = CurrentHandler()) {
    handler->OnOfferAnswer(static_cast<char>(args[0].value), args[1].value);
  }
}

void SecurityCodeStub(std::span<const RpcArgument> args) {
  if (auto handler = CurrentHandler()) {
    // A length outside 0 to 255 reaches the handler as an empty span.
    handler->OnSecurityCode(SecurityCodeBytes(args[0].bytes, args[1].value));
  }
}

constexpr std::array<RpcParameter, 1> kNavigateParameters = {{{RpcType::Long, 0}}};
constexpr std::array<RpcParameter, 2> kAnswerParameters = {{{RpcType::Char, 0},
                                                            {RpcType::Long, 0}}};
constexpr std::array<RpcParameter, 2> kCodeParameters = {
    {{RpcType::FixedBytes, static_cast<std::uint32_t>(kSecurityCodeDataSize)},
     {RpcType::Long, 0}}};

// The entries follow the procedure numbers kNavigateToRegistration, kOnOfferAnswer and
// kOnSecurityCode, in that order.
constexpr std::array<RpcProcedure, 3> kProcedures = {{
    {"NavigateToRegistration", kNavigateParameters, NavigateStub},
    {"OnOfferAnswer", kAnswerParameters, AnswerStub},
    {"OnSecurityCode", kCodeParameters, SecurityCodeStub},
}};

constexpr platform::RpcInterface kInterface = {kAddonInterfaceUuid, kAddonInterfaceMajorVersion,
                                           kAddonInterfaceMinorVersion, kAddonInterfaceBusName,
                                           kProcedures};

}  // namespace

const platform::RpcInterface& AddonInterface() { return kInterface; }

std::string EndpointName(std::int32_t number) {
  // Number 3 gives "\pipe\XELUIAddonInterface\3". The longest name, for INT32_MIN, has 37
  // characters, well below the buffer's 112.
  char name[112];
  std::snprintf(name, sizeof name, "\\pipe\\XELUIAddonInterface\\%d", static_cast<int>(number));
  return name;
}

void SetAddonInterfaceHandler(std::shared_ptr<AddonInterfaceHandler> handler) {
  std::lock_guard lock(HandlerMutex());
  HandlerSlot() = std::move(handler);
}

bool StartRpcServer(std::int32_t number) {
  const std::string endpoint = EndpointName(number);
  const platform::RPC_STATUS status = platform::RpcServerUseProtseqEpA(
      "ncacn_np", platform::RPC_C_LISTEN_MAX_CALLS_DEFAULT, endpoint.c_str(), nullptr);
  // Only a duplicate endpoint stops here. Any other status falls through to registration and
  // listening.
  if (status == platform::RPC_S_DUPLICATE_ENDPOINT) return false;
  // A second registration or listen in the same process fails harmlessly.
  (void)platform::RpcServerRegisterIf(&kInterface, nullptr, nullptr);
  (void)platform::RpcServerListen(1, platform::RPC_C_LISTEN_MAX_CALLS_DEFAULT, 1);
  return true;
}

std::span<const std::uint8_t> SecurityCodeBytes(std::span<const std::uint8_t> data,
                                                std::int32_t length) {
  // With 255 data bytes, length 5 gives the first 5 bytes. Length -1 or 300 gives an empty span,
  // and so does 0.
  if (length < 0 || static_cast<std::size_t>(length) > data.size()) return {};
  return data.first(static_cast<std::size_t>(length));
}

}  // namespace xel::uichannel
