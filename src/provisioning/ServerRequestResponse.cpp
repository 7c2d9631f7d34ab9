/*
 * Builds the XML request that asks the provisioning service for a shared secret, and turns the
 * service's reply into a filled token. PrepareRequest stamps the request with a nonce from
 * GenerateNonce, which GetNonce returns in UTF-16 so that ParseResponse can compare it with the
 * reply's RequestId. ParseResponse rejects refusals and incomplete replies and has FillToken build
 * the token's usage and credential data from the Secret element. Unless the secret arrives in
 * clear, DecryptSecret then replaces the PBE-encrypted cipher with the base64 of the plain secret.
 * CheckCipherDigest compares a keyed digest of the token's counter, made with that secret, against
 * the Digest sent with it, while GetServerTimeRequest and ReadServerTime form a separate,
 * text-level exchange for the service's clock.
 */
#include "provisioning/ServerRequestResponse.h"

#include <libxml/parser.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "crypto/mscrypt.h"
#include "log/nq_log.h"
#include "otp/nq_time.h"
#include "platform/clock.h"
#include "platform/crypt.h"
#include "platform/http.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provisioning/base64.h"
#include "provisioning/xml_names.h"
#include "store/Token.h"

namespace xel::provisioning {

namespace {

// Source file name passed with each line logged through Log.
constexpr char kSource[] = "ServerRequestResponse.cpp";
// Salt and IV texts are cut to this many characters before base64 decoding, which caps each at 96
// decoded bytes.
constexpr std::size_t kMaxSaltOrIvText = 128;
// Bytes of PBKDF2 output derived from the password and handed to the AES decryption.
constexpr std::size_t kPbeKeyMaterial = 32;

// libxml2 takes xmlChar strings; this only reinterprets the pointer, so the text must outlive
// libxml2's use of it.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Deleter that lets unique_ptr free a parsed or built document on every return path.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// A wiped narrow buffer for key material and plaintext.
struct WipedString {
  // Holds the activation code, the decoded cipher and the decrypted plaintext; the destructor
  // zeroes whatever bytes it holds at that point.
  std::string bytes;
  ~WipedString() { platform::SecureZero(bytes.data(), bytes.size()); }
};

// Elements are searched depth-first from `from` and found, like
// attributes, by local name: a prefix that the service did not declare
// does not hide them.
xmlNodePtr Find(xmlNodePtr from, const char* name) { return FindElementByLocalName(from, name); }

bool Attribute(xmlNodePtr node, const char* name, std::string* value) {
  return AttributeByLocalName(node, name, value);
}

// C atoi: optional white space and sign, then the leading decimal digits.
std::int64_t LeadingNumber(const std::string& text) {
  // Reading stops at the first non-digit without error: "12abc" gives 12 and "abc" gives 0, so an
  // unreadable text counts as 0, not as a failure.
  return std::strtoll(text.c_str(), nullptr, 10);
}

// A whole decimal number (digits only, at least one). XML white space
// around it (a service that pretty-prints its elements) is not part of it.
bool WholeNumber(const std::string& text, std::int64_t* value) {
  // Only space, tab, CR and LF are trimmed.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && space(text[first])) ++first;
  while (last > first && space(text[last - 1])) --last;
  // After trimming, "\n  123 \n" leaves "123".
  const std::string digits = text.substr(first, last - first);
  // Eighteen digits keep the value below 10^18, inside std::int64_t, so strtoll cannot overflow; a
  // nineteen-digit text is rejected rather than read.
  if (digits.empty() || digits.size() > 18) return false;
  for (char c : digits) {
    // Signs are refused as well, so "-5" or "+5" never passes.
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoll(digits.c_str(), nullptr, 10);
  return true;
}

// Outcome of IterationCount, which DecryptSecret maps to three different error paths.
enum class Count { kUsable, kTooHigh, kNotANumber };

// The PBKDF2 iteration count of a response: a whole decimal number from 1
// to `bound` (white space around it is allowed). Digits beyond the bound,
// however many, are a count too high rather than no number.
Count IterationCount(const std::string& text, std::uint64_t bound, std::uint64_t* count) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && space(text[first])) ++first;
  while (last > first && space(text[last - 1])) --last;
  // A text of white space alone, or an empty one, is no number.
  if (first == last) return Count::kNotANumber;
  std::uint64_t value = 0;
  bool tooHigh = false;
  for (std::size_t i = first; i < last; ++i) {
    if (text[i] < '0' || text[i] > '9') return Count::kNotANumber;
    // Once the bound is passed the value stops growing, so a text of any length cannot overflow
    // it, while the loop still runs to the end so that a later non-digit makes the whole text no
    // number. With bound 1000: "1001" and "99999999999999999999" are too high, "1001x" is no
    // number.
    if (!tooHigh) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    tooHigh = tooHigh || value > bound;
  }
  if (tooHigh) return Count::kTooHigh;
  // "0" and "000" are all digits but no usable count.
  if (value == 0) return Count::kNotANumber;
  *count = value;
  return Count::kUsable;
}

// The machine's partner name, when the client settings carry one. This
// system runs as a 64-bit process on a 64-bit system, so the value is read
// from the Wow6432Node branch of the client key.
bool PartnerName(std::string* partner) {
  // Any read failure means no partner, and PrepareRequest then leaves DeviceId out of the request.
  platform::RegValue value;
  if (platform::RegGetValue(platform::HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Wow6432Node\\Korvane\\XEL Access Client", u"Partner",
                            &value) != static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS)) {
    return false;
  }
  // The stored bytes are taken as little-endian UTF-16; trailing NULs that end the stored string
  // are dropped before conversion.
  std::u16string text = platform::BytesLEToUtf16(value.data.data(), value.data.size());
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return platform::Utf16ToUtf8(text, partner);
}

