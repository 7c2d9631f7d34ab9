/*
 * Converts soft-token records to and from libxml2 element trees. AddToken builds one detached
 * SoftTokenSecret element by running a fixed table of setters in order and links it into the
 * container only when every setter succeeded. The setters share the members token_, usage_ and
 * logo_, which AddToken sets for one call and clears afterwards. FillToken reads such an element
 * back by searching its descendants by name; it records each missing piece in the error and keeps
 * reading the rest. Text is zeroed before nodes or documents are freed, and WriteSingleTokenXml
 * and ReadSingleTokenXml build and read a standalone SecretContainer document, returning numbered
 * step codes.
 */
#include "store/Token.h"

#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "log/nq_log.h"
#include "platform/crypt.h"
#include "platform/text.h"

namespace xel::store {

namespace {

// X and C only reinterpret the pointer between libxml's unsigned bytes and char; the bytes
// themselves are not converted.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* C(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// Never fails: when the UTF-16 to UTF-8 conversion fails, the result of platform::Narrow is used
// instead, so the setters have no conversion error to report.
std::string Utf8(const std::u16string& text) {
  std::string out;
  if (!platform::Utf16ToUtf8(text, &out)) return platform::Narrow(text);
  return out;
}

// The integer at the start of `text` as C's atoi reads it (leading blanks,
// an optional sign, then decimal digits), cut to 32 bits.
std::int32_t Atoi(const std::string& text) {
  // strtoll reads past the int32 range and the cast then keeps the low 32 bits: "4294967297" gives
  // 1, "12abc" gives 12 and "" gives 0.
  return static_cast<std::int32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// `present` separates an absent attribute (false, "") from one that is present but empty (true,
// ""); xmlGetProp returns a copy, which is freed here.
std::string Attribute(xmlNodePtr node, const char* name, bool* present) {
  xmlChar* value = xmlGetProp(node, X(name));
  *present = value != nullptr;
  std::string out = value ? C(value) : "";
  if (value) xmlFree(value);
  return out;
}

}  // namespace

// Zeroes text in place and frees nothing, so a caller can wipe a subtree and then free it. Strings
// owned by the document's dictionary can be shared by other nodes, so they are left as they are.
void WipeTextContent(xmlNodePtr node) {
  if (node == nullptr) return;
  const bool hasText = node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
  if (hasText && node->content != nullptr &&
      !(node->doc && node->doc->dict && xmlDictOwns(node->doc->dict, node->content))) {
    platform::SecureZero(node->content, static_cast<std::size_t>(xmlStrlen(node->content)));
  }
  // Attribute values are held as text children of each xmlAttr, so they are wiped through that
  // list as well.
  if (node->type == XML_ELEMENT_NODE) {
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
      for (xmlNodePtr value = attr->children; value; value = value->next) WipeTextContent(value);
    }
  }
  // Recurses over every child, whatever its type, so the recursion depth equals the depth of the
  // subtree.
  for (xmlNodePtr child = node->children; child; child = child->next) WipeTextContent(child);
}

// Each top-level node, the root element included, is wiped before xmlFreeDoc releases the
// document; null is a no-op.
void WipeAndFreeDoc(xmlDocPtr doc) {
  if (doc == nullptr) return;
  for (xmlNodePtr child = doc->children; child; child = child->next) WipeTextContent(child);
  xmlFreeDoc(doc);
}

// Every existing child, nested elements included, is removed and wiped before at most one text
// node is added. Empty text leaves the element empty and still succeeds.
bool SetElementText(xmlNodePtr element, const std::string& text) {
  xmlNodePtr child = element->children;
  while (child) {
    // next is saved first because the child is freed on the following lines and its link cannot be
    // read afterwards.
    xmlNodePtr next = child->next;
    xmlUnlinkNode(child);
    WipeTextContent(child);
    xmlFreeNode(child);
    child = next;
  }
  if (text.empty()) return true;
  xmlNodePtr node = xmlNewDocText(element->doc, X(text.c_str()));
  if (!node) return false;
  return xmlAddChild(element, node) != nullptr;
}

// Concatenates only the direct text and CDATA children: <Counter>12<!--x-->3</Counter> gives
// "123". An element with no text child, such as <Counter/>, gives "" and false.
bool GetElementText(xmlNodePtr element, std::string* text) {
  text->clear();
  bool any = false;
  for (xmlNodePtr child = element->children; child; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
      *text += C(child->content);
      any = true;
    }
  }
  return any;
}

