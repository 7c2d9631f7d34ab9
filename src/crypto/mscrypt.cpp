/*
 * Wraps data protection (CryptProtectData and CryptUnprotectData) in a store format that binds
 * each protected blob to a resource ID and guards it with a salted check value. ProtectStoreData
 * calls MakeEntropy, which hashes the ID with the store salt through DoubleHash. It then protects
 * the plaintext and passes the blob to BuildSealedData. UnprotectStoreData runs the other way and
 * checks the check value in OpenSealedData before any unprotect call. Buffers this code allocates
 * come from malloc and are wiped before they are freed; data-protection output goes through
 * LocalFree. The only state that changes is the description kept from the last successful
 * unprotect.
 */
#include "crypto/mscrypt.h"

#include <cstdlib>
#include <cstring>

#include "platform/crypt.h"
#include "platform/text.h"

namespace xel::crypto {

namespace {

using platform::SecureZero;

// The store salt is kept in four pieces and joined only while it is used.
constexpr char kSaltPiece1[] = "2515D28D";
constexpr char kSaltPiece2[] = "01D2D261";
constexpr char kSaltPiece3[] = "87A734CE";
constexpr char kSaltPiece4[] = "16191394";
constexpr std::size_t kSaltPieceLength = 8;
constexpr std::size_t kSaltLength = 4 * kSaltPieceLength;

// The joined salt, zero-terminated; wiped when it goes out of scope.
class StoreSalt {
 public:
  // Copies eight characters from each piece in order and leaves out each piece's own terminator,
  // then writes one zero at index 32 so that c_str() works with strlen.
  StoreSalt() {
    const char* pieces[] = {kSaltPiece1, kSaltPiece2, kSaltPiece3, kSaltPiece4};
    for (std::size_t i = 0; i < 4; ++i) {
      std::memcpy(text_ + i * kSaltPieceLength, pieces[i], kSaltPieceLength);
    }
    text_[kSaltLength] = 0;
  }
  ~StoreSalt() { SecureZero(text_, sizeof(text_)); }
  StoreSalt(const StoreSalt&) = delete;
  StoreSalt& operator=(const StoreSalt&) = delete;
  const char* c_str() const { return text_; }

 private:
  char text_[kSaltLength + 1];
};

bool Empty(const DATA_BLOB* blob) {
  return blob == nullptr || blob->pbData == nullptr || blob->cbData == 0;
}

// A failing platform call's error, never one that reads as a result of ours.
DWORD SystemError() {
  // ERROR_SUCCESS and this class's own result codes become NTE_FAIL. Without that, a platform
  // failure could read as success, as a missing argument or as a check mismatch; a call that
  // failed without setting an error also ends up as NTE_FAIL.
  DWORD error = platform::GetLastError();
  if (error == platform::ERROR_SUCCESS || error == kCryptMissingArgument ||
      error == kCryptCheckValueMismatch || error == kCryptSuccess) {
    return platform::NTE_FAIL;
  }
  return error;
}

// A size of zero is raised to one byte, so a null return always means the allocation failed.
BYTE* Allocate(std::size_t size) { return static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size)); }

// Wipes and frees the data, then resets the blob to {0, null}, so a second call on the same blob
// does nothing. Use it only for buffers from Allocate.
void Release(DATA_BLOB* blob) {
  if (blob->pbData != nullptr) {
    SecureZero(blob->pbData, blob->cbData);
    std::free(blob->pbData);
  }
  *blob = {0, nullptr};
}

}  // namespace

CMSCrypt::~CMSCrypt() { KeepDescription(nullptr); }

// Takes ownership of the description that CryptUnprotectData returned and frees the previous one
// first, so a pointer from LastDescription dangles after the next successful unprotect.
void CMSCrypt::KeepDescription(WCHAR* description) {
  if (lastDescription_ != nullptr) platform::LocalFree(lastDescription_);
  lastDescription_ = description;
}