// `seconds` as UTC in the C library's "%c" form.
std::string UtcTimeText(std::int64_t seconds) {
  using namespace std::chrono;
  // sys_seconds counts from the Unix epoch, so 0 becomes 1970-01-01 00:00:00 UTC.
  const sys_seconds point{std::chrono::seconds{seconds}};
  // floor keeps times before the epoch on the right day: -1 falls on 1969-12-31 at 23:59:59.
  const sys_days day = floor<days>(point);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{point - day};
  std::tm parts{};
  // std::tm uses years since 1900 and months from 0, so second 0 gives tm_year 70, tm_mon 0 and
  // tm_mday 1.
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.tm_hour = static_cast<int>(time.hours().count());
  parts.tm_min = static_cast<int>(time.minutes().count());
  parts.tm_sec = static_cast<int>(time.seconds().count());
  // c_encoding numbers Sunday as 0, as tm_wday does; 1970-01-01 was a Thursday, giving 4.
  parts.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  // Days since 1 January of the same year, 0 for that day itself.
  parts.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  char text[128] = {};
  // strftime returns 0 when the text does not fit 128 bytes, which yields an empty string.
  const std::size_t length = std::strftime(text, sizeof text, "%c", &parts);
  return std::string(text, length);
}

}  // namespace

// On success the caller owns the returned document and must free it; on failure error holds
// kRespDocumentCreate and nothing stays allocated.
xmlDocPtr CServerRequestResponse::CreateNewXMLDoc(const char* rootName,
                                                  store::CNQStoreError* error) {
  // Cleared first so a success carries no stale code from an earlier use of the same error object.
  error->Set(kRespSuccess);
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  xmlNodePtr root = doc != nullptr ? xmlNewDocNode(doc, nullptr, X(rootName), nullptr) : nullptr;
  if (root == nullptr) {
    if (doc != nullptr) xmlFreeDoc(doc);
    error->Set(kRespDocumentCreate);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::CreateNewXMLDoc: Document creation failed.");
    return nullptr;
  }
  // A copy from xmlStrdup, so xmlFreeDoc releases it with the document.
  doc->encoding = xmlStrdup(X("UTF-8"));
  xmlDocSetRootElement(doc, root);
  return doc;
}