// Depth-first and in document order: `from` itself can match, and so can a descendant at any
// depth. That is why FillToken finds AI and Counter inside Usage and Cipher inside Data.
xmlNodePtr CToken::FindChildElement(xmlNodePtr from, const char* name) {
  if (!from) return nullptr;
  if (from->type == XML_ELEMENT_NODE && xmlStrcmp(from->name, X(name)) == 0) return from;
  for (xmlNodePtr child = from->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (xmlNodePtr found = FindChildElement(child, name)) return found;
  }
  return nullptr;
}

// Always returns false, so a caller can write `return Fail(...)`; the message is logged only when
// a log is set.
bool CToken::Fail(std::int32_t code, const char16_t* message, CNQStoreError* error) {
  error->Set(code);
  if (log_) log_->Log(XEL_LOG_POS, u"STORE", u"ERROR", message, error->Render());
  return false;
}

bool CToken::AppendText(xmlNodePtr parent, const char* name, const std::string& value,
                        CNQStoreError* error) {
  // The value goes in as text, exactly: "&amp;" stays five characters and a
  // lone "&" is kept rather than read as the start of an entity reference.
  xmlNodePtr node = xmlNewTextChild(parent, nullptr, X(name), X(value.c_str()));
  if (!node) return Fail(kStoreNodeCreateFailed, u"XML node could not be created: %s.", error);
  return true;
}

// Written as decimal text through AppendText: -5 becomes "-5".
bool CToken::AppendNumber(xmlNodePtr parent, const char* name, std::int64_t value,
                          CNQStoreError* error) {
  return AppendText(parent, name, std::to_string(value), error);
}

bool CToken::SetCredentialID(const CNQTokenInfoEx& info, CNQStoreError* error) {
  if (!xmlNewProp(token_, X("Id"), X(Utf8(info.TokenId).c_str()))) {
    return Fail(kStoreNodeCreateFailed, u"Id attribute could not be created: %s.", error);
  }
  return true;
}

bool CToken::SetIssuerName(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendText(token_, "Issuer", Utf8(info.Issuer), error);
}

// A record without an event usage is written as otp="FALSE". This setter creates usage_, which the
// AI, counter and time setters up to SetLastOTPGenTime append to, so it must come before them in
// kSetters.
bool CToken::SetUsageOTP(const CNQTokenInfoEx& info, CNQStoreError* error) {
  const CNQEventOtpUsage* usage = info.EventUsage();
  std::int32_t otp = usage ? usage->Otp : 0;
  if (otp != 0 && otp != 1) return Fail(kStoreDataMissing, u"Usage-OTP not found: %s.", error);
  usage_ = xmlNewChild(token_, nullptr, X("Usage"), nullptr);
  if (!usage_ || !xmlNewProp(usage_, X("otp"), X(otp == 1 ? "TRUE" : "FALSE"))) {
    return Fail(kStoreNodeCreateFailed, u"Usage node could not be created: %s.", error);
  }
  return true;
}

// AddToken has already checked info.Usage, so it can be dereferenced here; AI carries only its
// type attribute.
bool CToken::SetUsageAI(const CNQTokenInfoEx& info, CNQStoreError* error) {
  xmlNodePtr ai = xmlNewChild(usage_, nullptr, X("AI"), nullptr);
  if (!ai || !xmlNewProp(ai, X("type"), X(Utf8(info.Usage->Algorithm).c_str()))) {
    return Fail(kStoreNodeCreateFailed, u"AI node could not be created: %s.", error);
  }
  return true;
}

