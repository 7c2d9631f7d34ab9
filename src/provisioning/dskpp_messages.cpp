/*
 * Builds the two client messages of the DSKPP exchange with libxml2 and reads the two server
 * messages, finding elements and attributes by local name. Every builder and reader returns 0 or
 * the number of its failing step, which the exchange puts into the status half of its result. Also
 * lays out the records handed to the component: a tag byte, a two-byte big-endian length and the
 * value. It adds the time record and the SHA-256 digest of the three message texts.
 */
#include "provisioning/dskpp_messages.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/crypt.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/base64.h"
#include "provisioning/xml_names.h"

namespace xel::provisioning {

namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Doc owns a parsed or built document and frees it on every return path.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

constexpr char kTotpKeyType[] = "http://www.ietf.org/keyprov/pskc#totp";
constexpr char kRsaEncryption[] = "http://www.w3.org/2001/05/xmlenc#rsa_1_5";
constexpr char kAesEncryption[] = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
constexpr char kPrfSha256[] = "http://www.ietf.org/keyprov/dskpp#dskpp-prf-sha256";
constexpr char kKeyContainerFormat[] = "urn:ietf:params:xml:ns:keyprov:dskpp:pskc-key-container";
constexpr char kComponentProvider[] = "INTEL_HA";

// ---- building ---------------------------------------------------------------

// A new document with the root `name`; the document declares UTF-8.
Doc NewDocument(const char* name, xmlNodePtr* root) {
  // A document is returned even when the root could not be made. Callers check `root` and the
  // encoding and fail at step 2.
  Doc doc(xmlNewDoc(X("1.0")));
  if (!doc) return doc;
  *root = xmlNewDocNode(doc.get(), nullptr, X(name), nullptr);
  if (*root == nullptr) return doc;
  xmlDocSetRootElement(doc.get(), *root);
  // Setting the encoding makes the dump declare UTF-8. A failed copy leaves it null, which the
  // builders catch at step 2.
  doc->encoding = xmlStrdup(X("UTF-8"));
  return doc;
}

// Each value is copied into a terminated string for libxml2. Namespace declarations are added as
// plain "xmlns:" attributes, which declare the prefixes that Child puts in element names.
bool SetAttributes(xmlNodePtr node,
                   std::initializer_list<std::pair<const char*, std::string_view>> attributes) {
  for (const auto& [name, value] : attributes) {
    const std::string text(value);
    // The first failure stops the loop; attributes already added stay on the node.
    if (xmlNewProp(node, X(name), X(text.c_str())) == nullptr) return false;
  }
  return true;
}

// A child element; with `text`, holding that text (escaped as XML needs).
xmlNodePtr Child(xmlNodePtr parent, const char* name, const char* text = nullptr) {
  // The prefix is part of the literal element name. Its declaration comes from the root's "xmlns:"
  // attributes, so the root must get them first.
  return xmlNewTextChild(parent, nullptr, X(name), text != nullptr ? X(text) : nullptr);
}

// dskpp:AuthenticationData / xels:ExternalAuthData / xels:Data holding the
// Base64 text of a component message. 0, or the failing one of the three
// steps counted from `firstStep`.
int AddAuthenticationData(xmlNodePtr root, std::string_view message, int firstStep) {
  // With firstStep 8, the three elements fail as steps 8, 9 and 10, which is why the client
  // hello's dump fails as 11.
  xmlNodePtr authentication = Child(root, "dskpp:AuthenticationData");
  if (authentication == nullptr) return firstStep;
  xmlNodePtr external = Child(authentication, "xels:ExternalAuthData");
  if (external == nullptr || !SetAttributes(external, {{"Critical", "true"}})) {
    return firstStep + 1;
  }
  const std::string text(message);
  xmlNodePtr data = Child(external, "xels:Data", text.c_str());
  if (data == nullptr || !SetAttributes(data, {{"Provider", kComponentProvider}})) {
    return firstStep + 2;
  }
  return 0;
}

bool Dump(xmlDocPtr doc, std::string* text) {
  xmlChar* dump = nullptr;
  int size = 0;
  // Format 1 indents the output. The exact bytes dumped here are what the exchange sends and later
  // feeds to the digest.
  xmlDocDumpFormatMemoryEnc(doc, &dump, &size, "UTF-8", 1);
  if (dump == nullptr || size <= 0) {
    if (dump != nullptr) xmlFree(dump);
    return false;
  }
  text->assign(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
  xmlFree(dump);
  return true;
}

// ---- reading ----------------------------------------------------------------

// Parses a received message: no network, no DTD (a DSKPP message has none,
// and refusing it keeps entity tricks out), no error output.
Doc Parse(std::string_view text) {
  // Oversized text is refused before its length is narrowed to int.
  if (text.empty() || text.size() > kMaxDskppMessage) return nullptr;
  Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Any DOCTYPE, internal subset included, rejects the whole message after parsing.
  if (doc && doc->intSubset != nullptr) doc.reset();
  return doc;
}

// The `index`th (from 0) direct child element of `parent` whose local name
// is `name`.
xmlNodePtr Find(xmlNodePtr parent, const char* name, int index = 0) {
  return FindChildByLocalName(parent, name, index);
}

// The element's own text (its text and CDATA children, concatenated); false
// when it has none.
bool Text(xmlNodePtr node, std::string* text) {
  text->clear();
  bool any = false;
  // A null node gives false, so a missing parent anywhere in a chain reads as missing text.
  for (xmlNodePtr child = node != nullptr ? node->children : nullptr; child != nullptr;
       child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      *text += reinterpret_cast<const char*>(child->content);
      any = true;
    }
  }
  // Text that is present but empty counts as none. White space alone still counts as text.
  return any && !text->empty();
}

// The value of the attribute with the local name `name`.
bool Attribute(xmlNodePtr node, const char* name, std::string* value) {
  return AttributeByLocalName(node, name, value);
}

// A decimal number of at most 32 bits; white space around it is allowed.
bool Decimal(const std::string& text, std::uint32_t* value) {
  // " 30\n" reads as 30, while "-1", "3 0" and white space alone fail.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  std::uint64_t number = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing. "4294967296" fails on its
    // last digit, while "4294967295" passes.
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<std::uint32_t>(number);
  return true;
}

// The time record carries the time step in one byte: a step of 0 or over
// 255 would reach the component as another step, and every code it made
// would be wrong.
bool TimeStep(const std::string& text, std::uint32_t* value) {
  // A step of 30 passes, while 0 and 256 fail the range.
  return Decimal(text, value) && *value >= 1 && *value <= 0xFF;
}

// Mac, and the first Extension's Data: the parts both forms of the final
// message share. 0 or the failing step.
int ReadMacAndPayload(xmlNodePtr root, DskppServerFinal* final) {
  // Steps 3 to 11 continue after Parse's 1 and 2 in ReadServerFinal.
  std::string text;
  xmlNodePtr mac = Find(root, "Mac");
  if (mac == nullptr) return 3;
  if (!Text(mac, &text)) return 4;
  // Text has already refused empty text, so an empty MAC here comes only from decoding.
  if (!Base64Decode(text, &final->mac)) return 5;
  if (final->mac.empty()) return 6;
  xmlNodePtr extensions = Find(root, "Extensions");
  if (extensions == nullptr) return 7;
  xmlNodePtr extension = Find(extensions, "Extension");
  if (extension == nullptr) return 8;
  xmlNodePtr data = Find(extension, "Data");
  if (data == nullptr) return 9;
  if (!Text(data, &text)) return 10;
  if (!Base64Decode(text, &final->payload) || final->payload.empty()) return 11;
  return 0;
}

// The second Extension's Data: Base64 of a small document whose root has a
// CurrentTime child with the server's time.
// Steps 30 to 36.
int ReadServerTime(xmlNodePtr root, DskppServerFinal* final) {
  // Index 1 picks the second Extension; the first holds the payload read above.
  xmlNodePtr data = Find(Find(Find(root, "Extensions"), "Extension", 1), "Data");
  if (data == nullptr) return 30;
  std::string text;
  if (!Text(data, &text)) return 31;
  std::string inner;
  if (!Base64Decode(text, &inner)) return 32;
  // The inner document goes through the same Parse, so its size bound and the DOCTYPE refusal hold
  // there too.
  Doc doc = Parse(inner);
  xmlNodePtr innerRoot = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (innerRoot == nullptr) return 33;
  xmlNodePtr current = Find(innerRoot, "CurrentTime");
  if (current == nullptr) return 34;
  if (!Text(current, &text)) return 35;
  // The server time must fit 32 bits, as the time record carries it in four bytes.
  if (!Decimal(text, &final->serverTime)) return 36;
  return 0;
}

// Reads the PSKC form of the key: nested KeyPackage, KeyContainer and KeyPackage, then Key with
// its Issuer, Id and Algorithm attributes, its time step and its start time.
int ReadPskcKey(xmlNodePtr root, DskppServerFinal* final) {
  xmlNodePtr outer = Find(root, "KeyPackage");
  if (outer == nullptr) return 12;
  xmlNodePtr container = Find(outer, "KeyContainer");
  if (container == nullptr) return 13;
  xmlNodePtr package = Find(container, "KeyPackage");
  if (package == nullptr) return 14;
  // The device's manufacturer is informative only.
  xmlNodePtr manufacturer = Find(Find(package, "DeviceInfo"), "Manufacturer");
  // The manufacturer is optional. hasManufacturer is true only when the element exists and has
  // text.
  final->hasManufacturer = manufacturer != nullptr && Text(manufacturer, &final->manufacturer);
  xmlNodePtr key = Find(package, "Key");
  if (key == nullptr) return 16;
  // Issuer is optional; clearing it keeps a partial attribute read from being left behind.
  if (!Attribute(key, "Issuer", &final->issuer)) final->issuer.clear();
  if (!Attribute(key, "Id", &final->credentialId)) return 18;
  if (final->credentialId.empty()) return 19;
  if (!Attribute(key, "Algorithm", &final->credentialType)) return 20;
  if (final->credentialType.empty()) return 21;
  // Key / Data / TimeInterval / PlainValue: steps 23 to 25.
  xmlNodePtr interval = Find(Find(key, "Data"), "TimeInterval");
  if (interval == nullptr) return 23;
  std::string text;
  if (!Text(Find(interval, "PlainValue"), &text)) return 24;
  if (!TimeStep(text, &final->timeStep)) return 25;
  // The start time is the PlainValue under Key / Data / Time.
  if (!Text(Find(Find(Find(key, "Data"), "Time"), "PlainValue"), &text)) return 26;
  if (!Decimal(text, &final->startTime)) return 27;
  return 0;
}

// Reads the older SecretContainer form. The type attribute must be exactly "HOTP", and the issuer
// is element text rather than an attribute.
int ReadOlderSecret(xmlNodePtr root, DskppServerFinal* final) {
  xmlNodePtr package = Find(root, "KeyPackage");
  if (package == nullptr) return 12;
  xmlNodePtr container = Find(package, "SecretContainer");
  if (container == nullptr) return 13;
  xmlNodePtr device = Find(container, "Device");
  if (device == nullptr) return 14;
  xmlNodePtr secret = Find(device, "Secret");
  if (secret == nullptr) return 15;
  if (!Attribute(secret, "Id", &final->credentialId) || final->credentialId.empty()) return 16;
  if (!Attribute(secret, "type", &final->credentialType)) return 17;
  if (final->credentialType != "HOTP") return 18;
  if (!Text(Find(secret, "Issuer"), &final->issuer)) return 19;
  xmlNodePtr usage = Find(secret, "Usage");
  if (usage == nullptr) return 20;
  std::string text;
  if (!Text(Find(usage, "TimeStep"), &text)) return 21;
  if (!TimeStep(text, &final->timeStep)) return 22;
  if (!Text(Find(secret, "Time"), &text)) return 23;
  if (!Decimal(text, &final->startTime)) return 24;
  return 0;
}

}  // namespace

