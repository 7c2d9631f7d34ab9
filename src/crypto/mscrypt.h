// The data-protection cipher of the credential store and of protected
// provisioning data.
//
// A store's protected form is
//
//   resource ID (20) | check value (20) | data-protection blob
//
// where, with H(x, s) = SHA-1(SHA-1(x | s)) and the store salt S,
//   resource ID  = H(text of a new GUID)          (made once per store)
//   entropy      = H(resource ID, S)              (binds the blob to the ID)
//   check value  = H(blob, S)                     (checked before unprotecting)
//   blob         = CryptProtectData(plain, "Data", entropy, local machine)
//
// Results (DWORD): kCryptSuccess (40000); kCryptMissingArgument (1) when a
// required argument is missing or empty; kCryptCheckValueMismatch (2) when a
// check value differs (or, in MakeEntropy, the GUID text cannot be made);
// any other value is the Windows error of the failing call.
//
// Buffers are DATA_BLOBs. Those this class returns come from the C heap and
// are released with FreeBuffer (which wipes them), except the output of the
// data-protection calls (ProtectWithEntropy, UnprotectWithEntropy,
// UnprotectStoreData), which is released with FreeSystemBuffer. An output
// blob is overwritten without being freed, so pass an empty one.
#pragma once

#include "platform/dpapi.h"
#include "platform/win32.h"

namespace xel::crypto {

using platform::BOOL;
using platform::BYTE;
using platform::DATA_BLOB;
using platform::DWORD;
using platform::WCHAR;

constexpr DWORD kCryptSuccess = 40000;
constexpr DWORD kCryptMissingArgument = 1;
constexpr DWORD kCryptCheckValueMismatch = 2;

// Length of a resource ID, a check value and a keyed digest.
constexpr DWORD kCryptDigestSize = 20;
// KeyedDigest accepts keys of 1..32 bytes and messages of 1..62 bytes.
constexpr DWORD kKeyedDigestMaxKey = 32;
constexpr DWORD kKeyedDigestMaxMessage = 62;

class ICrypt {
 public:
  // Wipes and frees a buffer this interface returned; resets it to {0, null}.
  virtual DWORD FreeBuffer(DATA_BLOB* buffer) = 0;
  // Protects the UTF-16 text with its terminating zero (2 * length + 2
  // bytes) through ProtectStoreData.
  virtual DWORD ProtectString(DATA_BLOB* resourceId, const WCHAR* text, DATA_BLOB* out) = 0;
  // CryptProtectData with the description "Data" and this object's flags.
  virtual BOOL ProtectWithEntropy(const DATA_BLOB* entropy, const DATA_BLOB* data,
                                  DATA_BLOB* out) = 0;
  // CryptUnprotectData with this object's flags.
  virtual BOOL UnprotectWithEntropy(const DATA_BLOB* entropy, const DATA_BLOB* data,
                                    DATA_BLOB* out) = 0;
  // `sealed` is check value | blob (the protected form without its resource
  // ID). The check value is verified before anything is unprotected.
  virtual DWORD UnprotectStoreData(const DATA_BLOB* resourceId, const DATA_BLOB* sealed,
                                   DATA_BLOB* out) = 0;
  // Protects `plain` under `resourceId`; an empty ID is replaced by a new
  // one (which the caller then owns). `out` is the whole protected form.
  virtual DWORD ProtectStoreData(DATA_BLOB* resourceId, const DATA_BLOB* plain, DATA_BLOB* out) = 0;
  // Releases data-protection output (LocalFree).
  virtual DWORD FreeSystemBuffer(DATA_BLOB* buffer) = 0;
  // HMAC-SHA-1 under `key` (1..32 bytes) of `message` (1..62 bytes) read
  // backwards, so a little-endian counter is digested most significant byte
  // first. `digest` receives 20 bytes.
  virtual DWORD KeyedDigest(const DATA_BLOB* key, const DATA_BLOB* message, DATA_BLOB* digest) = 0;
  virtual ~ICrypt() = default;
  // entropy = H(resourceId, store salt); an empty resourceId is first set to
  // H(text of a new GUID).
  virtual DWORD MakeEntropy(DATA_BLOB* resourceId, DATA_BLOB* entropy) = 0;
  // H(data, salt); `salt` may be null or empty.
  virtual DWORD DoubleHash(const DATA_BLOB* data, const char* salt, DATA_BLOB* out) = 0;
  // resourceId | H(blob, store salt) | blob.
  virtual DWORD BuildSealedData(const DATA_BLOB* resourceId, const DATA_BLOB* blob,
                                DATA_BLOB* out) = 0;
  // Checks the 20-byte check value in front of the blob and returns a copy
  // of the blob.
  virtual DWORD OpenSealedData(const DATA_BLOB* sealed, DATA_BLOB* blob) = 0;
};

class CMSCrypt : public ICrypt {
 public:
  CMSCrypt() = default;
  CMSCrypt(const CMSCrypt&) = delete;
  CMSCrypt& operator=(const CMSCrypt&) = delete;
  ~CMSCrypt() override;

  DWORD FreeBuffer(DATA_BLOB* buffer) override;
  DWORD ProtectString(DATA_BLOB* resourceId, const WCHAR* text, DATA_BLOB* out) override;
  BOOL ProtectWithEntropy(const DATA_BLOB* entropy, const DATA_BLOB* data, DATA_BLOB* out) override;
  BOOL UnprotectWithEntropy(const DATA_BLOB* entropy, const DATA_BLOB* data,
                            DATA_BLOB* out) override;
  DWORD UnprotectStoreData(const DATA_BLOB* resourceId, const DATA_BLOB* sealed,
                           DATA_BLOB* out) override;
  DWORD ProtectStoreData(DATA_BLOB* resourceId, const DATA_BLOB* plain, DATA_BLOB* out) override;
  DWORD FreeSystemBuffer(DATA_BLOB* buffer) override;
  DWORD KeyedDigest(const DATA_BLOB* key, const DATA_BLOB* message, DATA_BLOB* digest) override;
  DWORD MakeEntropy(DATA_BLOB* resourceId, DATA_BLOB* entropy) override;
  DWORD DoubleHash(const DATA_BLOB* data, const char* salt, DATA_BLOB* out) override;
  DWORD BuildSealedData(const DATA_BLOB* resourceId, const DATA_BLOB* blob,
                        DATA_BLOB* out) override;
  DWORD OpenSealedData(const DATA_BLOB* sealed, DATA_BLOB* blob) override;

  // The description the last unprotect returned (null before any).
  const WCHAR* LastDescription() const { return lastDescription_; }

 private:
  void KeepDescription(WCHAR* description);

  const WCHAR* description_ = u"Data";
  DWORD flags_ = platform::CRYPTPROTECT_LOCAL_MACHINE;
  platform::CRYPTPROTECT_PROMPTSTRUCT* prompt_ = nullptr;
  WCHAR* lastDescription_ = nullptr;
};

}  // namespace xel::crypto