// Every field written through this macro is 0 when EventUsage() gives null.
#define XEL_EVENT_FIELD(field) (info.EventUsage() ? info.EventUsage()->field : 0)

// Goes through int32: a value past that range such as 3000000000 is written as -1294967296, and
// FillToken's Atoi and uint32 cast give 3000000000 back.
bool CToken::SetCounter(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "Counter", static_cast<std::int32_t>(XEL_EVENT_FIELD(Counter)),
                      error);
}

// Reads info.Usage directly rather than through EventUsage(). 1 is written as EVENT, 2 as TIME,
// and any other value fails with kStoreDataMissing.
bool CToken::SetOTPType(const CNQTokenInfoEx& info, CNQStoreError* error) {
  std::int32_t type = info.Usage->OtpType;
  if (type != 1 && type != 2)
    return Fail(kStoreDataMissing, u"Invalid Data for OTPType: %s.", error);
  return AppendText(usage_, "OtpType", type == 1 ? "EVENT" : "TIME", error);
}

bool CToken::SetEventStep(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "EventStep", static_cast<std::int32_t>(XEL_EVENT_FIELD(EventStep)),
                      error);
}

bool CToken::SetEventWeight(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "EventWeight",
                      static_cast<std::int32_t>(XEL_EVENT_FIELD(EventWeight)), error);
}

bool CToken::SetTimeStep(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "TimeStep", static_cast<std::int32_t>(XEL_EVENT_FIELD(TimeStep)),
                      error);
}

bool CToken::SetTime(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "Time", static_cast<std::int32_t>(XEL_EVENT_FIELD(Time)), error);
}

bool CToken::SetTimeWeight(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "TimeWeight", static_cast<std::int32_t>(XEL_EVENT_FIELD(TimeWeight)),
                      error);
}

#undef XEL_EVENT_FIELD

// Only kUsageUa and kUsageXel are written, as UA and XEL; any other value fails.
bool CToken::SetUsageType(const CNQTokenInfoEx& info, CNQStoreError* error) {
  std::int32_t type = info.Usage->Type;
  if (type != kUsageUa && type != kUsageXel) {
    return Fail(kStoreDataMissing, u"Invalid Usage Type : %s.", error);
  }
  return AppendText(usage_, "Type", type == kUsageUa ? "UA" : "XEL", error);
}

// The lock time is stored under the element name OTPDelay, which FillToken reads back into
// LockTime.
bool CToken::SetOTPLockTime(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "OTPDelay", static_cast<std::int32_t>(info.Usage->LockTime), error);
}

bool CToken::SetLastOTPGenTime(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendNumber(usage_, "LastOTPGenTime", static_cast<std::int32_t>(info.Usage->LastOTPTime),
                      error);
}

// An empty name gives an element with no text, and FillToken's text reader turns that back into an
// empty string.
bool CToken::SetFriendlyName(const CNQTokenInfoEx& info, CNQStoreError* error) {
  return AppendText(token_, "FriendlyName", Utf8(info.FriendlyName), error);
}

// The secret goes in as the text of Data/Cipher, and its UTF-8 copy is zeroed whether or not the
// append succeeded. If it fails, AddToken wipes and frees the whole token along with the Data
// node.
bool CToken::SetDataCipher(const CNQTokenInfoEx& info, CNQStoreError* error) {
  if (!info.CredentialData) {
    return Fail(kStoreDataMissing, u"The Data in \"DATA\" not found: %s.", error);
  }
  xmlNodePtr data = xmlNewChild(token_, nullptr, X("Data"), nullptr);
  if (!data) return Fail(kStoreNodeCreateFailed, u"Data node could not be created: %s.", error);
  std::string secret = Utf8(info.CredentialData->Secret);
  bool ok = AppendText(data, "Cipher", secret, error);
  platform::SecureZero(secret.data(), secret.size());
  return ok;
}

