/*
 * Derives a per-domain AES-128 key by hashing domain and salt with SHA-256 a domain-dependent
 * number of times. With that key, it encrypts or decrypts the serialized block by AES-128-CBC
 * under the list-file IV. Each key lives in a KeyBuffer on the stack and is wiped on every exit.
 */
#include "deviceid/identifier_cipher.h"

#include <algorithm>

#include "crypto/listfilekey.h"
#include "platform/crypt.h"

namespace xel::deviceid {

namespace {

using namespace xel::platform;

static_assert(crypto::kListFileIvSize == kAesBlockSize, "the IV is one AES block");
static_assert(kDeviceIdKeySize == kAes128KeySize);

// Wipes a key when it goes out of scope, on every path.
struct KeyBuffer {
  std::uint8_t bytes[kDeviceIdKeySize] = {};
  ~KeyBuffer() { SecureZero(bytes, sizeof bytes); }
};

}  // namespace

const std::uint8_t kDeviceIdSalt[kDeviceIdSaltSize] = {0x43, 0xad, 0x28, 0x2c,
                                                       0x97, 0xf7, 0x96, 0x54};

std::uint32_t KeyDerivationRounds(std::string_view domain) {
  std::uint32_t sum = 0;
  // Only the first four bytes count, each taken as unsigned: for "abcd" the sum is 97 + 98 + 99 +
  // 100 = 394, giving 6698 rounds.
  for (std::size_t i = 0; i < std::min<std::size_t>(domain.size(), 4); ++i) {
    sum += static_cast<std::uint8_t>(domain[i]);
  }
  return 17 * sum;
}

bool DeriveDeviceIdKey(std::string_view domain, std::uint8_t key[kDeviceIdKeySize]) {
  // Zeroed first, so a false return never leaves an earlier key in the caller's buffer.
  SecureZero(key, kDeviceIdKeySize);
  // The domain is text: a zero byte would end it for every other reader, and
  // leading zero bytes would leave no rounds to run.
  if (domain.empty() || domain.find('\0') != std::string_view::npos) return false;
  std::string seed(domain);
  seed.append(reinterpret_cast<const char*>(kDeviceIdSalt), kDeviceIdSaltSize);
  std::uint8_t digest[32];
  const bool ok =
      HashChain(HashAlg::Sha256, seed.data(), seed.size(), KeyDerivationRounds(domain), digest);
  // Only the first 16 of the 32 digest bytes become the key, and the digest is wiped whether or
  // not hashing succeeded.
  if (ok) std::copy(digest, digest + kDeviceIdKeySize, key);
  SecureZero(digest, sizeof digest);
  return ok;
}

bool EncryptDeviceIdBlock(std::string_view domain, std::string_view block,
                          std::string* ciphertext) {
  ciphertext->clear();
  if (block.empty()) return false;
  KeyBuffer key;
  if (!DeriveDeviceIdKey(domain, key.bytes)) return false;
  // The length check confirms the padded size: 37 bytes must give 48 and 48 bytes must give 64.
  return Aes128CbcEncrypt(key.bytes, crypto::kListFileIv, block.data(), block.size(), ciphertext) &&
         ciphertext->size() == CiphertextSize(block.size());
}

bool DecryptDeviceIdBlock(std::string_view domain, std::string_view ciphertext,
                          std::string* block) {
  block->clear();
  // Partial blocks are refused before the key is derived, so no rounds run for a text that cannot
  // decrypt.
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) return false;
  KeyBuffer key;
  if (!DeriveDeviceIdKey(domain, key.bytes)) return false;
  return Aes128CbcDecrypt(key.bytes, crypto::kListFileIv, ciphertext.data(), ciphertext.size(),
                          block);
}

}  // namespace xel::deviceid
