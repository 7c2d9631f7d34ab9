// Shared-secret responses from the network: the reader must refuse or read
// any text without faults. The first byte chooses the token kind flags.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t flags = data[0] & 0x60u;
  const std::u16string text =
      xel::platform::Widen(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  xel::provisioning::CServerRequestResponse reader(nullptr);
  // A count near the real bound costs most of a minute per input.
  reader.SetIterationBound(100000);
  xel::store::CNQTokenInfoEx token;
  xel::store::CNQStoreError error;
  if (reader.ParseResponse(text.c_str(), flags, &token, "AC-12345", false, true, u"nonce-1",
                           &error)) {
    (void)reader.CheckCipherDigest(token, &error);
  }
  return 0;
}
