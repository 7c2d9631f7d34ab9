/*
 * Derives an encryption key and an authentication key from one master key, each as SHA-1(master
 * key | little-endian label length | label). Encrypt takes an HMAC-SHA-512 of the plaintext under
 * the authentication key, RC4-encrypts the buffer in place under the encryption key and appends
 * the MAC. Decrypt reverses this and checks the MAC. Keys come from SetKey (or SetKeyWithIv), and
 * Encrypt and Decrypt also need SetIv to have run. When kFlagThrow is set, each reported failure
 * throws WinAESException instead of returning false; Encrypt and Decrypt also set the last error.
 */
#include "crypto/winaes.h"

#include <cstdio>
#include <cstring>

#include "platform/crypt.h"

namespace xel::crypto {

namespace {

using platform::GetLastError;
using platform::SecureZero;
using platform::SetLastError;

// Each label's zero byte is hashed as part of it, so "encryption" counts 11 bytes and is preceded
// by the length bytes 0B 00 00 00.
constexpr char kEncryptionLabel[] = "encryption";
constexpr char kAuthenticationLabel[] = "authentication";
// Both label lengths count the terminating zero.
constexpr DWORD kEncryptionLabelLength = 11;
constexpr DWORD kAuthenticationLabelLength = 15;
static_assert(sizeof(kEncryptionLabel) == kEncryptionLabelLength);
static_assert(sizeof(kAuthenticationLabel) == kAuthenticationLabelLength);

bool ValidMasterKeyLength(DWORD length) { return length == 16 || length == 24 || length == 32; }

// The error a failed platform call left, or NTE_FAIL when it left none.
DWORD PlatformError() {
  // Some platform calls can fail without setting an error. Mapping ERROR_SUCCESS to NTE_FAIL makes
  // sure a failure never reports success.
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? NTE_FAIL : error;
}

// "<prefix><name> (0x<hex>)" for a failed cipher call.
std::string CallFailure(const char* prefix, DWORD error) {
  // Lowercase hex without leading zeros: error 5 gives "(0x5)" after the prefix and the name from
  // CryptErrorName.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(error));
  return std::string(prefix) + WinAESwithHMAC::CryptErrorName(error) + " (0x" + hex + ")";
}

}  // namespace

// Also resets the IV, so any later DeriveKey into the encryption key clears an IV set earlier, and
// SetIv must come after SetKey.
void WinAESwithHMAC::DerivedKey::Destroy() {
  SecureZero(bytes.data(), bytes.size());
  SecureZero(iv.data(), iv.size());
  valid = false;
  cbcMode = false;
}

WinAESwithHMAC::WinAESwithHMAC(const WCHAR* containerName, DWORD flags) : flags_(flags) {
  if (containerName == nullptr) {
    flags_ |= kFlagNoContainer;
  } else {
    containerName_ = containerName;
  }
  // The verify-only context of the default provider needs nothing to
  // acquire here. The hardware provider (kFlagHardwareProvider) is not
  // available on this platform, so the second context is, as when acquiring
  // it fails, another reference to the first.
  context_ = true;
  secondContext_ = context_;
  if (!context_) Fail("WinAESwithHMAC: unable to acquire context");
}

WinAESwithHMAC::~WinAESwithHMAC() {
  DestroyKeys();
  secondContext_ = false;
  context_ = false;
}

void WinAESwithHMAC::DestroyKeys() {
  encryptionKey_.Destroy();
  authenticationKey_.Destroy();
  ivSet_ = false;
}

bool WinAESwithHMAC::Fail(const char* message) { return Fail(std::string(message)); }

bool WinAESwithHMAC::Fail(const std::string& message) {
  if (flags_ & kFlagThrow) throw WinAESException(message);
  return false;
}

bool WinAESwithHMAC::DeriveKey(const BYTE* masterKey, DWORD masterKeyLength, const char* label,
                               DWORD labelLength, DerivedKey* key) {
  if (!context_) return Fail("DeriveKey: Provider is not valid");
  if (masterKey == nullptr) return Fail("DeriveKey: Key buffer is NULL");
  if (!ValidMasterKeyLength(masterKeyLength)) return Fail("DeriveKey: Key size is not valid");
  if (label == nullptr) return Fail("DeriveKey: label buffer is NULL");
  if (key == nullptr) return Fail("DeriveKey: Unable to derive CAPI key");

  // The label length is hashed as four little-endian bytes between the master key and the label.
  const BYTE labelSize[4] = {static_cast<BYTE>(labelLength), static_cast<BYTE>(labelLength >> 8),
                             static_cast<BYTE>(labelLength >> 16),
                             static_cast<BYTE>(labelLength >> 24)};
  BYTE digest[20];
  const char* failure = nullptr;
  {
    platform::HashContext hash(platform::HashAlg::Sha1);
    if (!hash.Update(masterKey, masterKeyLength)) {
      failure = "DeriveKey: Unable to hash master key";
    } else if (!hash.Update(labelSize, sizeof(labelSize))) {
      failure = "DeriveKey: Unable to hash size of label";
    } else if (!hash.Update(label, labelLength)) {
      failure = "DeriveKey: Unable to hash label";
    } else if (!hash.Final(digest)) {
      failure = "DeriveKey: Unable to derive CAPI key";
    }
  }  // the hash is destroyed in every case
  if (failure != nullptr) {
    SecureZero(digest, sizeof(digest));
    return Fail(failure);
  }
  // A 128-bit RC4 key: the first 16 bytes of the SHA-1 value.
  key->Destroy();
  // Destroy runs first so that no bytes, IV or mode flag from an older key survive the new
  // derivation.
  std::memcpy(key->bytes.data(), digest, kDerivedKeySize);
  key->valid = true;
  SecureZero(digest, sizeof(digest));
  return true;
}

bool WinAESwithHMAC::SetKey(const BYTE* masterKey, DWORD masterKeyLength) {
  // Old keys go first, so a failed SetKey never leaves a usable key behind.
  DestroyKeys();
  if (!context_) return Fail("SetKey: Provider is not valid");
  if (masterKey == nullptr) return Fail("SetKey: Key buffer is NULL");
  if (!ValidMasterKeyLength(masterKeyLength)) return Fail("SetKey: Key size is not valid");
  // Derivation errors are reported by this operation's own messages.
  const DWORD flags = flags_;
  // kFlagThrow is cleared so that a failed DeriveKey returns false instead of throwing. The flag
  // is restored before SetKey reports its own message.
  flags_ &= ~kFlagThrow;
  const bool encryption = DeriveKey(masterKey, masterKeyLength, kEncryptionLabel,
                                    kEncryptionLabelLength, &encryptionKey_);
  const bool authentication =
      encryption && DeriveKey(masterKey, masterKeyLength, kAuthenticationLabel,
                              kAuthenticationLabelLength, &authenticationKey_);
  flags_ = flags;
  if (!encryption) return Fail("SetKey: unable to derive encryption key");
  encryptionKey_.cbcMode = true;
  if (!authentication) {
    DestroyKeys();
    return Fail("SetKey: unable to derive authentication key");
  }
  return true;
}

bool WinAESwithHMAC::SetIv(const BYTE* iv, DWORD ivLength) {
  // Needs a valid encryption key, and the IV lives inside that key, so a later SetKey or
  // DestroyKeys discards it.
  if (!encryptionKey_.valid) return Fail("SetIv: key is not valid");
  if (iv == nullptr) return Fail("SetIv: IV buffer is NULL");
  if (ivLength != kIvSize) return Fail("SetIv: IV block size is not valid");
  std::memcpy(encryptionKey_.iv.data(), iv, kIvSize);
  encryptionKey_.cbcMode = true;
  ivSet_ = true;
  return true;
}

bool WinAESwithHMAC::SetKeyWithIv(const BYTE* masterKey, DWORD masterKeyLength, const BYTE* iv,
                                  DWORD ivLength) {
  if (!context_) return Fail("SetKeyWithIv: Provider is not valid");
  if (masterKey == nullptr) return Fail("SetKeyWithIv: Key buffer is not valid");
  if (!ValidMasterKeyLength(masterKeyLength)) return Fail("SetKeyWithIv: Key size is not valid");
  if (iv == nullptr) return Fail("SetKeyWithIv: IV buffer is not valid");
  if (ivLength != kIvSize) return Fail("SetKeyWithIv: IV size is not valid");
  // As in SetKey, the inner calls cannot throw, so only this method's own message is raised.
  const DWORD flags = flags_;
  flags_ &= ~kFlagThrow;
  const bool key = SetKey(masterKey, masterKeyLength);
  const bool ivOk = key && SetIv(iv, ivLength);
  flags_ = flags;
  if (!key) return Fail("SetKeyWithIv: SetKey failed");
  if (!ivOk) return Fail("SetKeyWithIv: SetIv failed");
  return true;
}

DWORD WinAESwithHMAC::RequiredBufferSize(DWORD plainLength) {
  // Rounds down to a whole block and adds five blocks, which always leaves room for the plaintext
  // plus a 64-byte MAC. For example, 100 gives (6 + 5) * 16 = 176, and 0 gives 80. The result
  // saturates at 0xFFFFFFFF.
  const unsigned long long required = (static_cast<unsigned long long>(plainLength) / 16 + 5) * 16;
  return required > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(required);
}

bool WinAESwithHMAC::Encrypt(BYTE* buffer, DWORD capacity, DWORD plainLength, DWORD* sealedLength) {
  // Zeroed first, so any failure reports a sealed length of 0.
  if (sealedLength != nullptr) *sealedLength = 0;
  auto fail = [&](DWORD error, const std::string& message) {
    SetLastError(error);
    return Fail(message);
  };
  if (!encryptionKey_.valid || !authenticationKey_.valid) {
    return fail(NTE_BAD_KEY, "Encrypt(1): Key is not valid");
  }
  // Check order: keys, buffer, size, then IV. Each failure sets its own error code before Fail.
  if (buffer == nullptr) return fail(ERROR_INVALID_USER_BUFFER, "Encrypt(1): Buffer is NULL");
  // RequiredBufferSize saturates, and no plaintext that large can be sealed.
  if (capacity < RequiredBufferSize(plainLength) || plainLength > 0xFFFFFFFFu - 80) {
    return fail(NTE_BUFFER_TOO_SMALL, "Encrypt(1): Buffer is too small");
  }
  if (!ivSet_) return fail(NTE_INVALID_PARAMETER, "Encrypt(1): IV has not been set");

  // The MAC covers the plaintext, so it is taken before the bytes are
  // encrypted, and lands straight behind the ciphertext.
  BYTE mac[kMacSize];
  // Cleared first, so PlatformError can tell a failure that set no error apart from one that did.
  SetLastError(ERROR_SUCCESS);
  if (!platform::Hmac(platform::HashAlg::Sha512, authenticationKey_.bytes.data(), kDerivedKeySize,
                      buffer, plainLength, mac)) {
    SecureZero(mac, sizeof(mac));
    return fail(PlatformError(), "Encrypt(1): unable to create HMAC hash");
  }
  if (!platform::Rc4(encryptionKey_.bytes.data(), kDerivedKeySize, buffer, plainLength)) {
    SecureZero(mac, sizeof(mac));
    const DWORD error = PlatformError();
    return fail(error, CallFailure("Encrypt(1): CryptEncrypt failed - ", error));
  }
  // The buffer now holds ciphertext | MAC, and RequiredBufferSize guarantees room for both.
  std::memcpy(buffer + plainLength, mac, kMacSize);
  SecureZero(mac, sizeof(mac));
  if (sealedLength != nullptr) *sealedLength = plainLength + kMacSize;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WinAESwithHMAC::Decrypt(BYTE* buffer, DWORD capacity, DWORD sealedLength, DWORD* plainLength) {
  if (plainLength != nullptr) *plainLength = 0;
  auto fail = [&](DWORD error, const std::string& message) {
    SetLastError(error);
    return Fail(message);
  };
  if (!encryptionKey_.valid || !authenticationKey_.valid) {
    return fail(NTE_BAD_KEY, "Decrypt(1): Key is not valid");
  }
  if (buffer == nullptr) return fail(ERROR_INVALID_USER_BUFFER, "Decrypt(1): Buffer is NULL");
  if (!ivSet_) return fail(NTE_INVALID_PARAMETER, "Decrypt(1): IV has not been set");
  // Without these two checks the MAC would be read from before the buffer
  // or past its end.
  if (sealedLength < kMacSize) {
    return fail(NTE_BAD_LEN, "Decrypt(1): Sealed data is shorter than its 64-byte HMAC");
  }
  if (sealedLength > capacity) return fail(NTE_BUFFER_TOO_SMALL, "Decrypt(1): Buffer is too small");

  // For example, sealed data of 164 bytes gives 100 bytes of plaintext, followed by the received
  // MAC.
  const DWORD length = sealedLength - kMacSize;
  const BYTE* key = encryptionKey_.bytes.data();
  // RC4 is its own inverse, so the same call that encrypted turns the ciphertext back into
  // plaintext in place.
  if (!platform::Rc4(key, kDerivedKeySize, buffer, length)) {
    const DWORD error = PlatformError();
    return fail(error, CallFailure("Decrypt(1): CryptDecrypt failed - ", error));
  }
  BYTE mac[kMacSize];
  SetLastError(ERROR_SUCCESS);
  const bool macOk = platform::Hmac(platform::HashAlg::Sha512, authenticationKey_.bytes.data(),
                                    kDerivedKeySize, buffer, length, mac);
  const DWORD macError = macOk ? ERROR_SUCCESS : PlatformError();
  // A failed HMAC leaves `same` false, so the plaintext is undone before either error is reported.
  const bool same = macOk && platform::ConstantTimeEqual(mac, buffer + length, kMacSize);
  SecureZero(mac, sizeof(mac));
  if (!same) {
    // Unverified plaintext never stays in the caller's buffer: the same
    // keystream turns it back into the ciphertext, or it is wiped.
    if (!platform::Rc4(key, kDerivedKeySize, buffer, length)) SecureZero(buffer, length);
    if (!macOk) return fail(macError, "Decrypt(1): unable to retrieve HMAC");
    return fail(NTE_BAD_HASH, "Decrypt(1): HMAC verifcation failed");
  }
  // On success the received MAC is still in the buffer, right after the plaintext.
  if (plainLength != nullptr) *plainLength = length;
  SetLastError(ERROR_SUCCESS);
  return true;
}

const char* WinAESwithHMAC::CryptErrorName(DWORD error) {
  struct Name {
    DWORD code;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
      {ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST"},
      {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
      {ERROR_NO_TOKEN, "ERROR_NO_TOKEN"},
      {NTE_BAD_UID, "NTE_BAD_UID"},
      {NTE_BAD_HASH, "NTE_BAD_HASH"},
      {NTE_BAD_KEY, "NTE_BAD_KEY"},
      {NTE_BAD_LEN, "NTE_BAD_LEN"},
      {NTE_BAD_DATA, "NTE_BAD_DATA"},
      {NTE_BAD_VER, "NTE_BAD_VER"},
      {NTE_BAD_ALGID, "NTE_BAD_ALGID"},
      {NTE_BAD_FLAGS, "NTE_BAD_FLAGS"},
      {NTE_BAD_TYPE, "NTE_BAD_TYPE"},
      {NTE_BAD_KEY_STATE, "NTE_BAD_KEY_STATE"},
      {NTE_BAD_HASH_STATE, "NTE_BAD_HASH_STATE"},
      {NTE_NO_KEY, "NTE_NO_KEY"},
      {NTE_NO_MEMORY, "NTE_NO_MEMORY"},
      {NTE_EXISTS, "NTE_EXISTS"},
      {NTE_PERM, "NTE_PERM"},
      {NTE_NOT_FOUND, "NTE_NOT_FOUND"},
      {NTE_DOUBLE_ENCRYPT, "NTE_DOUBLE_ENCRYPT"},
      {NTE_BAD_PROVIDER, "NTE_BAD_PROVIDER"},
      {NTE_BAD_PROV_TYPE, "NTE_BAD_PROV_TYPE"},
      {NTE_BAD_KEYSET, "NTE_BAD_KEYSET"},
      {NTE_PROV_TYPE_NOT_DEF, "NTE_PROV_TYPE_NOT_DEF"},
      {NTE_PROV_TYPE_ENTRY_BAD, "NTE_PROV_TYPE_ENTRY_BAD"},
      {NTE_KEYSET_NOT_DEF, "NTE_KEYSET_NOT_DEF"},
      {NTE_KEYSET_ENTRY_BAD, "NTE_KEYSET_ENTRY_BAD"},
      {NTE_BAD_KEYSET_PARAM, "NTE_BAD_KEYSET_PARAM"},
      {NTE_FAIL, "NTE_FAIL"},
      {NTE_SYS_ERR, "NTE_SYS_ERR"},
      {NTE_SILENT_CONTEXT, "NTE_SILENT_CONTEXT"},
      {NTE_FIXEDPARAMETER, "NTE_FIXEDPARAMETER"},
      {NTE_INVALID_HANDLE, "NTE_INVALID_HANDLE"},
      {NTE_INVALID_PARAMETER, "NTE_INVALID_PARAMETER"},
      {NTE_BUFFER_TOO_SMALL, "NTE_BUFFER_TOO_SMALL"},
      {NTE_BUFFERS_OVERLAP, "NTE_BUFFERS_OVERLAP"},
      {NTE_DECRYPTION_FAILURE, "NTE_DECRYPTION_FAILURE"},
      {NTE_INTERNAL_ERROR, "NTE_INTERNAL_ERROR"},
  };
  // Keeps the table size fixed, so adding or removing a name also means changing this count. The
  // lookup is a linear scan, and unlisted codes give "Unknown".
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == 41);
  for (const Name& n : kNames) {
    if (n.code == error) return n.name;
  }
  return "Unknown";
}

}  // namespace xel::crypto