// Only event and time OTP types are accepted; any other is reported as kRespDocumentCreate before
// any text is converted.
bool CServerRequestResponse::PrepareRequest(const std::u16string& activationCode,
                                            std::uint32_t otpType, const std::u16string& tokenModel,
                                            std::u16string* request, store::CNQStoreError* error) {
  error->Set(kRespSuccess);
  if (otpType != kOtpTypeEvent && otpType != kOtpTypeTime) {
    error->Set(kRespDocumentCreate);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::PrepareRequest: Unknown OTP type.");
    return false;
  }
  // The activation code goes into a wiped buffer; the model name does not.
  WipedString code;
  std::string model;
  if (!platform::Utf16ToUtf8(activationCode, &code.bytes) ||
      !platform::Utf16ToUtf8(tokenModel, &model)) {
    error->Set(kRespTextConversion);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::PrepareRequest: Text conversion failed.");
    return false;
  }
  // CreateNewXMLDoc sets error and logs on failure, so this return adds nothing.
  std::unique_ptr<xmlDoc, DocFree> doc(CreateNewXMLDoc("GetSharedSecret", error));
  if (!doc) return false;
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  // A fresh nonce per request; it becomes the root's Id attribute, and GetNonce must be called
  // after this for ParseResponse's check to match.
  GenerateNonce();
  const std::string schemaLocation = std::string(kServiceNamespace) + "uaservice.xsd";
  const std::pair<const char*, const char*> attributes[] = {
      {"xmlns", kServiceNamespace},
      {"xmlns:ds", kXmlDsigNamespace},
      {"xmlns:xsi", kXmlSchemaInstanceNamespace},
      {"xsi:schemaLocation", schemaLocation.c_str()},
      {"Id", nonce_.c_str()},
      {"Version", "2.0"},
  };
  // The attributes are added in this order, so the serialised root lists them the same way.
  for (const auto& [name, value] : attributes) {
    if (xmlNewProp(root, X(name), X(value)) == nullptr) {
      error->Set(kRespNodeCreate);
      Log(__LINE__, u"ERROR",
          u"CServerRequestResponse::PrepareRequest: Attribute creation failed.");
      return false;
    }
  }
  // xmlNewTextChild escapes the text, so no value can add markup.
  auto child = [&](xmlNodePtr parent, const char* name, const char* text) -> xmlNodePtr {
    xmlNodePtr node = xmlNewTextChild(parent, nullptr, X(name), text ? X(text) : nullptr);
    if (node == nullptr) {
      error->Set(kRespAddNode);
      Log(__LINE__, u"ERROR", u"CServerRequestResponse::PrepareRequest: Adding a node failed.");
    }
    return node;
  };
  // The || chain stops at the first failing child, whose error code the lambda has already set.
  if (child(root, "TokenModel", model.c_str()) == nullptr ||
      child(root, "ActivationCode", code.bytes.c_str()) == nullptr) {
    return false;
  }
  // A null text yields an empty element that carries only the type attribute added next.
  xmlNodePtr algorithm = child(root, "OtpAlgorithm", nullptr);
  if (algorithm == nullptr) return false;
  // This failure sets kRespNodeCreate but, unlike the root attributes, is not logged.
  if (xmlNewProp(algorithm, X("type"), X("HMAC-SHA1-TRUNC-6DIGITS")) == nullptr) {
    error->Set(kRespNodeCreate);
    return false;
  }
  // Only a time-based token's request carries ClockDrift.
  if (otpType == kOtpTypeTime && child(root, "ClockDrift", "0") == nullptr) return false;
  if (child(root, "SharedSecretDeliveryMethod", "HTTPS") == nullptr ||
      child(root, "SupportedEncryptionAlgorithm", "PBE-AES128-CBC") == nullptr) {
    return false;
  }
  std::string partner;
  // A missing partner name is no error: the request is sent without DeviceId.
  if (PartnerName(&partner)) {
    xmlNodePtr device = child(root, "DeviceId", nullptr);
    if (device == nullptr || child(device, "Manufacturer", partner.c_str()) == nullptr) {
      return false;
    }
  }
  xmlChar* dump = nullptr;
  int size = 0;
  // Serialised with indentation (format 1) and a UTF-8 declaration.
  xmlDocDumpFormatMemoryEnc(doc.get(), &dump, &size, "UTF-8", 1);
  // A null buffer or a size of 0 or less counts as failed serialisation; any buffer is released
  // first.
  if (dump == nullptr || size <= 0) {
    if (dump != nullptr) xmlFree(dump);
    error->Set(kRespSerialize);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::PrepareRequest: Serialisation failed.");
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
  const bool converted = platform::Utf8ToUtf16(text, request);
  // The serialised text contains the activation code, so it is zeroed before being freed whether
  // or not conversion succeeded.
  platform::SecureZero(dump, static_cast<std::size_t>(size));
  xmlFree(dump);
  if (!converted) {
    error->Set(kRespTextConversion);
    return false;
  }
  return true;
}

void CServerRequestResponse::GenerateNonce() {
  char host[kMaxNonceHostName + 1] = {};
  // On failure the host part is empty, so the nonce ends with the separating space.
  if (platform::gethostname(host, sizeof host) != 0) host[0] = '\0';
  // The nonce is the UTC time text, one space, then the host name; two requests within the same
  // second from one host get the same nonce.
  nonce_ = UtcTimeText(platform::Time64()) + " " + host;
}

// Converts nonce_ as it stands, so it matches the request only when called after PrepareRequest.
bool CServerRequestResponse::GetNonce(std::u16string* nonce, store::CNQStoreError* error) const {
  if (!platform::Utf8ToUtf16(nonce_, nonce)) {
    error->Set(kRespValueConversion);
    return false;
  }
  return true;
}

// A fixed text built without libxml2; its Id attribute is the same on every call, unlike the nonce
// of PrepareRequest.
std::string CServerRequestResponse::GetServerTimeRequest() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GetServerTime xmlns=\"") +
         kServiceNamespace + "\" xmlns:ds=\"" + kXmlDsigNamespace + "\" xmlns:xsi=\"" +
         kXmlSchemaInstanceNamespace + "\" xsi:schemaLocation=\"" + kServiceNamespace +
         "\" Version=\"2.0\" Id=\"GAJA6366\"/>\n";
}

