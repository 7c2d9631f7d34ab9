// Fixed key material of the sealed relying-party list files, and the
// derivation of their 32-byte master key. Every installation uses the same
// values, and the process that produces the list files must use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace xel::crypto {

constexpr std::size_t kListFileMasterKeySize = 32;
constexpr std::size_t kListFileIvSize = 16;

// The list-file key seed: 72 ASCII characters, of which the derivation uses
// the first 32.
extern const char kListFileKeySeed[73];

// The list-file IV: 15 ASCII decimal digits and a zero byte. The device
// identifier uses the same value.
extern const std::uint8_t kListFileIv[kListFileIvSize];

// Derives the master key from the first 32 characters of `seed`:
//   1. expand them as a Rijndael key of 32 bytes for 32-byte blocks; the
//      first eight schedule words W0..W7 are those bytes, first byte most
//      significant;
//   2. X is the ninth schedule word, W0 ^ SubWord(RotWord(W7)) ^ 0x01000000;
//   3. W0 = W0 + X modulo 2^32;
//   4. the key is W0..W7, each written little-endian.
// False (and `out` untouched) when the seed is shorter than 32 characters.
[[nodiscard]] bool DeriveListFileMasterKey(std::string_view seed,
                                           std::uint8_t out[kListFileMasterKeySize]);

// DeriveListFileMasterKey of kListFileKeySeed.
void ListFileMasterKey(std::uint8_t out[kListFileMasterKeySize]);

// The flags of the envelope object that seals and opens list files (no
// container; failures return false rather than throw). A list file is sealed
// or opened with a fresh object each time:
//
//   WinAESwithHMAC envelope(nullptr, kListFileEnvelopeFlags);
//   std::uint8_t key[kListFileMasterKeySize];
//   ListFileMasterKey(key);
//   bool ok = envelope.SetKeyWithIv(key, sizeof(key), kListFileIv, kListFileIvSize);
//   platform::SecureZero(key, sizeof(key));
//   ... envelope.Encrypt / envelope.Decrypt ...
constexpr std::uint32_t kListFileEnvelopeFlags = 17;

}  // namespace xel::crypto
