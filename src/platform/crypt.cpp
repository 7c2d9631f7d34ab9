#include "platform/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace xel::platform {

namespace {

constexpr int kHashCount = 5;

int Index(HashAlg alg) { return static_cast<int>(alg); }

const char* DigestName(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha1:
      return "SHA1";
    case HashAlg::Sha224:
      return "SHA2-224";
    case HashAlg::Sha256:
      return "SHA2-256";
    case HashAlg::Sha384:
      return "SHA2-384";
    case HashAlg::Sha512:
      return "SHA2-512";
  }
  return nullptr;
}

bool ValidAlg(HashAlg alg) { return Index(alg) >= 0 && Index(alg) < kHashCount; }

// Everything fetched from OpenSSL, once per process. Fetching an algorithm
// goes through OpenSSL's method store (a lock and a name lookup); doing it
// per call costs more than the hashing of a short message, so the digests
// and RC4 are fetched here and shared read-only by every thread.
//
// A library context of our own holds the default provider and the legacy
// provider (RC4 lives only there). Loading the legacy provider into the
// process-wide default context would change what every other OpenSSL user in
// the process (libcurl, say) sees; a private context keeps that contained.
// The objects live until the process ends: freeing them from a static
// destructor could race OpenSSL's own exit-time cleanup.
struct Algorithms {
  OSSL_LIB_CTX* libctx = nullptr;
  EVP_MD* digests[kHashCount] = {};
  EVP_CIPHER* rc4 = nullptr;

  Algorithms() {
    libctx = OSSL_LIB_CTX_new();
    if (libctx == nullptr) return;
    // The default provider must be loaded explicitly once any provider is.
    OSSL_PROVIDER_load(libctx, "default");
    OSSL_PROVIDER_load(libctx, "legacy");
    for (int i = 0; i < kHashCount; ++i) {
      digests[i] = EVP_MD_fetch(libctx, DigestName(static_cast<HashAlg>(i)), nullptr);
    }
    rc4 = EVP_CIPHER_fetch(libctx, "RC4", nullptr);
  }
};

const Algorithms& Algs() {
  static const Algorithms* algorithms = new Algorithms();
  return *algorithms;
}

const EVP_MD* Digest(HashAlg alg) { return ValidAlg(alg) ? Algs().digests[Index(alg)] : nullptr; }

// Each thread keeps one digest context for HMAC: re-initialising a context
// for the same digest reuses its state object instead of allocating two per
// call, which is a sixth of the cost of a short HMAC. After a finished HMAC
// the context holds only the final outer digest (the MAC itself), never a
// keyed intermediate state; after a failure it is freed.
struct ThreadDigestContext {
  EVP_MD_CTX* ctx = nullptr;
  ~ThreadDigestContext() { EVP_MD_CTX_free(ctx); }
};

thread_local ThreadDigestContext t_hmacContext;

EVP_MD_CTX* HmacContext() {
  if (t_hmacContext.ctx == nullptr) t_hmacContext.ctx = EVP_MD_CTX_new();
  return t_hmacContext.ctx;
}

void DropHmacContext() {
  EVP_MD_CTX_free(t_hmacContext.ctx);
  t_hmacContext.ctx = nullptr;
}

}  // namespace

std::size_t HashSize(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha1:
      return 20;
    case HashAlg::Sha224:
      return 28;
    case HashAlg::Sha256:
      return 32;
    case HashAlg::Sha384:
      return 48;
    case HashAlg::Sha512:
      return 64;
  }
  return 0;
}

bool Hash(HashAlg alg, const void* data, std::size_t size, std::uint8_t* out) {
  const EVP_MD* md = Digest(alg);
  if (md == nullptr || out == nullptr || (data == nullptr && size != 0)) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned int written = 0;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
            (size == 0 || EVP_DigestUpdate(ctx, data, size) == 1) &&
            EVP_DigestFinal_ex(ctx, out, &written) == 1 && written == HashSize(alg);
  EVP_MD_CTX_free(ctx);
  return ok;
}

struct HashContext::Impl {
  EVP_MD_CTX* ctx = nullptr;
  HashAlg alg;
  bool usable = false;
};

HashContext::HashContext(HashAlg alg) : impl_(new Impl) {
  impl_->alg = alg;
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) return;
  impl_->ctx = EVP_MD_CTX_new();
  impl_->usable = impl_->ctx != nullptr && EVP_DigestInit_ex2(impl_->ctx, md, nullptr) == 1;
}

HashContext::~HashContext() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

bool HashContext::Update(const void* data, std::size_t size) {
  if (!impl_->usable || (data == nullptr && size != 0)) return false;
  if (size == 0) return true;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) {
    impl_->usable = false;
    return false;
  }
  return true;
}