DWORD CMSCrypt::FreeBuffer(DATA_BLOB* buffer) {
  if (buffer == nullptr) return kCryptMissingArgument;
  Release(buffer);
  return kCryptSuccess;
}

DWORD CMSCrypt::FreeSystemBuffer(DATA_BLOB* buffer) {
  if (buffer == nullptr) return kCryptMissingArgument;
  // LocalFree returns null on success. On failure the blob is left as it was and the platform
  // error comes back through SystemError.
  if (buffer->pbData != nullptr && platform::LocalFree(buffer->pbData) != nullptr) {
    return SystemError();
  }
  *buffer = {0, nullptr};
  return kCryptSuccess;
}

// Computes SHA-1(SHA-1(data | salt)). The salt's characters are appended without their zero, and
// the salt is skipped when it is null or empty. On success `out` receives a new 20-byte malloc
// buffer, which the caller frees with FreeBuffer.
DWORD CMSCrypt::DoubleHash(const DATA_BLOB* data, const char* salt, DATA_BLOB* out) {
  if (Empty(data) || out == nullptr) return kCryptMissingArgument;
  BYTE inner[kCryptDigestSize];
  platform::HashContext first(platform::HashAlg::Sha1);
  bool ok = first.Update(data->pbData, data->cbData) &&
            (salt == nullptr || *salt == 0 || first.Update(salt, std::strlen(salt))) &&
            first.Final(inner);
  BYTE* digest = ok ? Allocate(kCryptDigestSize) : nullptr;
  ok = ok && digest != nullptr &&
       platform::Hash(platform::HashAlg::Sha1, inner, sizeof(inner), digest);
  SecureZero(inner, sizeof(inner));
  if (!ok) {
    const bool noMemory = digest == nullptr;
    std::free(digest);
    return noMemory ? platform::ERROR_NOT_ENOUGH_MEMORY : platform::NTE_FAIL;
  }
  *out = {kCryptDigestSize, digest};
  return kCryptSuccess;
}

// With a non-empty resourceId this is just H(resourceId, store salt). With an empty one it first
// makes a random GUID, hashes its text without salt into a new 20-byte ID and stores it in
// resourceId. The caller then owns that ID.
DWORD CMSCrypt::MakeEntropy(DATA_BLOB* resourceId, DATA_BLOB* entropy) {
  if (resourceId == nullptr || entropy == nullptr) return kCryptMissingArgument;
  if (Empty(resourceId)) {
    platform::GUID guid{};
    platform::HRESULT hr = platform::CoCreateGuid(&guid);
    if (platform::FAILED(hr)) return static_cast<DWORD>(hr);
    WCHAR wide[39];
    // The count includes the terminating zero, and the braced GUID text is 38 characters, so any
    // result other than 39 is treated as failure.
    if (platform::StringFromGUID2(guid, wide, 39) != 39) return kCryptCheckValueMismatch;
    char text[38];
    // GUID text is ASCII, so keeping the low byte of each UTF-16 unit loses nothing. The zero at
    // index 38 is dropped, so only the 38 visible characters are hashed.
    for (int i = 0; i < 38; ++i) text[i] = static_cast<char>(wide[i]);
    DATA_BLOB textBlob{sizeof(text), reinterpret_cast<BYTE*>(text)};
    DATA_BLOB id{0, nullptr};
    DWORD result = DoubleHash(&textBlob, nullptr, &id);
    SecureZero(text, sizeof(text));
    SecureZero(wide, sizeof(wide));
    // resourceId is written only after DoubleHash succeeds, so on this return the caller's blob is
    // still empty.
    if (result != kCryptSuccess) return result;
    *resourceId = id;
  }
  StoreSalt salt;
  return DoubleHash(resourceId, salt.c_str(), entropy);
}

