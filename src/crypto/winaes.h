// The sealed-buffer envelope of the list files.
//
// Sealing n bytes in place gives n + 64 bytes:
//
//   0 .. n-1     the plaintext combined with the RC4 keystream of the
//                encryption key
//   n .. n+63    HMAC-SHA-512 of the plaintext under the authentication key
//
// Both keys come from one master key of 16, 24 or 32 bytes:
//   key(label) = first 16 bytes of SHA-1(master | label length as 32-bit
//                little-endian | label bytes)
// with the labels "encryption" (length 11) and "authentication" (length 15);
// both lengths count the terminating zero, which is hashed too. Each Encrypt
// or Decrypt starts the keystream afresh. An IV must be set before sealing,
// but it does not change the output; there is no IV, length or version in
// the envelope.
//
// Every operation returns false on failure or, for an object built with
// kFlagThrow, throws WinAESException naming the cause.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "crypto/crypterrors.h"
#include "platform/win32.h"

namespace xel::crypto {

using platform::BYTE;
using platform::WCHAR;

class WinAESException : public std::exception {
 public:
  explicit WinAESException(std::string message) : message_(std::move(message)) {}
  ~WinAESException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class WinAESwithHMAC {
 public:
  // Ask for the hardware cryptographic provider as the second context. No
  // such provider exists here, so the second context is always a second
  // reference to the first.
  static constexpr DWORD kFlagHardwareProvider = 0x04;
  // Set by the constructor when no container name is given.
  static constexpr DWORD kFlagNoContainer = 0x10;
  // Failures throw WinAESException instead of returning false.
  static constexpr DWORD kFlagThrow = 0x20;

  static constexpr DWORD kDerivedKeySize = 16;
  static constexpr DWORD kIvSize = 16;
  static constexpr DWORD kMacSize = 64;

  // A key made by DeriveKey: an RC4 key of 128 bits. Wiped when destroyed.
  struct DerivedKey {
    bool valid = false;
    bool cbcMode = false;
    std::array<BYTE, kDerivedKeySize> bytes{};
    std::array<BYTE, kIvSize> iv{};
    DerivedKey() = default;
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    ~DerivedKey() { Destroy(); }
    void Destroy();
  };

  // With kFlagThrow, a context that cannot be acquired throws
  // "WinAESwithHMAC: unable to acquire context".
  explicit WinAESwithHMAC(const WCHAR* containerName = nullptr, DWORD flags = 0);
  WinAESwithHMAC(const WinAESwithHMAC&) = delete;
  WinAESwithHMAC& operator=(const WinAESwithHMAC&) = delete;
  // Destroys both keys and releases both contexts.
  virtual ~WinAESwithHMAC();

  bool DeriveKey(const BYTE* masterKey, DWORD masterKeyLength, const char* label, DWORD labelLength,
                 DerivedKey* key);
  // Discards any previous keys (and the IV), then derives both keys.
  bool SetKey(const BYTE* masterKey, DWORD masterKeyLength);
  // The IV must be kIvSize bytes.
  bool SetIv(const BYTE* iv, DWORD ivLength);
  bool SetKeyWithIv(const BYTE* masterKey, DWORD masterKeyLength, const BYTE* iv, DWORD ivLength);

  // (n / 16 + 5) * 16: the capacity Encrypt demands for n plaintext bytes
  // (room for a block of growth and the MAC). 0xFFFFFFFF when that does not
  // fit in 32 bits, which no buffer can offer.
  static DWORD RequiredBufferSize(DWORD plainLength);

  // Seals the first plainLength bytes of buffer in place; *sealedLength =
  // plainLength + 64. Last error: NTE_BAD_KEY, ERROR_INVALID_USER_BUFFER,
  // NTE_BUFFER_TOO_SMALL, NTE_INVALID_PARAMETER (no IV), or ERROR_SUCCESS.
  bool Encrypt(BYTE* buffer, DWORD capacity, DWORD plainLength, DWORD* sealedLength);
  // Opens sealedLength bytes in place; *plainLength = sealedLength - 64.
  // Sealed data shorter than the MAC, or longer than the capacity, is
  // refused (NTE_BAD_LEN, NTE_BUFFER_TOO_SMALL); a MAC that does not match
  // gives NTE_BAD_HASH and leaves the buffer as it was.
  bool Decrypt(BYTE* buffer, DWORD capacity, DWORD sealedLength, DWORD* plainLength);

  // The symbolic name of a cryptographic error code, "Unknown" for others.
  static const char* CryptErrorName(DWORD error);

  DWORD Flags() const { return flags_; }
  // Always -1: no named provider is in use.
  int ProviderIndex() const { return providerIndex_; }

 private:
  bool Fail(const char* message);
  bool Fail(const std::string& message);
  void DestroyKeys();

  bool context_ = false;
  bool secondContext_ = false;
  DerivedKey encryptionKey_;
  DerivedKey authenticationKey_;
  std::u16string containerName_;
  bool ivSet_ = false;
  DWORD flags_ = 0;
  int providerIndex_ = -1;
};

}  // namespace xel::crypto