bool HashContext::Final(std::uint8_t* out) {
  if (!impl_->usable || out == nullptr) return false;
  impl_->usable = false;
  unsigned int written = 0;
  return EVP_DigestFinal_ex(impl_->ctx, out, &written) == 1 && written == HashSize(impl_->alg);
}

bool HashChain(HashAlg alg, const void* data, std::size_t size, std::uint32_t rounds,
               std::uint8_t* out) {
  const EVP_MD* md = Digest(alg);
  if (md == nullptr || out == nullptr || rounds == 0 || (data == nullptr && size != 0)) {
    return false;
  }
  const std::size_t hashSize = HashSize(alg);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  std::uint8_t link[64] = {};
  unsigned int written = 0;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
            (size == 0 || EVP_DigestUpdate(ctx, data, size) == 1) &&
            EVP_DigestFinal_ex(ctx, link, &written) == 1 && written == hashSize;
  for (std::uint32_t i = 1; ok && i < rounds; ++i) {
    ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, link, hashSize) == 1 &&
         EVP_DigestFinal_ex(ctx, link, &written) == 1 && written == hashSize;
  }
  // Freeing the context clears the last state it held.
  EVP_MD_CTX_free(ctx);
  if (ok) std::memcpy(out, link, hashSize);
  SecureZero(link, sizeof link);
  if (!ok) SecureZero(out, hashSize);
  return ok;
}

// HMAC (RFC 2104) over the pre-fetched digest. OpenSSL 3.0's HMAC MAC
// object fetches or re-creates three digest contexts on every key, which
// costs more than twice the hashing itself for the short messages of the
// security-code computation; composing the two keyed passes here keeps the
// digest work in OpenSSL and leaves no keyed state behind: the padded key
// and the inner digest sit on the stack and are wiped, and the digest
// context ends on the outer digest (or is freed after a failure).
bool Hmac(HashAlg alg, const void* key, std::size_t keySize, const void* data, std::size_t size,
          std::uint8_t* out) {
  const EVP_MD* md = Digest(alg);
  if (md == nullptr || out == nullptr || (key == nullptr && keySize != 0) ||
      (data == nullptr && size != 0)) {
    return false;
  }
  constexpr std::size_t kMaxBlock = 128;  // SHA-384 and SHA-512
  const std::size_t hashSize = HashSize(alg);
  const int blockInt = EVP_MD_get_block_size(md);
  if (blockInt <= 0 || static_cast<std::size_t>(blockInt) > kMaxBlock) return false;
  const auto block = static_cast<std::size_t>(blockInt);

  EVP_MD_CTX* ctx = HmacContext();
  if (ctx == nullptr) return false;
  std::uint8_t pad[kMaxBlock] = {};
  std::uint8_t inner[64] = {};
  unsigned int written = 0;
  bool ok = true;
  // A key longer than the block is replaced by its digest.
  if (keySize > block) {
    ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, key, keySize) == 1 &&
         EVP_DigestFinal_ex(ctx, pad, &written) == 1 && written == hashSize;
  } else if (keySize != 0) {
    std::memcpy(pad, key, keySize);
  }
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       (size == 0 || EVP_DigestUpdate(ctx, data, size) == 1) &&
       EVP_DigestFinal_ex(ctx, inner, &written) == 1 && written == hashSize;
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5C;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       EVP_DigestUpdate(ctx, inner, hashSize) == 1 && EVP_DigestFinal_ex(ctx, out, &written) == 1 &&
       written == hashSize;
  SecureZero(pad, sizeof pad);
  SecureZero(inner, sizeof inner);
  if (!ok) {
    // Freeing clears whatever keyed state a failed step left behind.
    DropHmacContext();
    SecureZero(out, hashSize);
  }
  return ok;
}

struct HmacKey::Impl {
  HashAlg alg = HashAlg::Sha1;
  EVP_MD_CTX* inner = nullptr;  // after the key's inner padded block
  EVP_MD_CTX* outer = nullptr;  // after the key's outer padded block
  EVP_MD_CTX* work = nullptr;   // each MAC's passes
  ~Impl() {
    // Freeing a digest context wipes its state.
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(work);
  }
};

HmacKey::~HmacKey() { Clear(); }

void HmacKey::Clear() {
  delete impl_;
  impl_ = nullptr;
}