// Finds the first UTCTimestamp by plain text search, not XML parsing, so a prefixed tag or one
// with attributes is not found. "<UTCTimestamp> 42 </UTCTimestamp>" gives 42 and
// "<UTCTimestamp>4x2</UTCTimestamp>" gives -1; as WholeNumber takes no sign, -1 never comes from a
// real value.
std::int64_t CServerRequestResponse::ReadServerTime(std::string_view reply) {
  constexpr std::string_view kOpen = "<UTCTimestamp>";
  constexpr std::string_view kClose = "</UTCTimestamp>";
  const std::size_t open = reply.find(kOpen);
  if (open == std::string_view::npos) return -1;
  const std::size_t start = open + kOpen.size();
  // The closing tag is searched only after the opening one.
  const std::size_t close = reply.find(kClose, start);
  if (close == std::string_view::npos) return -1;
  std::int64_t value = 0;
  if (!WholeNumber(std::string(reply.substr(start, close - start)), &value)) return -1;
  return value;
}

// Plain messages only, and only when a log is attached; messages with arguments call log_
// directly.
void CServerRequestResponse::Log(int line, const char16_t* level, const char16_t* text) const {
  if (log_ != nullptr) log_->Log(line, kSource, u"UTILS", level, text);
}

// Steps run in a fixed order and the first failure ends the call with its code in error: input
// checks, parse, refusal, required elements, nonce, Secret, FillToken, timestamp, decryption.
bool CServerRequestResponse::ParseResponse(const char16_t* response, std::uint32_t flags,
                                           store::CNQTokenInfoEx* token,
                                           const std::string& password, bool secretInClear,
                                           bool checkNonce, const std::u16string& nonce,
                                           store::CNQStoreError* error) {
  error->Set(kRespSuccess);
  // Reset on each call so that Refused() and the reason code describe only this response.
  refused_ = false;
  reasonCode_.clear();
  // Empty text or a null token is reported as no response, like a failed parse.
  if (response == nullptr || response[0] == u'\0' || token == nullptr) {
    error->Set(kRespNoResponse);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::ParseResponse: XML Parse failed.");
    return false;
  }
  std::string utf8;
  if (!platform::Utf16ToUtf8(response, &utf8)) {
    error->Set(kRespTextConversion);
    Log(__LINE__, u"ERROR",
        u"CServerRequestResponse::ParseResponse: Conversion of the response failed.");
    return false;
  }
  // No network access and no entity expansion: the text is outside input.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Malformed text yields no document; both that and a document without a root are
  // kRespNoResponse.
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) {
    error->Set(kRespNoResponse);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::ParseResponse: XML Parse failed.");
    return false;
  }

  xmlNodePtr reason = Find(root, "ReasonCode");
  std::string reasonText;
  if (reason != nullptr) {
    store::GetElementText(reason, &reasonText);
    // Only the exact text "0000" counts as acceptance.
    if (reasonText != "0000") {
      // A refusal stays one whatever its text reads as ("ZZZZ" and " 0000"
      // read as 0): callers tell it from a wrong nonce by Refused().
      refused_ = true;
      // Stored text is capped at kMaxReasonCodeText characters.
      reasonCode_ = reasonText.substr(0, kMaxReasonCodeText);
      // The secondary code reads the text as hex: "0001" gives 1, "00FF" gives 255, and text that
      // isn't hex gives 0.
      error->Set(kRespRefused,
                 static_cast<std::int32_t>(std::strtoul(reasonText.c_str(), nullptr, 16)));
      if (log_ != nullptr) {
        log_->Log(XEL_LOG_POS, u"UTILS", u"ERROR",
                  u"CServerRequestResponse::ParseResponse: Invalid Response. Reason Code :0x%s.",
                  reasonCode_);
      }
      return false;
    }
  }
  std::string requestId;
  const bool hasRequestId = Attribute(root, "RequestId", &requestId);
  xmlNodePtr timestamp = Find(root, "UTCTimestamp");
  // An absent ReasonCode gets here unrefused and is reported as missing along with RequestId and
  // UTCTimestamp.
  if (reason == nullptr || !hasRequestId || timestamp == nullptr) {
    error->Set(kRespMissing);
    Log(__LINE__, u"ERROR",
        u"CServerRequestResponse::ParseResponse: ReasonCode, RequestId or UTCTimestamp does not "
        u"exists.");
    return false;
  }
  // RequestId must equal the nonce exactly after conversion to UTF-16; a mismatch sets
  // kRespRefused but leaves refused_ false.
  if (checkNonce) {
    std::u16string received;
    if (!platform::Utf8ToUtf16(requestId, &received) || received != nonce) {
      error->Set(kRespRefused);
      Log(__LINE__, u"ERROR",
          u"CServerRequestResponse::ParseResponse: Nonce value from response incorrect.");
      return false;
    }
  }

  xmlNodePtr secret = Find(root, "Secret");
  if (secret == nullptr) {
    error->Set(kRespMissing);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::ParseResponse: Secret Node does not exists.");
    return false;
  }
  // On failure FillToken may already have changed some token fields; only Usage and CredentialData
  // are left as they were.
  if (!FillToken(secret, flags, token, error)) return false;

  std::string timeText;
  std::int64_t serverTime = 0;
  store::GetElementText(timestamp, &timeText);
  // Checked after FillToken, so a bad timestamp fails a response whose token fields are already
  // written.
  if (!WholeNumber(timeText, &serverTime)) {
    error->Set(kRespValueConversion);
    Log(__LINE__, u"ERROR",
        u"CServerRequestResponse::ParseResponse: UTCTimestamp is not a number.");
    return false;
  }
  // When the token yields event usage, the TimeWeight read from the Secret element is replaced by
  // otp::CNQTime::Now() minus the service time passed through otp::CNQTime::Cut.
  if (store::CNQEventOtpUsage* usage = token->EventUsage()) {
    usage->TimeWeight =
        static_cast<std::int32_t>(otp::CNQTime::Now() - otp::CNQTime::Cut(serverTime));
  }

  // Decryption reads the cipher that FillToken stored, so it must come after it.
  if (!secretInClear && !DecryptSecret(root, token, password, error)) return false;
  // True only when no step has left an error code set.
  return error->AppErr == kRespSuccess;
}