// Only 0 and 1 are accepted, written as userPIN="TRUE" or "FALSE".
bool CToken::SetAccessRules(const CNQTokenInfoEx& info, CNQStoreError* error) {
  if (info.UserPin != 0 && info.UserPin != 1) {
    return Fail(kStoreDataMissing, u"Invalid UserPIN data : %s.", error);
  }
  xmlNodePtr rules = xmlNewChild(token_, nullptr, X("AccessRules"), nullptr);
  if (!rules || !xmlNewProp(rules, X("userPIN"), X(info.UserPin == 1 ? "TRUE" : "FALSE"))) {
    return Fail(kStoreNodeCreateFailed, u"AccessRules node could not be created: %s.", error);
  }
  return true;
}

// The expiry is required: an empty optional fails, while an empty string is written as an empty
// element.
bool CToken::SetExpiry(const CNQTokenInfoEx& info, CNQStoreError* error) {
  if (!info.Expiry) return Fail(kStoreDataMissing, u"Expiry Value not found: %s.", error);
  return AppendText(token_, "Expiry", Utf8(*info.Expiry), error);
}

// AppendText appends the new element last, so token_->last is the IssuerLogo just made, kept for
// SetIssuerLogoMime, which runs after this setter.
bool CToken::SetIssuerLogoValue(const CNQTokenInfoEx& info, CNQStoreError* error) {
  if (!info.Logo) return true;
  if (!AppendText(token_, "IssuerLogo", Utf8(*info.Logo), error)) return false;
  logo_ = token_->last;
  return true;
}

bool CToken::SetIssuerLogoMime(const CNQTokenInfoEx& info, CNQStoreError* error) {
  if (!info.LogoMimeType) return true;
  if (!logo_) {
    // A logo type without a logo still gets its (empty) logo element.
    logo_ = xmlNewChild(token_, nullptr, X("IssuerLogo"), nullptr);
    if (!logo_)
      return Fail(kStoreNodeCreateFailed, u"IssuerLogo node could not be created: %s.", error);
  }
  // xmlSetProp replaces an existing MimeType rather than adding a second one.
  if (!xmlSetProp(logo_, X("MimeType"), X(Utf8(*info.LogoMimeType).c_str()))) {
    return Fail(kStoreNodeCreateFailed, u"MimeType attribute could not be created: %s.", error);
  }
  return true;
}

// The token is built detached in the container's document and linked only at the end, so on
// failure the container is left as it was.
bool CToken::AddToken(xmlNodePtr container, const CNQTokenInfoEx* info, CNQStoreError* error) {
  error->Reset();
  if (!info || !info->Usage)
    return Fail(kStoreDataMissing, u"OTP Usage Data Not found: %s.", error);
  // Index 0 is never read: the range check below admits only 1 to 3.
  static const char* const kTypes[] = {nullptr, "HOTP", "CHALLENGE RESPONSE", "CERTIFICATE"};
  if (info->CredentialType < 1 || info->CredentialType > 3) {
    return Fail(kStoreInvalidCredentialType, u"Invalid Credential type: %s.", error);
  }
  // With a null container the node has no document; all the setters still run and the call then
  // fails with kStoreAddChildFailed.
  token_ =
      xmlNewDocNode(container ? container->doc : nullptr, nullptr, X("SoftTokenSecret"), nullptr);
  if (!token_)
    return Fail(kStoreNodeCreateFailed, u"SoftTokenSecret node could not be created: %s.", error);
  usage_ = nullptr;
  logo_ = nullptr;
  bool ok = xmlNewProp(token_, X("type"), X(kTypes[info->CredentialType])) != nullptr;
  // A failed type attribute leaves ok false, so the loop below runs no setter.
  if (!ok) Fail(kStoreNodeCreateFailed, u"type attribute could not be created: %s.", error);
  using Setter = bool (CToken::*)(const CNQTokenInfoEx&, CNQStoreError*);
  // The order is required (Usage before its children, the logo value before its MimeType) and also
  // fixes the order of the elements in the output.
  static const Setter kSetters[] = {
      &CToken::SetCredentialID,    &CToken::SetIssuerName,
      &CToken::SetUsageOTP,        &CToken::SetUsageAI,
      &CToken::SetCounter,         &CToken::SetOTPType,
      &CToken::SetEventStep,       &CToken::SetEventWeight,
      &CToken::SetTimeStep,        &CToken::SetTime,
      &CToken::SetTimeWeight,      &CToken::SetUsageType,
      &CToken::SetOTPLockTime,     &CToken::SetLastOTPGenTime,
      &CToken::SetFriendlyName,    &CToken::SetDataCipher,
      &CToken::SetAccessRules,     &CToken::SetExpiry,
      &CToken::SetIssuerLogoValue, &CToken::SetIssuerLogoMime,
  };
  // Stops at the first failing setter, whose code stays in `error`.
  for (Setter setter : kSetters) {
    if (!ok) break;
    ok = (this->*setter)(*info, error);
  }
  if (ok && (!container || !xmlAddChild(container, token_))) {
    ok = Fail(kStoreAddChildFailed, u"Token could not be added to its container: %s.", error);
  }
  // token_ was never linked on any failure path, so freeing it does not touch the container; it is
  // wiped first to zero any secret text already written.
  if (!ok) {
    WipeTextContent(token_);
    xmlFreeNode(token_);
  }
  // Cleared so that the next setter call cannot reach nodes that may have been freed.
  token_ = usage_ = logo_ = nullptr;
  return ok;
}

