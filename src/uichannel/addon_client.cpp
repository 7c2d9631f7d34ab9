/*
 * Client calls into one tab's add-on endpoint over named-pipe RPC. The constructor binds once and
 * keeps the result. If binding failed, every procedure call returns that status. Otherwise it
 * packs its arguments in the interface's parameter order and makes one RpcCall.
 */
#include "uichannel/addon_client.h"

#include <algorithm>

namespace xel::uichannel {

using platform::RPC_STATUS;
using platform::RpcArgument;

AddonInterfaceClient::AddonInterfaceClient(std::int32_t number, unsigned timeoutMs)
    : number_(number) {
  const std::string endpoint = EndpointName(number);
  // A failed bind is kept in bindStatus_ and returned by every later call. The call timeout is set
  // only on a good binding.
  bindStatus_ = platform::RpcBindingCreateA("ncacn_np", endpoint.c_str(), &binding_);
  if (bindStatus_ == platform::RPC_S_OK) {
    (void)platform::RpcBindingSetCallTimeout(binding_, timeoutMs);
  }
}

AddonInterfaceClient::~AddonInterfaceClient() {
  if (binding_) (void)platform::RpcBindingFree(&binding_);
}

RPC_STATUS AddonInterfaceClient::NavigateToRegistration(std::int32_t cookie) {
  if (bindStatus_ != platform::RPC_S_OK) return bindStatus_;
  const RpcArgument args[] = {{cookie, {}}};
  return platform::RpcCall(binding_, AddonInterface(), kNavigateToRegistration, args);
}

RPC_STATUS AddonInterfaceClient::OnOfferAnswer(char answer, std::int32_t cookie) {
  if (bindStatus_ != platform::RPC_S_OK) return bindStatus_;
  // Going through uint8_t, a char such as '1' travels as 49, and a negative char as a value from
  // 128 to 255.
  const RpcArgument args[] = {{static_cast<std::uint8_t>(answer), {}}, {cookie, {}}};
  return platform::RpcCall(binding_, AddonInterface(), kOnOfferAnswer, args);
}

RPC_STATUS AddonInterfaceClient::OnSecurityCode(std::span<const std::uint8_t> code) {
  // Checked before any copy: a 256-byte code returns RPC_X_BAD_STUB_DATA and nothing is sent.
  if (code.size() > kSecurityCodeDataSize) return platform::RPC_X_BAD_STUB_DATA;
  std::array<std::uint8_t, kSecurityCodeDataSize> data{};
  std::copy(code.begin(), code.end(), data.begin());
  RPC_STATUS status = OnSecurityCode(data, static_cast<std::int32_t>(code.size()));
  // The local copy is zeroed whatever status the call returned.
  std::fill(data.begin(), data.end(), 0);
  return status;
}

RPC_STATUS AddonInterfaceClient::OnSecurityCode(
    const std::array<std::uint8_t, kSecurityCodeDataSize>& data, std::int32_t length) {
  if (bindStatus_ != platform::RPC_S_OK) return bindStatus_;
  // The array goes in the bytes slot with value 0. The length is not checked against the array on
  // this path.
  const RpcArgument args[] = {{0, data}, {length, {}}};
  return platform::RpcCall(binding_, AddonInterface(), kOnSecurityCode, args);
}

std::string AddonInterfaceClient::ErrorText(RPC_STATUS status) const {
  return "endpoint " + std::to_string(number_) + ": " + platform::RpcStatusText(status);
}

}  // namespace xel::uichannel