// Splits the Base64 text into lines of lineLength, each full line followed by CRLF. 100 characters
// at 64 give 64, CRLF, 36. A length of exactly 128 ends with CRLF. Text shorter than a line comes
// back unchanged.
std::string Base64EncodeLines(std::string_view bytes, std::size_t lineLength) {
  std::string plain = Base64Encode(bytes);
  if (lineLength == 0 || plain.size() < lineLength) return plain;
  std::string out;
  out.reserve(plain.size() + plain.size() / lineLength * 2);
  for (std::size_t i = 0; i < plain.size(); i += lineLength) {
    const std::size_t size = std::min(lineLength, plain.size() - i);
    out.append(plain, i, size);
    if (size == lineLength) out += "\r\n";
  }
  return out;
}

// Failing steps run from 1 to 11: document, root, root attributes, the four supported lists in
// order, the three authentication elements, then the dump.
int BuildClientHello(std::string_view componentMessage, std::string* text) {
  xmlNodePtr root = nullptr;
  Doc doc = NewDocument("dskpp:KeyProvClientHello", &root);
  if (!doc) return 1;
  if (root == nullptr || doc->encoding == nullptr) return 2;
  // The prefixes used by every child element are declared here on the root.
  if (!SetAttributes(root, {{"xmlns:dskpp", kDskppNamespace},
                            {"xmlns:pskc", kPskcNamespace},
                            {"xmlns:xels", kServiceNamespace},
                            {"Version", "1.0"}})) {
    return 3;
  }
  xmlNodePtr keyTypes = Child(root, "dskpp:SupportedKeyTypes");
  if (keyTypes == nullptr || Child(keyTypes, "dskpp:Algorithm", kTotpKeyType) == nullptr) return 4;
  xmlNodePtr encryption = Child(root, "dskpp:SupportedEncryptionAlgorithms");
  if (encryption == nullptr || Child(encryption, "dskpp:Algorithm", kRsaEncryption) == nullptr ||
      Child(encryption, "dskpp:Algorithm", kAesEncryption) == nullptr) {
    return 5;
  }
  xmlNodePtr macs = Child(root, "dskpp:SupportedMacAlgorithms");
  if (macs == nullptr || Child(macs, "dskpp:Algorithm", kPrfSha256) == nullptr) return 6;
  xmlNodePtr packages = Child(root, "dskpp:SupportedKeyPackages");
  if (packages == nullptr ||
      Child(packages, "dskpp:KeyPackageFormat", kKeyContainerFormat) == nullptr) {
    return 7;
  }
  if (const int step = AddAuthenticationData(root, componentMessage, 8)) return step;
  return Dump(doc.get(), text) ? 0 : 11;
}