// The result is error->Ok(), but info still receives every item that was found. Enumeration text
// that is not recognised, such as type="TOTP", leaves its field unchanged and is not an error.
bool CToken::FillToken(xmlNodePtr token, CNQTokenInfoEx* info, CNQStoreError* error) {
  error->Reset();
  if (!token || !info) {
    error->Set(kStoreNullArgument);
    return false;
  }
  // A Usage that is not an event usage is replaced by a new event usage, and its earlier contents
  // are lost.
  if (!info->Usage || !info->EventUsage()) info->Usage = std::make_unique<CNQEventOtpUsage>();
  if (!info->CredentialData) info->CredentialData = std::make_unique<CNQCredentialData>();
  CNQEventOtpUsage* usage = info->EventUsage();

  auto missing = [&](const char16_t* message) {
    error->Set(kStoreElementMissing);
    if (log_) log_->Log(XEL_LOG_POS, u"STORE", u"ERROR", message, error->Render());
  };
  // A failed conversion sets kStoreUtf8ToUtf16Failed; the caller goes on reading.
  auto toWide = [&](const std::string& text, std::u16string* out) {
    if (!platform::Utf8ToUtf16(text, out)) {
      error->Set(kStoreUtf8ToUtf16Failed);
      if (log_)
        log_->Log(XEL_LOG_POS, u"STORE", u"ERROR", u"UTF to WCHAR Conversion Error: %s.",
                  error->Render());
    }
  };
  // A text item: the element must exist; an element without text reads as
  // an empty value.
  auto text = [&](const char* name, const char16_t* noNode, std::u16string* out) {
    xmlNodePtr node = FindChildElement(token, name);
    if (!node) return missing(noNode);
    std::string value;
    GetElementText(node, &value);
    toWide(value, out);
  };
  // A number or an enumeration: element and text must both exist.
  auto value = [&](const char* name, const char16_t* noNode, const char16_t* noText,
                   std::string* out) {
    xmlNodePtr node = FindChildElement(token, name);
    if (!node) {
      missing(noNode);
      return false;
    }
    // Element present but without text: for example, <Counter/> is reported with the noText
    // message.
    if (!GetElementText(node, out)) {
      missing(noText);
      return false;
    }
    return true;
  };

  bool present = false;
  std::string type = Attribute(token, "type", &present);
  if (!present) {
    missing(u"TYPE attribute node not found: %s.");
  } else if (type == "HOTP") {
    info->CredentialType = kCredentialHotp;
  } else if (type == "CHALLENGE RESPONSE") {
    info->CredentialType = kCredentialChallengeResponse;
  } else if (type == "CERTIFICATE") {
    info->CredentialType = kCredentialCertificate;
  }
  std::string id = Attribute(token, "Id", &present);
  if (!present) {
    missing(u"ID attribute node not found: %s.");
  } else {
    toWide(id, &info->TokenId);
  }

  text("Issuer", u"Issuer Node does not exists: %s.", &info->Issuer);

  if (xmlNodePtr usageNode = FindChildElement(token, "Usage")) {
    std::string otp = Attribute(usageNode, "otp", &present);
    if (!present) {
      missing(u"Usage-OTP attribute does not exists: %s.");
    } else if (otp == "TRUE" || otp == "true") {
      usage->Otp = 1;
    } else if (otp == "FALSE" || otp == "false") {
      usage->Otp = 0;
    }
  } else {
    missing(u"Usage Node does not exists: %s.");
  }
  if (xmlNodePtr ai = FindChildElement(token, "AI")) {
    std::string aiType = Attribute(ai, "type", &present);
    if (!present) {
      missing(u"AI type attribute does not exists: %s.");
    } else {
      toWide(aiType, &usage->Algorithm);
    }
  } else {
    missing(u"AI Node does not exists: %s.");
  }

  // One buffer is shared by every value() call; GetElementText clears it each time, so no earlier
  // value carries over.
  std::string v;
  if (value("Counter", u"Counter node does not exists: %s.", u"Counter text does not exists: %s.",
            &v)) {
    // For example, "42" gives 42 and "-1" gives 4294967295 after the uint32 cast.
    usage->Counter = static_cast<std::uint32_t>(Atoi(v));
  }
  if (value("OtpType", u"OtpType node does not exists: %s.", u"OtpType text does not exists: %s.",
            &v)) {
    if (v == "EVENT") usage->OtpType = 1;
    if (v == "TIME") usage->OtpType = 2;
  }
  if (value("EventStep", u"EventStep node does not exists: %s.",
            u"EventStep text does not exists: %s.", &v)) {
    usage->EventStep = static_cast<std::uint32_t>(Atoi(v));
  }
  if (value("EventWeight", u"EventWeight node does not exists: %s.",
            u"EventWeight text does not exists: %s.", &v)) {
    usage->EventWeight = static_cast<std::uint32_t>(Atoi(v));
  }
  if (value("TimeStep", u"TimeStep node does not exists: %s.",
            u"TimeStep text does not exists: %s.", &v)) {
    usage->TimeStep = static_cast<std::uint32_t>(Atoi(v));
  }
  if (value("Time", u"Time node does not exists: %s.", u"Time text does not exists: %s.", &v)) {
    usage->Time = static_cast<std::uint32_t>(Atoi(v));
  }
  if (value("TimeWeight", u"TimeWeight node does not exists: %s.",
            u"TimeWeight text does not exists: %s.", &v)) {
    // TimeWeight is the only count here assigned without the uint32 cast.
    usage->TimeWeight = Atoi(v);
  }
  if (value("Type", u"Type Node does not exists: %s.", u"Type text does not exists: %s.", &v)) {
    if (v == "UA") usage->Type = kUsageUa;
    if (v == "XEL") usage->Type = kUsageXel;
  }
  if (value("OTPDelay", u"OTP Lock Time node does not exists: %s.",
            u"OTP Lock Time text node does not exists: %s.", &v)) {
    usage->LockTime = static_cast<std::uint32_t>(Atoi(v));
  }
  if (value("LastOTPGenTime", u"Last OTP Gen Time node does not exists: %s.",
            u"Last OTP Gen Time text node does not exists: %s.", &v)) {
    usage->LastOTPTime = static_cast<std::uint32_t>(Atoi(v));
  }

  text("FriendlyName", u"Friendly name node does not exists: %s.", &info->FriendlyName);

  // The Cipher element must have text here, unlike Issuer or FriendlyName; the UTF-8 copy is
  // zeroed after the conversion.
  if (value("Cipher", u"Cipher node does not exists: %s.",
            u"Text value for cipher node does not exists: %s.", &v)) {
    toWide(v, &info->CredentialData->Secret);
    platform::SecureZero(v.data(), v.size());
  }

  if (xmlNodePtr rules = FindChildElement(token, "AccessRules")) {
    std::string pin = Attribute(rules, "userPIN", &present);
    if (!present) {
      missing(u"UserPIN attribute does not exists: %s.");
    } else if (pin == "TRUE") {
      info->UserPin = 1;
    } else if (pin == "FALSE") {
      info->UserPin = 0;
    }
  } else {
    missing(u"AccessRules node does not exists: %s.");
  }

  // An Expiry element without text still sets info->Expiry, to an empty string.
  if (xmlNodePtr expiry = FindChildElement(token, "Expiry")) {
    std::string e;
    GetElementText(expiry, &e);
    std::u16string wide;
    toWide(e, &wide);
    info->Expiry = wide;
  } else {
    missing(u"Expiry node does not exists: %s.");
  }

  // The logo is optional and is read only together with its type.
  if (xmlNodePtr logo = FindChildElement(token, "IssuerLogo")) {
    // A logo without a MimeType attribute is ignored completely: neither the logo nor its type is
    // set.
    std::string mime = Attribute(logo, "MimeType", &present);
    if (present) {
      std::u16string wide;
      toWide(mime, &wide);
      info->LogoMimeType = wide;
      std::string logoText;
      GetElementText(logo, &logoText);
      toWide(logoText, &wide);
      info->Logo = wide;
    }
  }
  return error->Ok();
}

