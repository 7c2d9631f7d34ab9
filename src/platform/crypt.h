// Cryptographic services of the platform (the CryptoAPI stand-in), backed by
// OpenSSL 3. Product code never includes OpenSSL itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace xel::platform {

enum class HashAlg { Sha1, Sha224, Sha256, Sha384, Sha512 };

// Digest length in bytes (20, 28, 32, 48, 64).
std::size_t HashSize(HashAlg alg);

// One-shot digest into `out` (HashSize bytes). False on failure.
[[nodiscard]] bool Hash(HashAlg alg, const void* data, std::size_t size, std::uint8_t* out);

// Incremental digest.
class HashContext {
 public:
  explicit HashContext(HashAlg alg);
  ~HashContext();
  HashContext(const HashContext&) = delete;
  HashContext& operator=(const HashContext&) = delete;
  [[nodiscard]] bool Update(const void* data, std::size_t size);
  // Writes HashSize bytes; the context cannot be updated afterwards.
  [[nodiscard]] bool Final(std::uint8_t* out);

 private:
  struct Impl;
  Impl* impl_;
};

// Iterated digest: H0 = data, Hi = digest of Hi-1 for i = 1 .. rounds;
// `out` receives H(rounds) (HashSize bytes). One digest context serves every
// round, so a long chain costs the hashing and little else. False when
// `rounds` is 0 (nothing written) or on a failure (`out` wiped); the
// intermediate digests are wiped either way.
[[nodiscard]] bool HashChain(HashAlg alg, const void* data, std::size_t size, std::uint32_t rounds,
                             std::uint8_t* out);

// HMAC over any key length (keys longer than the block are hashed first, as
// RFC 2104 says). `out` receives HashSize bytes. False on failure.
[[nodiscard]] bool Hmac(HashAlg alg, const void* key, std::size_t keySize, const void* data,
                        std::size_t size, std::uint8_t* out);

// HMAC under one key that is used again and again: the key's two padded
// blocks are hashed once, when the key is set, and each MAC continues from
// copies of those two states, so a MAC of a short message costs the two
// blocks of the message and of the inner digest only. The keyed states
// stand for the key itself: they are wiped by Clear, by setting another key,
// and on destruction. One object is for one thread at a time.
class HmacKey {
 public:
  HmacKey() = default;
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // Keys the object (any key length, as Hmac). False on failure, when the
  // object holds no key afterwards.
  [[nodiscard]] bool SetKey(HashAlg alg, const void* key, std::size_t keySize);
  // Whether a key is set.
  bool HasKey() const { return impl_ != nullptr; }
  // The MAC of `data` into `out` (HashSize bytes). False without a key or on
  // failure (`out` wiped).
  [[nodiscard]] bool Mac(const void* data, std::size_t size, std::uint8_t* out);
  // Wipes the keyed states.
  void Clear();

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

// RC4 keystream applied in place (the same call encrypts and decrypts).
[[nodiscard]] bool Rc4(const void* key, std::size_t keySize, void* data, std::size_t size);

// Cryptographically strong random bytes.
[[nodiscard]] bool RandomBytes(void* out, std::size_t size);

// The one wipe function for secrets: cannot be optimised away.
void SecureZero(void* data, std::size_t size);

// Constant-time comparison of two equally long byte strings.
[[nodiscard]] bool ConstantTimeEqual(const void* a, const void* b, std::size_t size);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex, as
// StringFromGUID2: returns the units written including the terminator (39),
// or 0 when `size` is too small.
int StringFromGUID2(const GUID& guid, char16_t* out, int size);

// Password-based key derivation, PBKDF2 (RFC 8018) with HMAC-SHA-1: `outSize`
// bytes from the password, the salt and the iteration count (at least 1).
[[nodiscard]] bool Pbkdf2HmacSha1(const void* password, std::size_t passwordSize, const void* salt,
                                  std::size_t saltSize, std::uint32_t iterations, std::uint8_t* out,
                                  std::size_t outSize);

// AES-128 in CBC mode with PKCS #7 padding, as CryptEncrypt / CryptDecrypt
// with the final flag under a PROV_RSA_AES key. `key` and `iv` are 16 bytes.
// Decryption fails on a length that is not a whole number of blocks and on
// bad padding; the output then holds nothing.
constexpr std::size_t kAes128KeySize = 16;
constexpr std::size_t kAesBlockSize = 16;
[[nodiscard]] bool Aes128CbcEncrypt(const std::uint8_t* key, const std::uint8_t* iv,
                                    const void* data, std::size_t size, std::string* out);
[[nodiscard]] bool Aes128CbcDecrypt(const std::uint8_t* key, const std::uint8_t* iv,
                                    const void* data, std::size_t size, std::string* out);

}  // namespace xel::platform