// Reads the PBE parameters anywhere under the root, derives key material from password with
// PBKDF2-HMAC-SHA1 and decrypts the base64 cipher FillToken stored; on success the token's Secret
// holds the base64 of the plaintext, the same text form as before.
bool CServerRequestResponse::DecryptSecret(xmlNodePtr root, store::CNQTokenInfoEx* token,
                                           const std::string& password,
                                           store::CNQStoreError* error) {
  struct Item {
    const char* element;
    const char16_t* missing;
    std::string text;
  };
  Item items[] = {
      {"EncryptionAlgorithm",
       u"CServerRequestResponse::ParseResponse: EncryptionAlgorithm Node does not exists.",
       {}},
      {"PBESalt", u"CServerRequestResponse::ParseResponse: PBESALT Node does not exists.", {}},
      {"IV", u"CServerRequestResponse::ParseResponse: IV Node does not exists.", {}},
      {"PBEIterationCount",
       u"CServerRequestResponse::ParseResponse: PBEIterationCount Node does not exists.",
       {}},
  };
  // The first absent element, in the order listed, is the one reported.
  for (Item& item : items) {
    xmlNodePtr node = Find(root, item.element);
    if (node == nullptr) {
      error->Set(kRespMissing);
      Log(__LINE__, u"ERROR", item.missing);
      return false;
    }
    store::GetElementText(node, &item.text);
  }
  auto fail = [&] {
    error->Set(kRespDecryptFailed);
    Log(__LINE__, u"ERROR",
        u"CServerRequestResponse::ParseResponse: Decryption of shared secret failed.");
    return false;
  };
  // The credential data comes from FillToken; without it there is nothing to decrypt.
  if (token->CredentialData == nullptr) return fail();
  // The count is the service's to choose, and grows with the guidance for
  // PBKDF2; a bound only keeps an absurd one from holding the caller for
  // hours. Neither a count that is no number nor one beyond the bound says
  // anything about the password, so neither is reported as a failed
  // decryption.
  std::uint64_t iterations = 0;
  // items[3] is PBEIterationCount; with a bound of 100000, " 1000 " is usable, "0" no number and
  // "100001" too high.
  switch (IterationCount(items[3].text, iterationBound_, &iterations)) {
    case Count::kUsable:
      break;
    case Count::kTooHigh:
      error->Set(kRespIterationCountTooHigh);
      if (log_ != nullptr) {
        log_->Log(XEL_LOG_POS, u"UTILS", u"ERROR",
                  u"CServerRequestResponse::ParseResponse: PBEIterationCount %s is beyond the "
                  u"bound of %u.",
                  items[3].text.substr(0, 40), iterationBound_);
      }
      return false;
    case Count::kNotANumber:
      error->Set(kRespValueConversion);
      Log(__LINE__, u"ERROR",
          u"CServerRequestResponse::ParseResponse: PBEIterationCount is not a positive number.");
      return false;
  }
  // Text beyond 128 characters is dropped before decoding, not rejected.
  const std::string saltText = items[1].text.substr(0, kMaxSaltOrIvText);
  const std::string ivText = items[2].text.substr(0, kMaxSaltOrIvText);
  std::string salt;
  std::string iv;
  std::string cipherText;
  WipedString cipher;
  // The IV must decode to exactly one AES block; the decoded salt has no length check.
  if (!Base64Decode(saltText, &salt) || !Base64Decode(ivText, &iv) ||
      iv.size() != platform::kAesBlockSize ||
      !platform::Utf16ToUtf8(token->CredentialData->Secret, &cipherText) ||
      !Base64Decode(cipherText, &cipher.bytes)) {
    return fail();
  }
  std::uint8_t material[kPbeKeyMaterial] = {};
  WipedString plain;
  // Derivation, decryption and a non-empty result must all succeed; the short-circuit skips
  // decryption when derivation fails.
  bool ok =
      platform::Pbkdf2HmacSha1(password.data(), password.size(), salt.data(), salt.size(),
                               static_cast<std::uint32_t>(iterations), material, sizeof material) &&
      platform::Aes128CbcDecrypt(material, reinterpret_cast<const std::uint8_t*>(iv.data()),
                                 cipher.bytes.data(), cipher.bytes.size(), &plain.bytes) &&
      !plain.bytes.empty();
  // The key material is zeroed on both paths before the outcome is checked.
  platform::SecureZero(material, sizeof material);
  if (!ok) return fail();
  // Plaintext is stored re-encoded as base64, the form CheckCipherDigest decodes.
  std::string encoded = Base64Encode(plain.bytes);
  std::u16string wide;
  ok = platform::Utf8ToUtf16(encoded, &wide);
  platform::SecureZero(encoded.data(), encoded.size());
  if (!ok) return fail();
  // The old ciphertext is zeroed in place before the move replaces it.
  platform::SecureZero(token->CredentialData->Secret.data(),
                       token->CredentialData->Secret.size() * sizeof(char16_t));
  token->CredentialData->Secret = std::move(wide);
  return true;
}

