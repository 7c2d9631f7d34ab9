// The cipher of the device identifier: a per-site AES-128 key derived from
// the site's domain and the device-identifier salt, and AES-128-CBC with
// PKCS #7 padding under the list-file IV.
//
//   c   = 17 x (the sum of the first min(length, 4) bytes of the domain,
//         each taken as unsigned)
//   H0  = domain || salt
//   Hi  = SHA-256(Hi-1), i = 1 .. c
//   key = the first 16 bytes of Hc
//
// The service that reads identifiers derives the same key from the domain
// after the "@", so it needs the same salt and IV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xel::deviceid {

inline constexpr std::size_t kDeviceIdSaltSize = 8;
// The device-identifier salt, the same on every installation.
extern const std::uint8_t kDeviceIdSalt[kDeviceIdSaltSize];

inline constexpr std::size_t kDeviceIdKeySize = 16;

// The iteration count c of `domain`; 0 for an empty domain.
std::uint32_t KeyDerivationRounds(std::string_view domain);

// The AES-128 key of `domain`. False (and `key` wiped) for an empty domain,
// one with a zero byte in it, or a hashing failure.
[[nodiscard]] bool DeriveDeviceIdKey(std::string_view domain, std::uint8_t key[kDeviceIdKeySize]);

// Encrypts `block` (at least one byte) under the key of `domain`: the
// ciphertext is the block's length rounded up to the next multiple of 16,
// always at least one byte longer. False on any failure.
[[nodiscard]] bool EncryptDeviceIdBlock(std::string_view domain, std::string_view block,
                                        std::string* ciphertext);

// The reverse, as the receiving service does it. False on a ciphertext that
// is not whole blocks, bad padding (a wrong domain, salt or IV, or a damaged
// text) or any other failure.
[[nodiscard]] bool DecryptDeviceIdBlock(std::string_view domain, std::string_view ciphertext,
                                        std::string* block);

// The length of the ciphertext of a block of `blockSize` bytes.
constexpr std::size_t CiphertextSize(std::size_t blockSize) { return (blockSize / 16 + 1) * 16; }

}  // namespace xel::deviceid
