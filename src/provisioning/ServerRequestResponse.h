// The shared-secret protocol of the provisioning service, reading side: the
// response that carries one token, its secret encrypted under a key derived
// from a password (PBE-AES128-CBC), and the keyed digest that vouches for
// the decrypted secret.
//
// Results go into a store error record with codes of the 40000 family
// (40000 success); failures are logged on the "UTILS" channel.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "store/store_error.h"
#include "store/token_info.h"

namespace xel::log {
class CNQLog;
}

namespace xel::provisioning {

constexpr std::int32_t kRespSuccess = 40000;
constexpr std::int32_t kRespNoResponse = 40001;      // no text, or not parsable
constexpr std::int32_t kRespTextConversion = 40002;  // response text conversion
constexpr std::int32_t kRespDocumentCreate = 40003;
constexpr std::int32_t kRespDigestMismatch = 40032;  // keyed digest of the secret differs
constexpr std::int32_t kRespOutOfMemory = 40044;
constexpr std::int32_t kRespRefused = 40046;          // reason code other than "0000", wrong nonce
constexpr std::int32_t kRespValueConversion = 40047;  // a read value would not convert
constexpr std::int32_t kRespMissing = 40048;          // a required element is missing
constexpr std::int32_t kRespDecryptFailed = 40049;    // the secret could not be decrypted

// Token flags that decide which items of the secret are optional.
constexpr std::uint32_t kRespFlagEvent = 0x20;
constexpr std::uint32_t kRespFlagTime = 0x40;

class CServerRequestResponse {
 public:
  explicit CServerRequestResponse(log::CNQLog* log) : log_(log) {}
  CServerRequestResponse(const CServerRequestResponse&) = delete;
  CServerRequestResponse& operator=(const CServerRequestResponse&) = delete;

  // Reads a response into `token`. `password` decrypts the secret unless
  // `secretInClear`; with `checkNonce` the root's RequestId must equal
  // `nonce`. True when `error` still holds 40000.
  bool ParseResponse(const char16_t* response, std::uint32_t flags, store::CNQTokenInfoEx* token,
                     const std::string& password, bool secretInClear, bool checkNonce,
                     const std::u16string& nonce, store::CNQStoreError* error);
  // Reads the Secret element into `token`; every item that the flags do not
  // make optional must be present.
  bool FillToken(xmlNodePtr secret, std::uint32_t flags, store::CNQTokenInfoEx* token,
                 store::CNQStoreError* error);
  // The keyed digest of the event counter under the decoded secret must
  // equal the received digest.
  bool CheckCipherDigest(const store::CNQTokenInfoEx& token, store::CNQStoreError* error);

 private:
  bool DecryptSecret(xmlNodePtr root, store::CNQTokenInfoEx* token, const std::string& password,
                     store::CNQStoreError* error);
  void Log(int line, const char16_t* level, const char16_t* text) const;

  log::CNQLog* log_;
};

}  // namespace xel::provisioning