// Builds usage and credential data in local objects and moves them into token only at the end, so
// a failure leaves token->Usage and token->CredentialData unchanged, while TokenId, Issuer,
// CredentialType and other fields set before it may already be overwritten.
bool CServerRequestResponse::FillToken(xmlNodePtr secret, std::uint32_t flags,
                                       store::CNQTokenInfoEx* token, store::CNQStoreError* error) {
  // Which items a token of this kind may leave out.
  const bool event = (flags & kRespFlagEvent) != 0;
  // Event wins: flags with both bits give event true and time false; with neither bit every item
  // is required.
  const bool time = !event && (flags & kRespFlagTime) != 0;
  auto optional = [&](std::string_view item) {
    // These may be left out by either kind of token.
    if (item == "IssuerLogo" || item == "MimeType" || item == "FriendlyName" ||
        item == "EventStep" || item == "EventWeight" || item == "TimeWeight") {
      return event || time;
    }
    // Event tokens may leave out the time items, time tokens the counter; any other item is
    // required.
    if (item == "TimeStep" || item == "Time") return event;
    if (item == "Counter") return time;
    return false;
  };
  auto missing = [&](const char* item) {
    error->Set(kRespMissing);
    if (log_ != nullptr) {
      log_->Log(XEL_LOG_POS, u"UTILS", u"ERROR",
                u"CServerRequestResponse::FillToken: %s Node does not exists.", item);
    }
    return false;
  };
  auto wide = [&](const std::string& text, std::u16string* out) {
    if (platform::Utf8ToUtf16(text, out)) return true;
    error->Set(kRespValueConversion);
    Log(__LINE__, u"ERROR", u"CServerRequestResponse::FillToken: UTF to WCHAR Conversion Error.");
    return false;
  };
  // The text of a required or optional element; false only on failure.
  auto text = [&](const char* item, std::string* value, bool* present) {
    xmlNodePtr node = Find(secret, item);
    *present = node != nullptr;
    value->clear();
    // A missing optional item yields true with an empty value; a missing required one logs and
    // fails.
    if (node == nullptr) return optional(item) || missing(item);
    store::GetElementText(node, value);
    return true;
  };

  std::string value;
  bool present = false;
  if (!Attribute(secret, "type", &value)) return missing("type");
  // Any other type text leaves CredentialType as it was.
  if (value == "HOTP") token->CredentialType = store::kCredentialHotp;
  if (value == "CHALLENGE RESPONSE") token->CredentialType = store::kCredentialChallengeResponse;
  if (value == "CERTIFICATE") token->CredentialType = store::kCredentialCertificate;
  if (!Attribute(secret, "Id", &value)) return missing("Id");
  if (!wide(value, &token->TokenId)) return false;
  // Issuer is required for every token.
  if (!text("Issuer", &value, &present) || !wide(value, &token->Issuer)) return false;

  // Fields that no element sets keep this fresh object's defaults.
  auto usage = std::make_unique<store::CNQEventOtpUsage>();
  xmlNodePtr usageNode = Find(secret, "Usage");
  if (usageNode == nullptr) return missing("Usage");
  if (!Attribute(usageNode, "otp", &value)) return missing("otp");
  // Only these four spellings set Otp; any other value keeps the default.
  if (value == "TRUE" || value == "true") usage->Otp = 1;
  if (value == "FALSE" || value == "false") usage->Otp = 0;
  xmlNodePtr ai = Find(secret, "AI");
  if (ai == nullptr) return missing("AI");
  if (!Attribute(ai, "type", &value)) return missing("AI type");
  if (!wide(value, &usage->Algorithm)) return false;

  struct Number {
    const char* item;
    std::int64_t* target;
  };
  std::int64_t counter = 0, eventStep = 0, eventWeight = 0, timeStep = 0, baseTime = 0,
               timeWeight = 0;
  // Each item is searched anywhere under Secret; a missing optional one stays 0.
  const Number numbers[] = {{"Counter", &counter},         {"EventStep", &eventStep},
                            {"EventWeight", &eventWeight}, {"TimeStep", &timeStep},
                            {"Time", &baseTime},           {"TimeWeight", &timeWeight}};
  for (const Number& number : numbers) {
    if (!text(number.item, &value, &present)) return false;
    // Read leniently: "30s" gives 30 and "abc" gives 0.
    if (present) *number.target = LeadingNumber(value);
  }
  // Narrowed by cast, so a value of -1 becomes 4294967295 in the unsigned fields.
  usage->Counter = static_cast<std::uint32_t>(counter);
  usage->EventStep = static_cast<std::uint32_t>(eventStep);
  usage->EventWeight = static_cast<std::uint32_t>(eventWeight);
  usage->TimeStep = static_cast<std::uint32_t>(timeStep);
  usage->Time = static_cast<std::uint32_t>(baseTime);
  usage->TimeWeight = static_cast<std::int32_t>(timeWeight);
  // Type is required; text other than "UA" or "XEL" leaves the usage type at its default.
  if (!text("Type", &value, &present)) return false;
  if (value == "UA") usage->Type = store::kUsageUa;
  if (value == "XEL") usage->Type = store::kUsageXel;

  if (!text("FriendlyName", &value, &present) || !wide(value, &token->FriendlyName)) return false;

  // Only the presence of Data is checked; Cipher is searched under the whole Secret element.
  if (Find(secret, "Data") == nullptr) return missing("Data");
  auto data = std::make_unique<store::CNQCredentialData>();
  if (!text("Cipher", &value, &present) || !wide(value, &data->Secret)) return false;
  // The cipher text is wiped from the narrow buffer once copied into data->Secret.
  platform::SecureZero(value.data(), value.size());
  xmlNodePtr digest = Find(secret, "Digest");
  if (digest == nullptr) return missing("Digest");
  if (!Attribute(digest, "algorithm", &value)) return missing("Digest algorithm");
  if (!wide(value, &data->DigestAlgorithm)) return false;
  store::GetElementText(digest, &value);
  if (!wide(value, &data->DigestValue)) return false;

  // Expiry is required; it goes through a local first so token->Expiry changes only on a good
  // conversion.
  if (!text("Expiry", &value, &present)) return false;
  std::u16string expiry;
  if (!wide(value, &expiry)) return false;
  token->Expiry = std::move(expiry);

  xmlNodePtr logo = Find(secret, "IssuerLogo");
  // An absent logo is allowed only for event or time tokens; with a logo, its MimeType attribute
  // follows the same rule.
  if (logo == nullptr) {
    if (!optional("IssuerLogo")) return missing("IssuerLogo");
  } else {
    std::string mime;
    if (Attribute(logo, "MimeType", &mime)) {
      std::u16string wideMime;
      if (!wide(mime, &wideMime)) return false;
      token->LogoMimeType = std::move(wideMime);
    } else if (!optional("MimeType")) {
      return missing("MimeType");
    }
    store::GetElementText(logo, &value);
    std::u16string wideLogo;
    if (!wide(value, &wideLogo)) return false;
    token->Logo = std::move(wideLogo);
  }

  // Reached only after every check passed.
  token->Usage = std::move(usage);
  token->CredentialData = std::move(data);
  return true;
}

