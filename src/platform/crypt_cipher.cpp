// Password-based keys and AES-128-CBC of platform/crypt.h, kept apart from
// the hashes so each file stays about one family of primitives.
#include <openssl/evp.h>

#include <climits>

#include "platform/crypt.h"

namespace xel::platform {

bool Pbkdf2HmacSha1(const void* password, std::size_t passwordSize, const void* salt,
                    std::size_t saltSize, std::uint32_t iterations, std::uint8_t* out,
                    std::size_t outSize) {
  // OpenSSL's PKCS5_PBKDF2_HMAC takes every length and the iteration count as int, so a size or
  // count above INT_MAX is refused here. A count of 0 and an empty output are refused as well.
  if (out == nullptr || outSize == 0 || iterations == 0 || passwordSize > INT_MAX ||
      saltSize > INT_MAX || outSize > INT_MAX || iterations > INT_MAX) {
    return false;
  }
  // A null password or salt is passed as this static byte, so OpenSSL always receives a non-null
  // buffer alongside the given length.
  static const char kEmpty[1] = {0};
  return PKCS5_PBKDF2_HMAC(password ? static_cast<const char*>(password) : kEmpty,
                           static_cast<int>(passwordSize),
                           salt ? static_cast<const unsigned char*>(salt)
                                : reinterpret_cast<const unsigned char*>(kEmpty),
                           static_cast<int>(saltSize), static_cast<int>(iterations), EVP_sha1(),
                           static_cast<int>(outSize), out) == 1;
}

namespace {

// Shared body of both directions. The whole input passes through one Update and one Final into a
// buffer one block longer than the input. That covers encryption, where PKCS #7 adds 1 to 16 bytes
// (32 bytes in gives 48 out), and decryption, which only shrinks.
bool Aes128Cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const void* data,
               std::size_t size, std::string* out) {
  out->clear();
  // The INT_MAX minus one block bound keeps the buffer size, size + 16, representable as the int
  // lengths OpenSSL takes.
  if (key == nullptr || iv == nullptr || (data == nullptr && size != 0) ||
      size > static_cast<std::size_t>(INT_MAX) - kAesBlockSize) {
    return false;
  }
  // Ciphertext must be a non-zero whole number of blocks: 20 bytes or 0 bytes fails here, before
  // any cipher call.
  if (!encrypt && (size == 0 || size % kAesBlockSize != 0)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  std::string buffer(size + kAesBlockSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(buffer.data());
  int written = 0;
  int last = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 1) == 1 &&
            EVP_CipherUpdate(ctx, dst, &written, static_cast<const unsigned char*>(data),
                             static_cast<int>(size)) == 1 &&
            EVP_CipherFinal_ex(ctx, dst + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) {
    // Update and Final report their lengths separately. Decrypting 32 bytes whose last block is
    // all padding gives 16 + 0 = 16 bytes.
    out->assign(buffer.data(), static_cast<std::size_t>(written + last));
  }
  // The scratch buffer holds plaintext in one direction, so it is wiped whatever the outcome.
  // `out` was cleared on entry and stays empty on failure.
  SecureZero(buffer.data(), buffer.size());
  return ok;
}

}  // namespace

bool Aes128CbcEncrypt(const std::uint8_t* key, const std::uint8_t* iv, const void* data,
                      std::size_t size, std::string* out) {
  return Aes128Cbc(true, key, iv, data, size, out);
}

bool Aes128CbcDecrypt(const std::uint8_t* key, const std::uint8_t* iv, const void* data,
                      std::size_t size, std::string* out) {
  return Aes128Cbc(false, key, iv, data, size, out);
}

}  // namespace xel::platform