// ---- single-token document --------------------------------------------------

namespace {

// Standard Base64 with '=' padding: the bytes 0x4D 0x61 give n = 0x4D6100, and the indices 19, 22
// and 4 then give "TWE=". Empty input gives "".
std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Used as the deleter so that every early return in the two functions below wipes and frees the
// document.
struct DocDeleter {
  void operator()(xmlDocPtr doc) const { WipeAndFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

}  // namespace

// Returns 0 and fills xml on success; otherwise it returns the code of the failed step, and xml is
// not touched. Code 19 is shared by several steps.
int WriteSingleTokenXml(const SingleToken& token, std::string* xml) {
  DocPtr doc(xmlNewDoc(X("1.0")));
  if (!doc) return 1;
  doc->encoding = xmlStrdup(X("UTF-8"));
  if (!doc->encoding) return 19;
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, X("SecretContainer"), nullptr);
  if (!root) return 2;
  xmlDocSetRootElement(doc.get(), root);
  if (xmlDocGetRootElement(doc.get()) != root) return 3;
  xmlNodePtr device = xmlNewChild(root, nullptr, X("Device"), nullptr);
  if (!device) return 4;
  xmlNodePtr id = xmlNewChild(device, nullptr, X("ID"), nullptr);
  if (!id || !xmlNewTextChild(id, nullptr, X("Manufacturer"), X("XEL"))) return 5;
  xmlNodePtr secret = xmlNewChild(device, nullptr, X("SoftTokenSecret"), nullptr);
  if (!secret) return 6;
  // A type outside 1 to 3 falls back to index 1: CredentialType 0 or 7 is written as HOTP.
  static const char* const kTypes[] = {"HOTP", "HOTP", "CHALLENGE RESPONSE", "CERTIFICATE"};
  int typeIndex = token.CredentialType >= 1 && token.CredentialType <= 3 ? token.CredentialType : 1;
  if (!xmlNewProp(secret, X("type"), X(kTypes[typeIndex]))) return 7;
  if (!xmlNewProp(secret, X("Id"), X(Utf8(token.TokenId).c_str()))) return 8;
  if (!xmlNewTextChild(secret, nullptr, X("Issuer"), X(Utf8(token.Issuer).c_str()))) return 19;
  xmlNodePtr usage = xmlNewChild(secret, nullptr, X("Usage"), nullptr);
  if (!usage || !xmlNewProp(usage, X("otp"), X("TRUE"))) return 9;
  xmlNodePtr ai = xmlNewChild(usage, nullptr, X("AI"), nullptr);
  if (!ai) return 10;
  if (!xmlNewProp(ai, X("type"), X(Utf8(token.AlgorithmName).c_str()))) return 11;
  // These elements go under AI, not straight under Usage as AddToken puts them. FillToken's
  // depth-first search finds them in either place. OTPDelay takes TimeStep.
  const std::pair<const char*, std::string> values[] = {
      {"Counter", "0"},
      {"OtpType", "TIME"},
      {"EventStep", "0"},
      {"EventWeight", "0"},
      {"TimeStep", std::to_string(token.TimeStep)},
      {"Time", std::to_string(token.Time)},
      {"TimeWeight", "0"},
      {"Type", "XEL"},
      {"OTPDelay", std::to_string(token.TimeStep)},
      {"LastOTPGenTime", std::to_string(token.LastOTPGenTime)},
  };
  for (const auto& [name, text] : values) {
    if (!xmlNewTextChild(ai, nullptr, X(name), X(text.c_str()))) return 19;
  }
  if (!xmlNewTextChild(secret, nullptr, X("FriendlyName"), X(Utf8(token.FriendlyName).c_str()))) {
    return 19;
  }
  xmlNodePtr data = xmlNewChild(secret, nullptr, X("Data"), nullptr);
  // The secret here is a byte vector and is written in Base64, while AddToken writes
  // CredentialData's text as it is.
  std::string cipher = Base64Encode(token.Secret);
  bool cipherOk = data && xmlNewTextChild(data, nullptr, X("Cipher"), X(cipher.c_str()));
  platform::SecureZero(cipher.data(), cipher.size());
  if (!cipherOk) return 19;
  if (!xmlNewTextChild(secret, nullptr, X("Expiry"), X(Utf8(token.Expiry).c_str()))) return 19;
  xmlChar* dump = nullptr;
  int size = 0;
  // format 1 indents the output. On failure dump stays null, which gives code 20.
  xmlDocDumpFormatMemoryEnc(doc.get(), &dump, &size, nullptr, 1);
  if (!dump) return 20;
  xml->assign(C(dump), static_cast<size_t>(size));
  // The dump holds the secret in Base64: wipe it before it goes back.
  platform::SecureZero(dump, static_cast<size_t>(size));
  xmlFree(dump);
  return 0;
}

// Parses with network access, warnings and errors turned off and does not check the root element's
// name. Unlike FindChildElement, it follows direct children only. Code 4 covers both a missing
// SoftTokenSecret and a missing Id.
int ReadSingleTokenXml(const std::string& xml, std::string* tokenId, std::string* cipher) {
  DocPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR));
  if (!doc) return 1;
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!root) return 2;
  auto child = [](xmlNodePtr parent, const char* name) -> xmlNodePtr {
    for (xmlNodePtr n = parent ? parent->children : nullptr; n; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, X(name)) == 0) return n;
    }
    return nullptr;
  };
  xmlNodePtr device = child(root, "Device");
  if (!device) return 3;
  xmlNodePtr secret = child(device, "SoftTokenSecret");
  if (!secret) return 4;
  bool present = false;
  std::string id = Attribute(secret, "Id", &present);
  if (!present) return 4;
  xmlNodePtr data = child(secret, "Data");
  if (!data) return 6;
  xmlNodePtr cipherNode = child(data, "Cipher");
  std::string text;
  // A Cipher element without text also gives 7. The cipher is returned as stored, without Base64
  // decoding.
  if (!cipherNode || !GetElementText(cipherNode, &text)) return 7;
  *tokenId = id;
  *cipher = text;
  // Only the local copy is wiped here; `cipher` keeps its own copy for the caller.
  platform::SecureZero(text.data(), text.size());
  return 0;
}

}  // namespace xel::store