DWORD CMSCrypt::BuildSealedData(const DATA_BLOB* resourceId, const DATA_BLOB* blob,
                                DATA_BLOB* out) {
  if (Empty(resourceId) || Empty(blob) || out == nullptr) return kCryptMissingArgument;
  // The sum is range-checked before the DWORD cast. For example, ID 20 + check 20 + blob 230 gives
  // a 270-byte result.
  const std::size_t total =
      static_cast<std::size_t>(resourceId->cbData) + kCryptDigestSize + blob->cbData;
  if (total > 0xFFFFFFFFu) return platform::ERROR_NOT_ENOUGH_MEMORY;
  StoreSalt salt;
  DATA_BLOB check{0, nullptr};
  // The check value covers the protected blob, not the plaintext, so OpenSealedData can verify it
  // without unprotecting anything.
  DWORD result = DoubleHash(blob, salt.c_str(), &check);
  if (result != kCryptSuccess) return result;
  BYTE* sealed = Allocate(total);
  if (sealed == nullptr) {
    Release(&check);
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  std::memcpy(sealed, resourceId->pbData, resourceId->cbData);
  std::memcpy(sealed + resourceId->cbData, check.pbData, kCryptDigestSize);
  std::memcpy(sealed + resourceId->cbData + kCryptDigestSize, blob->pbData, blob->cbData);
  Release(&check);
  *out = {static_cast<DWORD>(total), sealed};
  return kCryptSuccess;
}

DWORD CMSCrypt::OpenSealedData(const DATA_BLOB* sealed, DATA_BLOB* blob) {
  if (Empty(sealed) || blob == nullptr) return kCryptMissingArgument;
  // Without at least one blob byte behind the check value there is nothing
  // that could match it.
  if (sealed->cbData <= kCryptDigestSize) return kCryptCheckValueMismatch;
  // `sealed` starts at the check value: bytes 0..19 are the check value and the rest is the body.
  // For example, 250 bytes give a 230-byte body.
  DATA_BLOB body{sealed->cbData - kCryptDigestSize, sealed->pbData + kCryptDigestSize};
  StoreSalt salt;
  DATA_BLOB check{0, nullptr};
  DWORD result = DoubleHash(&body, salt.c_str(), &check);
  if (result != kCryptSuccess) return result;
  const bool same = platform::ConstantTimeEqual(check.pbData, sealed->pbData, kCryptDigestSize);
  Release(&check);
  if (!same) return kCryptCheckValueMismatch;
  BYTE* copy = Allocate(body.cbData);
  if (copy == nullptr) return platform::ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, body.pbData, body.cbData);
  *blob = {body.cbData, copy};
  return kCryptSuccess;
}

DWORD CMSCrypt::ProtectStoreData(DATA_BLOB* resourceId, const DATA_BLOB* plain, DATA_BLOB* out) {
  if (resourceId == nullptr || Empty(plain) || out == nullptr) return kCryptMissingArgument;
  // Taken before MakeEntropy may fill an empty ID, so the cleanup below knows whether the ID was
  // made by this call.
  const bool newId = Empty(resourceId);
  DATA_BLOB entropy{0, nullptr};
  DWORD result = MakeEntropy(resourceId, &entropy);
  if (result != kCryptSuccess) return result;

  DATA_BLOB blob{0, nullptr};
  if (!platform::CryptProtectData(plain, description_, &entropy, nullptr, prompt_, flags_, &blob)) {
    result = SystemError();
  } else {
    result = BuildSealedData(resourceId, &blob, out);
    platform::LocalFree(blob.pbData);
  }
  Release(&entropy);
  // A failed call leaves the caller's ID as it was: a new one is dropped.
  if (result != kCryptSuccess && newId) Release(resourceId);
  return result;
}

