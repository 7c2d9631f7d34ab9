// Reads arbitrary text as a device identifier, the way the receiving service
// does, and the same bytes as the block an identifier carries. Both may only
// refuse or succeed; what they read must hold together, and a block writes
// back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deviceid/device_identifier.h"

using namespace xel::deviceid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The key derivation's rounds grow with the domain's first bytes; longer
  // texts than an identifier ever is add nothing but time.
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Source kinds run from 0 (no hardware source) to 3.
  std::string domain;
  DeviceIdentifierBlock block;
  std::string error;
  if (DecodeDeviceIdentifier(text, &domain, &block, &error)) {
    if (domain.empty() || !text.ends_with("@" + domain)) std::abort();
    if (block.Kind > 3) std::abort();
  } else if (error.empty()) {
    std::abort();
  }

  DeviceIdentifierBlock raw;
  if (ParseDeviceIdentifierBlock(text, &raw)) {
    if (size < kFixedBlockSize || raw.Kind > 3) std::abort();
    if (SerializeDeviceIdentifierBlock(raw) != text) std::abort();
  } else if (size >= kFixedBlockSize && data[36] <= 3) {
    std::abort();
  }
  return 0;
}
