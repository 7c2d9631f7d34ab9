// Opens arbitrary bytes as a sealed list file: Decrypt must refuse or open
// them without reading or writing outside the buffer, and whatever it opens
// must seal back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/listfilekey.h"
#include "crypto/winaes.h"

using xel::crypto::DWORD;
using xel::crypto::WinAESwithHMAC;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 20) return 0;
  std::uint8_t key[xel::crypto::kListFileMasterKeySize];
  xel::crypto::ListFileMasterKey(key);

  // The first byte picks the capacity the caller claims, so that capacities
  // below the sealed length are exercised too.
  const std::size_t slack = size > 0 ? data[0] % 4 : 0;
  std::vector<std::uint8_t> buffer(data, data + size);
  const DWORD sealedLength = static_cast<DWORD>(size);
  const DWORD capacity = slack == 0 && size > 0 ? sealedLength - 1 : sealedLength;

  WinAESwithHMAC envelope(nullptr, xel::crypto::kListFileEnvelopeFlags);
  if (!envelope.SetKeyWithIv(key, sizeof(key), xel::crypto::kListFileIv,
                             xel::crypto::kListFileIvSize)) {
    std::abort();
  }
  DWORD plainLength = 0;
  if (!envelope.Decrypt(buffer.data(), capacity, sealedLength, &plainLength)) {
    if (plainLength != 0) std::abort();
    // A refused buffer is left as it came.
    if (size > 0 && std::memcmp(buffer.data(), data, size) != 0 && sealedLength >= 64 &&
        capacity >= sealedLength) {
      std::abort();
    }
    return 0;
  }
  if (plainLength + 64 != sealedLength) std::abort();
  std::vector<std::uint8_t> again(buffer.begin(), buffer.begin() + plainLength);
  again.resize(WinAESwithHMAC::RequiredBufferSize(plainLength));
  DWORD resealed = 0;
  WinAESwithHMAC sealer(nullptr, xel::crypto::kListFileEnvelopeFlags);
  if (!sealer.SetKeyWithIv(key, sizeof(key), xel::crypto::kListFileIv,
                           xel::crypto::kListFileIvSize) ||
      !sealer.Encrypt(again.data(), static_cast<DWORD>(again.size()), plainLength, &resealed) ||
      resealed != sealedLength || std::memcmp(again.data(), data, size) != 0) {
    std::abort();
  }
  return 0;
}