// Failing steps run from 1 to 8: document, root, attributes, EncryptedNonce, the three
// authentication elements, then the dump.
int BuildClientNonce(std::string_view sessionId, std::string_view encryptedNonce,
                     std::string_view componentMessage, std::string* text) {
  xmlNodePtr root = nullptr;
  Doc doc = NewDocument("dskpp:KeyProvClientNonce", &root);
  if (!doc) return 1;
  if (root == nullptr || doc->encoding == nullptr) return 2;
  if (!SetAttributes(root, {{"xmlns:xels", kServiceNamespace},
                            {"xmlns:dskpp", kDskppNamespace},
                            {"Version", "1.0"},
                            {"SessionID", sessionId}})) {
    return 3;
  }
  const std::string nonce(encryptedNonce);
  if (Child(root, "dskpp:EncryptedNonce", nonce.c_str()) == nullptr) return 4;
  if (const int step = AddAuthenticationData(root, componentMessage, 5)) return step;
  return Dump(doc.get(), text) ? 0 : 8;
}

int ReadServerHello(std::string_view text, DskppServerHello* hello) {
  *hello = {};
  Doc doc = Parse(text);
  if (!doc) return 1;
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return 2;
  if (!Attribute(root, "SessionID", &hello->sessionId)) return 3;
  if (hello->sessionId.empty()) return 4;
  xmlNodePtr key = Find(root, "EncryptionKey");
  if (key == nullptr) return 5;
  xmlNodePtr x509 = Find(key, "X509Data");
  if (x509 == nullptr) return 6;
  xmlNodePtr certificate = Find(x509, "X509Certificate");
  if (certificate == nullptr) return 7;
  // The certificate stays as its element text; the exchange passes that text to the component
  // without decoding it.
  if (!Text(certificate, &hello->certificate)) return 8;
  xmlNodePtr payload = Find(root, "Payload");
  if (payload == nullptr) return 9;
  xmlNodePtr nonce = Find(payload, "Nonce");
  if (nonce == nullptr) return 10;
  std::string value;
  if (!Text(nonce, &value)) return 11;
  // The nonce is decoded; the exchange sends its raw bytes in the server-nonce record.
  if (!Base64Decode(value, &hello->nonce)) return 12;
  if (hello->nonce.empty()) return 13;
  xmlNodePtr extensions = Find(root, "Extensions");
  if (extensions == nullptr) return 14;
  xmlNodePtr extension = Find(extensions, "Extension");
  if (extension == nullptr) return 15;
  if (!Text(Find(extension, "Data"), &value)) return 16;
  // Servers that format their documents leave spaces and line ends around
  // this one value. An XML parser hands a CR of the text over as LF (only a
  // character reference keeps it a CR), so both count as line ends.
  const auto first = value.find_first_not_of(" \r\n");
  const auto last = value.find_last_not_of(" \r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  if (!Base64Decode(value, &hello->extensionData) || hello->extensionData.empty()) return 17;
  return 0;
}

// Only the MAC and the payload are wiped.
DskppServerFinal::~DskppServerFinal() {
  platform::SecureZero(mac.data(), mac.size());
  platform::SecureZero(payload.data(), payload.size());
}

int ReadServerFinal(std::string_view text, DskppServerFinal* final) {
  *final = {};
  Doc doc = Parse(text);
  if (!doc) return 1;
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return 2;
  // The form is chosen by searching the raw text, before any field is read. "SecretContainer"
  // appearing anywhere, even inside a value, selects the older reader.
  final->olderForm = text.find("SecretContainer") != std::string_view::npos;
  if (const int step = ReadMacAndPayload(root, final)) return step;
  // The two readers share step numbers from 12 on, so olderForm is what tells their failures
  // apart.
  if (const int step = final->olderForm ? ReadOlderSecret(root, final) : ReadPskcKey(root, final)) {
    return step;
  }
  // The server time is read last, as steps 30 to 36, after the key fields.
  return ReadServerTime(root, final);
}

// Record layout: tag, length high byte, length low byte, value. A 300-byte value gets the length
// bytes 1 and 44.
bool AppendRecord(std::uint8_t tag, std::string_view value, std::string* out) {
  if (value.size() > kMaxRecordValue) return false;
  // Reserving the whole record first avoids reallocation during these appends, so no partial copy
  // of key material is left in a freed buffer.
  out->reserve(out->size() + kRecordHeader + value.size());
  *out += static_cast<char>(tag);
  *out += static_cast<char>(value.size() >> 8 & 0xFF);
  *out += static_cast<char>(value.size() & 0xFF);
  out->append(value);
  return true;
}

std::string TimeRecord(std::uint32_t timeStep, std::uint32_t startTime, std::uint32_t serverTime) {
  // Thirteen bytes in all: four fixed leading bytes, the low byte of the step, then the start time
  // and the server time, each four bytes big-endian. A start of 0x01020304 appends 1, 2, 3, 4.
  std::string record = {1, 2, 6, 1, static_cast<char>(timeStep & 0xFF)};
  for (const std::uint32_t value : {startTime, serverTime}) {
    for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>(value >> shift & 0xFF);
  }
  return record;
}

bool TranscriptDigest(std::string_view clientHello, std::string_view serverHello,
                      std::string_view clientNonce, std::string* digest) {
  // The digest is SHA-256 over the three texts, joined in order with no separators: 32 bytes. Any
  // failing update or finalization returns false and leaves `digest` untouched.
  platform::HashContext context(platform::HashAlg::Sha256);
  std::uint8_t out[32];
  if (!context.Update(clientHello.data(), clientHello.size()) ||
      !context.Update(serverHello.data(), serverHello.size()) ||
      !context.Update(clientNonce.data(), clientNonce.size()) || !context.Final(out)) {
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(out), sizeof out);
  return true;
}

}  // namespace xel::provisioning
