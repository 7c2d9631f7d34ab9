// The client side of the add-on's RPC interface, for the user-interface
// process and the tools: bind to a tab's endpoint and call its procedures.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/rpc.h"
#include "uichannel/addon_interface.h"

namespace xel::uichannel {

class AddonInterfaceClient {
 public:
  // Binds to endpoint `number`; every call waits at most `timeoutMs` for
  // the tab to finish the procedure.
  explicit AddonInterfaceClient(std::int32_t number, unsigned timeoutMs = 10000);
  ~AddonInterfaceClient();
  AddonInterfaceClient(const AddonInterfaceClient&) = delete;
  AddonInterfaceClient& operator=(const AddonInterfaceClient&) = delete;

  // Procedure 0: accept the offer that carried `cookie`.
  [[nodiscard]] platform::RPC_STATUS NavigateToRegistration(std::int32_t cookie);
  // Procedure 1: '1' never for this site, any other character not now.
  [[nodiscard]] platform::RPC_STATUS OnOfferAnswer(char answer, std::int32_t cookie);
  // Procedure 2 with a code of at most 255 bytes, sent in the fixed array
  // (zero-filled behind the code) with its length. RPC_X_BAD_STUB_DATA for a
  // longer code.
  [[nodiscard]] platform::RPC_STATUS OnSecurityCode(std::span<const std::uint8_t> code);
  // Procedure 2 with the array and the length exactly as given.
  [[nodiscard]] platform::RPC_STATUS OnSecurityCode(
      const std::array<std::uint8_t, kSecurityCodeDataSize>& data, std::int32_t length);

  // "endpoint N: <what the status means>".
  std::string ErrorText(platform::RPC_STATUS status) const;

 private:
  std::int32_t number_;
  platform::RPC_STATUS bindStatus_;
  platform::RPC_BINDING_HANDLE binding_ = nullptr;
};

}  // namespace xel::uichannel