// Decodes the token's Secret and DigestValue from base64 and checks that a keyed digest of the
// 4-byte counter, keyed by the secret, equals the digest sent; the secret must be the plain one
// that DecryptSecret or a clear response leaves.
bool CServerRequestResponse::CheckCipherDigest(const store::CNQTokenInfoEx& token,
                                               store::CNQStoreError* error) {
  error->Set(kRespSuccess);
  auto fail = [&] {
    error->Set(kRespDigestMismatch);
    Log(__LINE__, u"ERROR",
        u"CServerRequestResponse::CheckCipherDigest: Invalid Digest received from the shared "
        u"secret.");
    return false;
  };
  const store::CNQEventOtpUsage* usage = token.EventUsage();
  if (token.CredentialData == nullptr) return fail();
  WipedString secret;
  std::string secretText;
  std::string digestText;
  std::string expected;
  const bool decoded = platform::Utf16ToUtf8(token.CredentialData->Secret, &secretText) &&
                       Base64Decode(secretText, &secret.bytes) &&
                       platform::Utf16ToUtf8(token.CredentialData->DigestValue, &digestText) &&
                       Base64Decode(digestText, &expected);
  platform::SecureZero(secretText.data(), secretText.size());
  // The key must be 1..kKeyedDigestMaxKey bytes and the expected digest exactly kCryptDigestSize
  // bytes.
  if (!decoded || secret.bytes.empty() || secret.bytes.size() > crypto::kKeyedDigestMaxKey ||
      expected.size() != crypto::kCryptDigestSize) {
    return fail();
  }
  // KeyedDigest reads the message from its last byte to its first, so the
  // counter laid out least significant byte first is digested most
  // significant byte first.
  const std::uint32_t counter = usage != nullptr ? usage->Counter : 0;
  // For counter 0x01020304 the message bytes are 04 03 02 01.
  platform::BYTE message[4] = {
      static_cast<platform::BYTE>(counter), static_cast<platform::BYTE>(counter >> 8),
      static_cast<platform::BYTE>(counter >> 16), static_cast<platform::BYTE>(counter >> 24)};
  crypto::CMSCrypt crypt;
  platform::DATA_BLOB key{static_cast<platform::DWORD>(secret.bytes.size()),
                          reinterpret_cast<platform::BYTE*>(secret.bytes.data())};
  platform::DATA_BLOB data{sizeof message, message};
  platform::DATA_BLOB digest{0, nullptr};
  // A failed call and a digest of the wrong length both count as a mismatch.
  const bool computed = crypt.KeyedDigest(&key, &data, &digest) == crypto::kCryptSuccess &&
                        digest.cbData == crypto::kCryptDigestSize;
  // Compared with ConstantTimeEqual over exactly kCryptDigestSize bytes.
  const bool equal = computed && platform::ConstantTimeEqual(digest.pbData, expected.data(),
                                                             crypto::kCryptDigestSize);
  // Released whether or not the digests matched.
  crypt.FreeBuffer(&digest);
  if (!equal) return fail();
  return true;
}

}  // namespace xel::provisioning
