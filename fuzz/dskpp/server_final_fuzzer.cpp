// DSKPP final messages from the network, in either form: the reader must
// refuse or read any text without faults, and what it reads can be handed
// to the component (a step that fits its record, an ID, a payload).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provisioning/dskpp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xel::provisioning::DskppServerFinal final;
  const int step = xel::provisioning::ReadServerFinal(
      std::string_view(reinterpret_cast<const char*>(data), size), &final);
  if (step < 0 || step > 36) std::abort();
  if (step == 0) {
    if (final.mac.empty() || final.payload.empty() || final.credentialId.empty() ||
        final.timeStep == 0 || final.timeStep > 255) {
      std::abort();
    }
    if (final.olderForm && final.credentialType != "HOTP") std::abort();
    if (xel::provisioning::TimeRecord(final.timeStep, final.startTime, final.serverTime).size() !=
        xel::provisioning::kTimeRecordSize) {
      std::abort();
    }
  }
  return 0;
}
