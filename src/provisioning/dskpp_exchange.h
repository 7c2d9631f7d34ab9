// The four-pass DSKPP exchange between the hardware OTP component and the
// provisioning service: client hello, server hello, client nonce, server
// finished. The component makes and checks every message's secret part;
// this code carries its messages to and from the service, and ends with
// the token's single-token document protected for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xel::hardware {
class CProvisioner;
}
namespace xel::log {
class CNQLog;
}

namespace xel::provisioning {

// A failed exchange reports (underlying status × 65,536) + step, where the
// status is the component's answer for a component call and the
// transport's, builder's or reader's result otherwise. The arithmetic is
// that of 32-bit numbers.
constexpr std::uint32_t DskppFlowResult(std::uint32_t status, std::uint32_t step) {
  return status * 65536u + step;
}
constexpr std::uint32_t DskppFlowStep(std::uint32_t result) { return result & 0xFFFF; }
constexpr std::uint32_t DskppFlowStatus(std::uint32_t result) { return result >> 16; }

// The posting step's answer for a reply without a body.
constexpr std::uint32_t kDskppNoResponse = 31;
// The component's output buffer for the wrapped secret.
constexpr std::size_t kMaxWrappedSecret = 2000;
// A component message larger than this is refused at its buffer step.
constexpr std::size_t kMaxComponentMessage = 1u << 20;

// The expiry and friendly name every provisioned hardware token carries.
constexpr char16_t kDskppTokenExpiry[] = u"2012-06-01T18:55:45.017-07:00";
constexpr char16_t kDskppFriendlyName[] = u"FriendlyName";

// Runs the exchange with the provisioner's component and the service at its
// server URL, for the user whose UTF-8 SID protects the result. On success
// (0) `*protectedData` is the protected single-token document and
// `*credentialId` the token's ID. IHA_EndProvisioning runs on every path.
std::uint32_t RequestNonce(const hardware::CProvisioner& provisioner, const std::string& userSid,
                           std::string* protectedData, std::string* credentialId, log::CNQLog* log);

}  // namespace xel::provisioning