bool HmacKey::SetKey(HashAlg alg, const void* key, std::size_t keySize) {
  Clear();
  const EVP_MD* md = Digest(alg);
  if (md == nullptr || (key == nullptr && keySize != 0)) return false;
  constexpr std::size_t kMaxBlock = 128;
  const int blockInt = EVP_MD_get_block_size(md);
  if (blockInt <= 0 || static_cast<std::size_t>(blockInt) > kMaxBlock) return false;
  const auto block = static_cast<std::size_t>(blockInt);

  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  impl->inner = EVP_MD_CTX_new();
  impl->outer = EVP_MD_CTX_new();
  impl->work = EVP_MD_CTX_new();
  if (impl->inner == nullptr || impl->outer == nullptr || impl->work == nullptr) return false;
  std::uint8_t pad[kMaxBlock] = {};
  unsigned int written = 0;
  bool ok = true;
  // A key longer than the block is replaced by its digest.
  if (keySize > block) {
    ok = EVP_DigestInit_ex2(impl->work, md, nullptr) == 1 &&
         EVP_DigestUpdate(impl->work, key, keySize) == 1 &&
         EVP_DigestFinal_ex(impl->work, pad, &written) == 1 && written == HashSize(alg);
  } else if (keySize != 0) {
    std::memcpy(pad, key, keySize);
  }
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  ok = ok && EVP_DigestInit_ex2(impl->inner, md, nullptr) == 1 &&
       EVP_DigestUpdate(impl->inner, pad, block) == 1;
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5C;
  ok = ok && EVP_DigestInit_ex2(impl->outer, md, nullptr) == 1 &&
       EVP_DigestUpdate(impl->outer, pad, block) == 1;
  SecureZero(pad, sizeof pad);
  if (!ok) return false;  // the contexts go, and their states with them
  impl_ = impl.release();
  return true;
}

bool HmacKey::Mac(const void* data, std::size_t size, std::uint8_t* out) {
  if (impl_ == nullptr || out == nullptr || (data == nullptr && size != 0)) return false;
  const std::size_t hashSize = HashSize(impl_->alg);
  std::uint8_t inner[64] = {};
  unsigned int written = 0;
  EVP_MD_CTX* work = impl_->work;
  bool ok = EVP_MD_CTX_copy_ex(work, impl_->inner) == 1 &&
            (size == 0 || EVP_DigestUpdate(work, data, size) == 1) &&
            EVP_DigestFinal_ex(work, inner, &written) == 1 && written == hashSize &&
            EVP_MD_CTX_copy_ex(work, impl_->outer) == 1 &&
            EVP_DigestUpdate(work, inner, hashSize) == 1 &&
            EVP_DigestFinal_ex(work, out, &written) == 1 && written == hashSize;
  SecureZero(inner, sizeof inner);
  if (!ok) {
    // A failed step may have left a keyed state in the working context.
    EVP_MD_CTX_reset(work);
    SecureZero(out, hashSize);
  }
  return ok;
}

bool Rc4(const void* key, std::size_t keySize, void* data, std::size_t size) {
  const EVP_CIPHER* rc4 = Algs().rc4;
  if (rc4 == nullptr || key == nullptr || keySize == 0 || keySize > INT_MAX ||
      (data == nullptr && size != 0)) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // RC4's default key length is 16 bytes; any other length must be set on
  // the context before the key is given, or the key would be cut or read
  // past its end.
  bool ok = EVP_CipherInit_ex2(ctx, rc4, nullptr, nullptr, 1, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keySize)) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, static_cast<const unsigned char*>(key), nullptr, 1,
                               nullptr) == 1;
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (ok && done < size) {
    int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1u << 30));
    int outLen = 0;
    ok = EVP_CipherUpdate(ctx, bytes + done, &outLen, bytes + done, chunk) == 1 && outLen == chunk;
    done += static_cast<std::size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool RandomBytes(void* out, std::size_t size) {
  if (size == 0) return true;
  if (out == nullptr) return false;
  OSSL_LIB_CTX* libctx = Algs().libctx;
  if (libctx == nullptr) return false;
  return RAND_bytes_ex(libctx, static_cast<unsigned char*>(out), size, 0) == 1;
}

void SecureZero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool ConstantTimeEqual(const void* a, const void* b, std::size_t size) {
  if (size == 0) return true;
  if (a == nullptr || b == nullptr) return false;
  return CRYPTO_memcmp(a, b, size) == 0;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  std::uint8_t bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return E_FAIL;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  guid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
                static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return S_OK;
}

int StringFromGUID2(const GUID& guid, char16_t* out, int size) {
  constexpr int kLength = 39;  // 38 characters and the terminator
  if (out == nullptr || size < kLength) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  int pos = 0;
  auto put = [&](char c) { out[pos++] = static_cast<char16_t>(c); };
  auto hex = [&](std::uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(kHex[(value >> shift) & 0xF]);
  };
  put('{');
  hex(guid.Data1, 8);
  put('-');
  hex(guid.Data2, 4);
  put('-');
  hex(guid.Data3, 4);
  put('-');
  hex(guid.Data4[0], 2);
  hex(guid.Data4[1], 2);
  put('-');
  for (int i = 2; i < 8; ++i) hex(guid.Data4[i], 2);
  put('}');
  out[pos++] = u'\0';
  return pos;
}

}  // namespace xel::platform
