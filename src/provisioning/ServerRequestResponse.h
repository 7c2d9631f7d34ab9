// The shared-secret protocol of the provisioning service: the GetSharedSecret
// request with its nonce, the response that carries one token, its secret
// encrypted under a key derived from a password (PBE-AES128-CBC), the keyed
// digest that vouches for the decrypted secret, and the GetServerTime
// request with the reading of its reply.
//
// Results go into a store error record with codes of the 40000 family
// (40000 success); failures are logged on the "UTILS" channel.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>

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
constexpr std::int32_t kRespNodeCreate = 40004;
constexpr std::int32_t kRespSerialize = 40005;
constexpr std::int32_t kRespAddNode = 40006;
constexpr std::int32_t kRespDigestMismatch = 40032;  // keyed digest of the secret differs
constexpr std::int32_t kRespOutOfMemory = 40044;
constexpr std::int32_t kRespRefused = 40046;          // reason code other than "0000", wrong nonce
constexpr std::int32_t kRespValueConversion = 40047;  // a read value would not convert, or a
                                                      // PBEIterationCount that is no number > 0
constexpr std::int32_t kRespMissing = 40048;          // a required element is missing
constexpr std::int32_t kRespDecryptFailed = 40049;    // the secret could not be decrypted
// The response asks for more PBKDF2 iterations than kMaxPbeIterations: no
// failed decryption, and nothing said about the password.
constexpr std::int32_t kRespIterationCountTooHigh = 40066;

// The most PBKDF2 iterations a response may ask for: far above current
// guidance for PBKDF2-HMAC-SHA1 (1,300,000), it only keeps an absurd count
// from holding the caller for hours.
constexpr std::uint32_t kMaxPbeIterations = 100000000;

// A refusal's reason code is kept (and logged) up to this many bytes.
constexpr std::size_t kMaxReasonCodeText = 64;

// Token flags that decide which items of the secret are optional.
constexpr std::uint32_t kRespFlagEvent = 0x20;
constexpr std::uint32_t kRespFlagTime = 0x40;

// The service's namespace: the default namespace of every shared-secret
// message and the "xels" prefix of the DSKPP extensions.
constexpr char kServiceNamespace[] = "http://schemas.korvane.com/xelaccess/provisioning/";
constexpr char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kXmlSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

// OTP types of PrepareRequest.
constexpr std::uint32_t kOtpTypeEvent = 1;
constexpr std::uint32_t kOtpTypeTime = 2;

// The nonce is at most this many bytes of host name after the time.
constexpr std::size_t kMaxNonceHostName = 100;

class CServerRequestResponse {
 public:
  explicit CServerRequestResponse(log::CNQLog* log) : log_(log) {}
  CServerRequestResponse(const CServerRequestResponse&) = delete;
  CServerRequestResponse& operator=(const CServerRequestResponse&) = delete;

  // An empty document (version "1.0", encoding "UTF-8") whose root element
  // is `rootName`; the caller frees it with xmlFreeDoc. Null with 40003.
  xmlDocPtr CreateNewXMLDoc(const char* rootName, store::CNQStoreError* error);
  // The GetSharedSecret request for a token of `otpType` (1 event, 2 time)
  // with the activation code and the token model, and a fresh nonce as its
  // Id. The request carries the activation code: callers wipe it.
  bool PrepareRequest(const std::u16string& activationCode, std::uint32_t otpType,
                      const std::u16string& tokenModel, std::u16string* request,
                      store::CNQStoreError* error);
  // A new nonce: the UTC time as strftime's "%c", a space, and the host name.
  void GenerateNonce();
  // The nonce of the last request, UTF-16. False with 40047 when it does not
  // convert.
  bool GetNonce(std::u16string* nonce, store::CNQStoreError* error) const;

  // The GetServerTime request, sent as it stands.
  static std::string GetServerTimeRequest();
  // The server time of a GetServerTime reply: the decimal number between the
  // first "<UTCTimestamp>" and the following "</UTCTimestamp>"; -1 when there
  // is none (or it is not a whole number of seconds).
  static std::int64_t ReadServerTime(std::string_view reply);

  // Reads a response into `token`. `password` decrypts the secret unless
  // `secretInClear`; with `checkNonce` the root's RequestId must equal
  // `nonce`. True when `error` still holds 40000. A refusal and a wrong
  // nonce both fail with 40046: Refused() tells them apart.

  bool ParseResponse(const char16_t* response, std::uint32_t flags, store::CNQTokenInfoEx* token,
                     const std::string& password, bool secretInClear, bool checkNonce,
                     const std::u16string& nonce, store::CNQStoreError* error);
  // Whether the last ParseResponse met a refusal (a ReasonCode other than
  // "0000"), whatever its text reads as; ReasonCode() is then that text (at
  // most kMaxReasonCodeText bytes).
  bool Refused() const { return refused_; }
  // Lowers the iteration bound of this reader (never above
  // kMaxPbeIterations): a caller that reads untrusted responses in bulk, such
  // as a fuzzer, keeps the work per response small.
  void SetIterationBound(std::uint32_t bound) {
    iterationBound_ = bound < kMaxPbeIterations ? bound : kMaxPbeIterations;
  }
  const std::string& ReasonCode() const { return reasonCode_; }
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
  std::string nonce_;
  bool refused_ = false;
  std::uint32_t iterationBound_ = kMaxPbeIterations;
  std::string reasonCode_;
};

}  // namespace xel::provisioning
