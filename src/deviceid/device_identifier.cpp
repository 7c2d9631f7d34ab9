/*
 * Builds the device identifier in these steps: hash the machine's hardware part, add the time and
 * the sibling identifier, serialize, encrypt under the domain's key, and write the Base64 text
 * joined to the domain by "@". DecodeDeviceIdentifier runs the same steps in reverse, splitting at
 * the first "@", decoding, decrypting and parsing, and names the step that failed. Serialize and
 * Parse share the fixed 37-byte layout, with the kind byte at offset 36 and the sibling identifier
 * after it.
 */
#include "deviceid/device_identifier.h"

#include <cstring>
#include <optional>

#include "deviceid/base64.h"
#include "deviceid/hardware_part.h"
#include "deviceid/identifier_cipher.h"
#include "deviceid/sibling_identifier.h"
#include "platform/clock.h"
#include "platform/crypt.h"

namespace xel::deviceid {

namespace {

using namespace xel::platform;

// This is the largest enumerator, so parsing accepts kinds 0 to 3 only.
constexpr std::uint8_t kHighestSourceKind = static_cast<std::uint8_t>(SourceKind::AdapterAddress);

// capacity > length + 1.5 x ciphertext + 2, in whole numbers. The Base64
// text of a ciphertext of n bytes (a multiple of 16) is at most 1.5 x n
// characters, so the text, "@", the domain and the terminator then fit.
bool CapacityAllows(std::size_t capacity, std::size_t domainLength, std::size_t ciphertextLength) {
  // The rule is doubled to avoid fractions. Example: an 11-byte domain with a 48-byte ciphertext
  // needs 2 x capacity > 170, so capacity is at least 86, while the text takes 64 + 1 + 11 + 1 =
  // 77 bytes.
  return 2 * static_cast<unsigned long long>(capacity) >
         2ull * domainLength + 3ull * ciphertextLength + 4;
}

}  // namespace

std::string SerializeDeviceIdentifierBlock(const DeviceIdentifierBlock& block) {
  std::string bytes;
  bytes.reserve(kFixedBlockSize + block.SiblingId.size());
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((block.Time >> shift) & 0xFF));
  }
  bytes.append(reinterpret_cast<const char*>(block.Digest.data()), block.Digest.size());
  bytes.push_back(static_cast<char>(block.Kind));
  bytes += block.SiblingId;
  return bytes;
}

bool ParseDeviceIdentifierBlock(std::string_view bytes, DeviceIdentifierBlock* block) {
  if (bytes.size() < kFixedBlockSize) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint8_t kind = b[36];
  // Both checks come before any write, so a rejected block leaves *block untouched.
  if (kind > kHighestSourceKind) return false;
  block->Time = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
  std::memcpy(block->Digest.data(), b + 4, block->Digest.size());
  block->Kind = kind;
  // Every byte past the fixed part becomes the sibling identifier, which is empty for exactly 37
  // bytes.
  block->SiblingId.assign(bytes.substr(kFixedBlockSize));
  return true;
}

bool ComputeDeviceIdentifier(const char* domain, char* output, std::size_t capacity) {
  DeviceIdentifierBlock block;
  return ComputeDeviceIdentifier(domain, output, capacity, &block);
}

bool ComputeDeviceIdentifier(const char* domain, char* output, std::size_t capacity,
                             DeviceIdentifierBlock* block) {
  // An empty domain is refused here, before any hardware is read.
  if (domain == nullptr || output == nullptr || block == nullptr || *domain == '\0') return false;
  const std::string_view site(domain);

  const HardwarePart part = ReadHardwarePart();
  DeviceIdentifierBlock plain;
  // Only the low 32 bits of the seconds are kept.
  plain.Time = static_cast<std::uint32_t>(Time64());
  if (!Hash(HashAlg::Sha256, part.Bytes.data(), part.Bytes.size(), plain.Digest.data())) {
    return false;
  }
  plain.Kind = static_cast<std::uint8_t>(part.Kind);
  // Without a sibling identifier the block is 37 bytes, which CiphertextSize turns into 48.
  if (std::optional<std::string> sibling = ReadSiblingMachineIdentifier()) {
    plain.SiblingId = std::move(*sibling);
  }
  const std::string bytes = SerializeDeviceIdentifierBlock(plain);

  // The ciphertext's length is known before the key is derived: a buffer
  // that cannot take the result fails without running the derivation.
  if (!CapacityAllows(capacity, site.size(), CiphertextSize(bytes.size()))) return false;
  std::string ciphertext;
  if (!EncryptDeviceIdBlock(site, bytes, &ciphertext)) return false;
  const std::string text = Base64Encode(ciphertext) + "@" + std::string(site);
  // The check is repeated with the actual ciphertext length, and text.size() < capacity leaves
  // room for the terminator that the memcpy also copies.
  if (!CapacityAllows(capacity, site.size(), ciphertext.size()) || text.size() >= capacity) {
    return false;
  }
  std::memcpy(output, text.c_str(), text.size() + 1);
  *block = std::move(plain);
  return true;
}

bool DecodeDeviceIdentifier(std::string_view identifier, std::string* domain,
                            DeviceIdentifierBlock* block, std::string* error) {
  const std::size_t at = identifier.find('@');
  if (at == std::string_view::npos) {
    *error = "no \"@\" between the Base64 text and the domain";
    return false;
  }
  // Everything after the first "@" is the domain, further "@" characters included.
  const std::string_view site = identifier.substr(at + 1);
  if (site.empty()) {
    *error = "no domain after the \"@\"";
    return false;
  }
  if (site.find('\0') != std::string_view::npos) {
    *error = "the domain contains a zero byte";
    return false;
  }
  std::string ciphertext;
  // An empty Base64 part decodes to nothing and is refused here.
  if (!Base64Decode(identifier.substr(0, at), &ciphertext) || ciphertext.empty()) {
    *error = "the text before the \"@\" is not Base64";
    return false;
  }
  if (ciphertext.size() % kAesBlockSize != 0) {
    *error = "the ciphertext is " + std::to_string(ciphertext.size()) +
             " bytes, not a whole number of 16-byte blocks";
    return false;
  }
  std::string bytes;
  if (!DecryptDeviceIdBlock(site, ciphertext, &bytes)) {
    *error = "the ciphertext does not decrypt under the key of \"" + std::string(site) +
             "\" (another domain, salt or IV, or a damaged identifier)";
    return false;
  }
  // Parsing fails on either the length or the kind; bytes[36] is read only in the second branch,
  // where at least 37 bytes exist.
  if (!ParseDeviceIdentifierBlock(bytes, block)) {
    *error = bytes.size() < kFixedBlockSize
                 ? "the decrypted block is " + std::to_string(bytes.size()) +
                       " bytes, shorter than " + std::to_string(kFixedBlockSize)
                 : "the decrypted block names the unknown source kind " +
                       std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(bytes[36])));
    return false;
  }
  *domain = std::string(site);
  return true;
}

}  // namespace xel::deviceid
