// The device identifier: a per-site, time-stamped, encrypted identifier of
// the machine, written into a hidden input of the pages of ID sites.
//
// The plain block, in order:
//   4 bytes   the time in seconds since 1970-01-01 UTC, low 32 bits,
//             most significant byte first
//   32 bytes  SHA-256 of the hardware part (hardware_part.h)
//   1 byte    the source kind
//   m bytes   the sibling machine identifier (sibling_identifier.h) as 8-bit
//             text without terminator; none: m = 0
// It is encrypted under the key of the site's domain (identifier_cipher.h)
// and written as Base64 of the ciphertext, "@", the domain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xel::deviceid {

// What the add-on writes instead when no identifier can be computed.
inline constexpr char kDummyDeviceId[] = "DummyDeviceID";

// The size of the output buffer the add-on passes.
inline constexpr std::size_t kDeviceIdBufferSize = 1024;

// The block without the sibling identifier.
inline constexpr std::size_t kFixedBlockSize = 4 + 32 + 1;

struct DeviceIdentifierBlock {
  std::uint32_t Time = 0;
  std::array<std::uint8_t, 32> Digest{};
  std::uint8_t Kind = 0;
  std::string SiblingId;  // empty when there is none
};

// Computes the identifier for `domain` (8-bit text) into `output`, with its
// terminator. It is produced only when `capacity` exceeds the domain's
// length + 1.5 x the ciphertext's length + 2. False, with `output` left as
// it was, on a null or empty domain, a null output, too small a capacity or
// any hashing or encryption failure; the caller then uses kDummyDeviceId.
// A machine without any hardware source still gets an identifier (source
// kind 0, the digest of nothing). The SMBIOS table is read on the first call
// and kept for the process; everything else is computed on every call, so
// two identifiers for one site differ in their time stamp and ciphertext.
[[nodiscard]] bool ComputeDeviceIdentifier(const char* domain, char* output, std::size_t capacity);

// The same, also handing back the block that was encrypted (for tools).
[[nodiscard]] bool ComputeDeviceIdentifier(const char* domain, char* output, std::size_t capacity,
                                           DeviceIdentifierBlock* block);

// The block as bytes, and back. Parsing fails on fewer than kFixedBlockSize
// bytes or a source kind above 3.
std::string SerializeDeviceIdentifierBlock(const DeviceIdentifierBlock& block);
[[nodiscard]] bool ParseDeviceIdentifierBlock(std::string_view bytes, DeviceIdentifierBlock* block);

// Reads an identifier as the receiving service does: takes the domain after
// the first "@", derives its key, decrypts the Base64 text before it and
// parses the block. False with a one-line reason in `error` on malformed
// text, a wrong domain (or salt or IV), or a damaged block.
[[nodiscard]] bool DecodeDeviceIdentifier(std::string_view identifier, std::string* domain,
                                          DeviceIdentifierBlock* block, std::string* error);

}  // namespace xel::deviceid
