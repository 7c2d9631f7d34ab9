// DSKPP server hellos from the network: the reader must refuse or read any
// text without faults, and what it reads is complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provisioning/dskpp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xel::provisioning::DskppServerHello hello;
  const int step = xel::provisioning::ReadServerHello(
      std::string_view(reinterpret_cast<const char*>(data), size), &hello);
  if (step < 0 || step > 17) std::abort();
  if (step == 0 && (hello.sessionId.empty() || hello.certificate.empty() || hello.nonce.empty() ||
                    hello.extensionData.empty())) {
    std::abort();
  }
  return 0;
}