DWORD CMSCrypt::ProtectString(DATA_BLOB* resourceId, const WCHAR* text, DATA_BLOB* out) {
  if (resourceId == nullptr || text == nullptr || out == nullptr) return kCryptMissingArgument;
  std::size_t length = platform::WideLength(text);
  // Two bytes per UTF-16 unit plus two for the zero. For example, "abc" has length 3 and becomes
  // the 8 bytes 61 00 62 00 63 00 00 00.
  const std::size_t size = 2 * length + 2;
  if (size > 0xFFFFFFFFu) return platform::ERROR_NOT_ENOUGH_MEMORY;
  BYTE* bytes = Allocate(size);
  if (bytes == nullptr) return platform::ERROR_NOT_ENOUGH_MEMORY;
  // UTF-16LE with the terminating zero.
  for (std::size_t i = 0; i <= length; ++i) {
    bytes[2 * i] = static_cast<BYTE>(text[i] & 0xff);
    bytes[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  DATA_BLOB plain{static_cast<DWORD>(size), bytes};
  DWORD result = ProtectStoreData(resourceId, &plain, out);
  Release(&plain);
  return result;
}

DWORD CMSCrypt::UnprotectStoreData(const DATA_BLOB* resourceId, const DATA_BLOB* sealed,
                                   DATA_BLOB* out) {
  if (Empty(resourceId) || Empty(sealed) || out == nullptr) return kCryptMissingArgument;
  DATA_BLOB blob{0, nullptr};
  // The check value is verified before the ID is used or anything is unprotected, so altered or
  // truncated input returns here.
  DWORD result = OpenSealedData(sealed, &blob);
  if (result != kCryptSuccess) return result;
  DATA_BLOB entropy{0, nullptr};
  DATA_BLOB id = *resourceId;  // not empty, so MakeEntropy leaves it alone
  result = MakeEntropy(&id, &entropy);
  if (result == kCryptSuccess) {
    WCHAR* description = nullptr;
    // On success `out` holds a system buffer, which must be released with FreeSystemBuffer, not
    // FreeBuffer.
    if (platform::CryptUnprotectData(&blob, &description, &entropy, nullptr, prompt_, flags_,
                                     out)) {
      KeepDescription(description);
    } else {
      result = SystemError();
    }
  }
  Release(&entropy);
  Release(&blob);
  return result;
}

BOOL CMSCrypt::ProtectWithEntropy(const DATA_BLOB* entropy, const DATA_BLOB* data, DATA_BLOB* out) {
  return platform::CryptProtectData(data, description_, entropy, nullptr, prompt_, flags_, out);
}

BOOL CMSCrypt::UnprotectWithEntropy(const DATA_BLOB* entropy, const DATA_BLOB* data,
                                    DATA_BLOB* out) {
  WCHAR* description = nullptr;
  BOOL ok =
      platform::CryptUnprotectData(data, &description, entropy, nullptr, prompt_, flags_, out);
  if (ok) KeepDescription(description);
  return ok;
}

DWORD CMSCrypt::KeyedDigest(const DATA_BLOB* key, const DATA_BLOB* message, DATA_BLOB* digest) {
  if (Empty(key) || Empty(message) || digest == nullptr || key->cbData > kKeyedDigestMaxKey ||
      message->cbData > kKeyedDigestMaxMessage) {
    return kCryptMissingArgument;
  }
  // The key travels as a 32-byte block padded with zeros, which gives the
  // same MAC as the key itself.
  BYTE paddedKey[kKeyedDigestMaxKey] = {};
  BYTE reversed[kKeyedDigestMaxMessage];
  std::memcpy(paddedKey, key->pbData, key->cbData);
  // The bytes are reversed: the message 01 02 03 is digested as 03 02 01.
  for (DWORD i = 0; i < message->cbData; ++i) {
    reversed[i] = message->pbData[message->cbData - 1 - i];
  }
  BYTE* out = Allocate(kCryptDigestSize);
  const bool ok =
      out != nullptr && platform::Hmac(platform::HashAlg::Sha1, paddedKey, sizeof(paddedKey),
                                       reversed, message->cbData, out);
  SecureZero(paddedKey, sizeof(paddedKey));
  SecureZero(reversed, sizeof(reversed));
  if (!ok) {
    const bool noMemory = out == nullptr;
    std::free(out);
    return noMemory ? platform::ERROR_NOT_ENOUGH_MEMORY : platform::NTE_FAIL;
  }
  *digest = {kCryptDigestSize, out};
  return kCryptSuccess;
}

}  // namespace xel::crypto
