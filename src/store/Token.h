// One token of the store document:
//
//   SoftTokenSecret [type, Id]
//     Issuer
//     Usage [otp]
//       AI [type]
//       Counter OtpType EventStep EventWeight TimeStep Time TimeWeight
//       Type OTPDelay LastOTPGenTime
//     FriendlyName
//     Data / Cipher
//     AccessRules [userPIN]
//     Expiry
//     IssuerLogo [MimeType]      only with a logo or a logo type
//
// `CToken` writes one token record into a container and reads one back.
// The single-token document of the hardware path is written and read by the
// two free functions at the end.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/store_error.h"
#include "store/token_info.h"

namespace xel::log {
class CNQLog;
}

namespace xel::store {

class CToken {
 public:
  // The resource module would give the error descriptions; the store's
  // descriptions (string 0) are empty, so it is not kept.
  CToken(log::CNQLog* log, void* /*resourceModule*/) : log_(log) {}

  // Builds the token's element and appends it as the last child of
  // `container` (a `Device`). On failure the document is left unchanged.
  bool AddToken(xmlNodePtr container, const CNQTokenInfoEx* info, CNQStoreError* error);
  // Reads every item of `token` into `info`, going on after a missing item;
  // true when nothing was missing.
  bool FillToken(xmlNodePtr token, CNQTokenInfoEx* info, CNQStoreError* error);

  // The setters AddToken calls, in its order. Each returns false (with the
  // error record set) at the first problem.
  bool SetCredentialID(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetIssuerName(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetUsageOTP(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetUsageAI(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetCounter(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetOTPType(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetEventStep(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetEventWeight(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetTimeStep(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetTime(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetTimeWeight(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetUsageType(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetOTPLockTime(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetLastOTPGenTime(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetFriendlyName(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetDataCipher(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetAccessRules(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetExpiry(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetIssuerLogoValue(const CNQTokenInfoEx& info, CNQStoreError* error);
  bool SetIssuerLogoMime(const CNQTokenInfoEx& info, CNQStoreError* error);

  // The first element named `name` at or below `from`, depth first in
  // document order. The search stays inside `from`'s subtree, so one token
  // never picks up another token's element.
  static xmlNodePtr FindChildElement(xmlNodePtr from, const char* name);

 private:
  bool Fail(std::int32_t code, const char16_t* message, CNQStoreError* error);
  bool AppendText(xmlNodePtr parent, const char* name, const std::string& value,
                  CNQStoreError* error);
  bool AppendNumber(xmlNodePtr parent, const char* name, std::int64_t value, CNQStoreError* error);

  log::CNQLog* log_;
  xmlNodePtr token_ = nullptr;  // the SoftTokenSecret being built
  xmlNodePtr usage_ = nullptr;  // the Usage element, parent of the values
  xmlNodePtr logo_ = nullptr;   // the IssuerLogo element, once written
};

// Zeroes every text, CDATA and attribute value at or below `node`, so that
// freeing the nodes leaves no secret in freed memory. Strings the
// document's dictionary owns are shared and left alone (the parser interns
// only short ones, never a secret).
void WipeTextContent(xmlNodePtr node);
// Wipes and frees a whole document.
void WipeAndFreeDoc(xmlDocPtr doc);

// Replaces the element's content with one text node holding `text` exactly
// (no entity references are interpreted).
bool SetElementText(xmlNodePtr element, const std::string& text);
// The element's text (the concatenation of its text children), and whether
// it has any text child at all.
bool GetElementText(xmlNodePtr element, std::string* text);

// The single-token document of the hardware path.
struct SingleToken {
  std::u16string TokenId;
  std::u16string Issuer;
  std::u16string FriendlyName;
  std::u16string Expiry;
  std::int32_t CredentialType = kCredentialHotp;
  std::u16string AlgorithmName;  // the AI type
  std::uint32_t TimeStep = 0;
  std::uint32_t Time = 0;
  std::uint32_t LastOTPGenTime = 0;
  std::vector<std::uint8_t> Secret;  // raw secret bytes
};

// Builds the document and returns its serialised UTF-8 text. 0 on success,
// otherwise the step that failed (1 no document, 2 no root, 3 root not set,
// 4 no Device, 5 no ID, 6 no SoftTokenSecret, 7 no type, 8 no Id, 9 no
// Usage, 10 no AI, 11 no AI type, 19 out of memory, 20 dump failed).
int WriteSingleTokenXml(const SingleToken& token, std::string* xml);
// Reads back the token's `Id` and the `Cipher` text. 0 on success, otherwise
// the step that failed (1 not parsed, 2 no root, 3 no Device, 4 no
// SoftTokenSecret or Id, 5 out of memory, 6 no Data, 7 no Cipher text, 8 out
// of memory).
int ReadSingleTokenXml(const std::string& xml, std::string* tokenId, std::string* cipher);

}  // namespace xel::store
