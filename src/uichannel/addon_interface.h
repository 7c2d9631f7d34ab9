// The add-on's RPC interface, through which the user-interface process
// answers: procedure 0 navigates a tab to the registration page, 1 records
// the user's answer to an offer, 2 delivers an encrypted security code.
//
// Every tab opens its own endpoint "\pipe\XELUIAddonInterface\N"; all
// endpoints of a process reach the same procedures. What the procedures do
// belongs to the browser side, which registers its actions as an
// AddonInterfaceHandler; calls arrive on RPC threads, several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/rpc.h"

namespace xel::uichannel {

// The interface's identity; client and server must agree on both.
inline constexpr char kAddonInterfaceUuid[] = "7c1e4b92-3a6d-4f08-b5c2-9d84e1f0a637";
constexpr std::uint16_t kAddonInterfaceMajorVersion = 1;
constexpr std::uint16_t kAddonInterfaceMinorVersion = 0;
// The bus interface of the typed methods.
inline constexpr char kAddonInterfaceBusName[] = "com.korvane.XELAccess.XELUIAddonInterface";

// Procedure numbers.
constexpr unsigned kNavigateToRegistration = 0;
constexpr unsigned kOnOfferAnswer = 1;
constexpr unsigned kOnSecurityCode = 2;

// The size of procedure 2's fixed array.
constexpr std::size_t kSecurityCodeDataSize = 255;

// The interface as server and client describe it.
const platform::RpcInterface& AddonInterface();

// "\pipe\XELUIAddonInterface\N" for endpoint number N.
std::string EndpointName(std::int32_t number);

// The browser side's actions behind the three procedures.
class AddonInterfaceHandler {
 public:
  virtual ~AddonInterfaceHandler() = default;
  // Procedure 0: navigate the tab registered under `cookie`.
  virtual void NavigateToRegistration(std::int32_t cookie) = 0;
  // Procedure 1: '1' never offers the site again; any other character means
  // not now.
  virtual void OnOfferAnswer(char answer, std::int32_t cookie) = 0;
  // Procedure 2: the meaningful bytes of the delivered array. Empty when the
  // caller's length was 0, or outside 0-255 (a code that cannot be used).
  virtual void OnSecurityCode(std::span<const std::uint8_t> code) = 0;
};

// Installs the handler every endpoint of the process calls; null removes
// it (calls then do nothing). Safe against calls in progress: a call keeps
// the handler it started with.
void SetAddonInterfaceHandler(std::shared_ptr<AddonInterfaceHandler> handler);

// Opens endpoint `number` and makes sure the interface is registered and
// served. False only when the endpoint is a duplicate (held by another
// process or already by this one); any other failure is let pass, as the
// caller moves on to the next number only for a duplicate.
bool StartRpcServer(std::int32_t number);

// The meaningful part of procedure 2's array: its first `length` bytes, or
// nothing when `length` is outside 0 to the array's size.
std::span<const std::uint8_t> SecurityCodeBytes(std::span<const std::uint8_t> data,
                                                std::int32_t length);

}  // namespace xel::uichannel
