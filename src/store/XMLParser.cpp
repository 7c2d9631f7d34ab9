/*
 * Holds one libxml2 document of the credential store and answers the store's queries and edits on
 * it. The document has a `SecretContainer` root, `Device` containers named by the text of
 * `ID/Manufacturer`, and `SoftTokenSecret` tokens keyed by their `Id` attribute. `Initialize` or
 * `CreateNewDOM` fills `doc_`; the credential operations and `Serialize`/`ReleaseDocument` start
 * with `Ready`, which clears the error record and fails while no document is held. Containers and
 * filter matches are found through XPath in `GetNodeSet`, tokens by a recursive walk, and `CToken`
 * writes and reads each token's items. Documents are wiped before they are freed, and the
 * serialised dump is zeroed before release.
 */
#include "store/XMLParser.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <exception>

#include "log/nq_log.h"
#include "platform/crypt.h"
#include "platform/text.h"
#include "store/Token.h"

namespace xel::store {

namespace {

// These only reinterpret pointers between libxml's unsigned `xmlChar` and `char`; nothing is
// converted or copied, and the bytes are taken as UTF-8 either way.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* C(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

bool ToUtf8(const std::u16string& text, std::string* out) {
  return platform::Utf16ToUtf8(text, out);
}

// The `Id` attribute equals `id`.
bool HasId(xmlNodePtr node, const std::string& id) {
  // `xmlGetProp` returns an allocated copy, hence the `xmlFree`, or null when the attribute is
  // absent; a token without an `Id` never matches, whatever `id` is.
  xmlChar* value = xmlGetProp(node, X("Id"));
  bool equal = value && id == C(value);
  if (value) xmlFree(value);
  return equal;
}

// Tolerates null and compares the local name bytewise, ignoring any namespace.
bool IsElement(xmlNodePtr node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

// Depth-first search below `from` for a token with the given `Id`.
xmlNodePtr FindTokenBelow(xmlNodePtr from, const std::string& id) {
  // Only `from`'s descendants are tested, never `from` itself, and a null `from` yields null; the
  // first match in document order wins. Passing the document node, as `FindToken` does, searches
  // the whole store.
  for (xmlNodePtr n = from ? from->children : nullptr; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (IsElement(n, "SoftTokenSecret") && HasId(n, id)) return n;
    if (xmlNodePtr found = FindTokenBelow(n, id)) return found;
  }
  return nullptr;
}

// The container ID of a token: the `Manufacturer` text inside the `ID` of its
// `Device`.
std::u16string ContainerOf(xmlNodePtr token) {
  // Takes the token's parent as its `Device` and uses the first `ID` child that has a
  // `Manufacturer` somewhere below it; the result is empty when none is found or the
  // `Manufacturer` has no text.
  xmlNodePtr device = token ? token->parent : nullptr;
  if (!device) return {};
  for (xmlNodePtr n = device->children; n; n = n->next) {
    if (!IsElement(n, "ID")) continue;
    if (xmlNodePtr manufacturer = CToken::FindChildElement(n, "Manufacturer")) {
      std::string text;
      GetElementText(manufacturer, &text);
      return platform::Widen(text);
    }
  }
  return {};
}

}  // namespace

CXmlParser::~CXmlParser() {
  if (doc_) WipeAndFreeDoc(doc_);
}

void CXmlParser::LogError(int line, const char16_t* message, const CNQStoreError& error) const {
  if (log_) log_->Log(line, "XMLParser.cpp", u"STORE", u"ERROR", message, error.Render());
}

void CXmlParser::LogDebug(int line, const char16_t* message) const {
  if (log_) log_->Log(line, "XMLParser.cpp", u"STORE", u"DEBUG", message);
}

// Resetting first means each operation starts with a clean record, so a later `error->Ok()`
// reflects only this call.
bool CXmlParser::Ready(const char* operation, CNQStoreError* error) {
  error->Reset();
  if (doc_) return true;
  error->Set(kStoreParserNotInitialized);
  if (log_) {
    log_->Log(__LINE__, "XMLParser.cpp", u"STORE", u"ERROR",
              u"CXmlParser::%s: Parser not initialized: %s", operation, error->Render());
  }
  return false;
}

// The new document replaces `doc_` only once its root is in place, so a failure keeps the previous
// document intact.
bool CXmlParser::CreateNewDOM(CNQStoreError* error) {
  try {
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    xmlNodePtr root = doc ? xmlNewDocNode(doc, nullptr, X("SecretContainer"), nullptr) : nullptr;
    if (!root) {
      if (doc) xmlFreeDoc(doc);
      error->Set(kStoreDocumentNotCreated);
      LogError(__LINE__, u"CXmlParser::CreateNewDOM: Parsing of XML String failed: %s", *error);
      return false;
    }
    xmlDocSetRootElement(doc, root);
    if (doc_) WipeAndFreeDoc(doc_);
    doc_ = doc;
    return true;
  } catch (const std::exception&) {
    error->Set(kStoreDocumentNotCreated);
    LogError(__LINE__, u"CXmlParser::CreateNewDOM: Parsing of XML String failed: %s", *error);
    return false;
  }
}

bool CXmlParser::Initialize(const char16_t* xml, log::CNQLog* log, CNQStoreError* error) {
  error->Reset();
  // The log is stored before any check so that even a null argument is logged.
  log_ = log;
  if (!xml) {
    error->Set(kStoreNullArgument);
    LogError(__LINE__, u"CXmlParser::Initialize: XML string is NULL: %s", *error);
    return false;
  }
  std::string utf8;
  xmlDocPtr doc = nullptr;
  if (platform::Utf16ToUtf8(std::u16string_view(xml), &utf8) && !utf8.empty()) {
    // No network access, no error output; entities are left as references.
    doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  }
  // The UTF-8 copy of the input is zeroed whether or not parsing succeeded.
  platform::SecureZero(utf8.data(), utf8.size());
  if (doc) {
    if (doc_) WipeAndFreeDoc(doc_);
    doc_ = doc;
    return true;
  }
  // Not XML (or nothing at all): start an empty store.
  if (!CreateNewDOM(error)) {
    // This overwrites `CreateNewDOM`'s own code, so the caller sees `kStoreParserNoDocument`.
    error->Set(kStoreParserNoDocument);
    LogError(__LINE__, u"CXmlParser::Initialize: DOM Object could not be created: %s", *error);
    return false;
  }
  return true;
}

bool CXmlParser::Serialize(std::u16string* xml, CNQStoreError* error) {
  if (!Ready("Serialize", error)) return false;
  try {
    xmlChar* dump = nullptr;
    int size = 0;
    // Format 1 indents the output, and a null encoding gives UTF-8. A null `xml` still produces
    // the dump, which is wiped, and then the call fails.
    xmlDocDumpFormatMemoryEnc(doc_, &dump, &size, nullptr, 1);
    bool ok = dump && xml && platform::Utf8ToUtf16(std::string_view(C(dump), size), xml);
    if (dump) {
      // The dump holds every secret of the store.
      platform::SecureZero(dump, static_cast<size_t>(size));
      xmlFree(dump);
    }
    if (!ok) {
      error->Set(kStoreSerializeFailed);
      LogError(__LINE__, u"CXmlParser::Serialize: Serialization failed.\n%s.", *error);
    }
    return ok;
  } catch (const std::exception&) {
    error->Set(kStoreSerializeFailed);
    LogError(__LINE__, u"CXmlParser::Serialize: Serialization failed.\n%s.", *error);
    return false;
  }
}

bool CXmlParser::ReleaseDocument(CNQStoreError* error) {
  if (!Ready("ReleaseDocument", error)) return false;
  WipeAndFreeDoc(doc_);
  doc_ = nullptr;
  return true;
}

// Uses `doc_` without checking it, so callers must have passed `Ready`. True means the expression
// evaluated, even to an empty or non-node-set result, in which case `nodes` stays empty. The
// pointers stay valid only until the nodes are freed.
bool CXmlParser::GetNodeSet(const std::string& expression, std::vector<xmlNodePtr>* nodes) {
  nodes->clear();
  xmlXPathContextPtr context = xmlXPathNewContext(doc_);
  if (!context) return false;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(X(expression.c_str()), context);
  bool ok = result != nullptr;
  if (result && result->type == XPATH_NODESET && result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i)
      nodes->push_back(result->nodesetval->nodeTab[i]);
  }
  if (result) xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  return ok;
}

// Compares whole text nodes exactly and returns the grandparent of the first matching
// `Manufacturer`, checking only that it is an element. Not found returns null with the error
// untouched, which lets callers tell a miss apart from an XPath failure.
xmlNodePtr CXmlParser::DoesContainerExist(const std::string& containerId, CNQStoreError* error) {
  std::vector<xmlNodePtr> texts;
  if (!GetNodeSet("//Manufacturer/text()", &texts)) {
    error->Set(kStoreInternal);
    return nullptr;
  }
  for (xmlNodePtr text : texts) {
    if (!text->content || containerId != C(text->content)) continue;
    xmlNodePtr manufacturer = text->parent;
    xmlNodePtr id = manufacturer ? manufacturer->parent : nullptr;
    xmlNodePtr device = id ? id->parent : nullptr;
    if (device && device->type == XML_ELEMENT_NODE) return device;
  }
  return nullptr;
}

// Appends `Device/ID/Manufacturer` as the root's last child; `xmlNewTextChild` escapes markup
// characters in `containerId`. A half-built `Device` is unlinked and freed, so a failure leaves
// the document unchanged.
xmlNodePtr CXmlParser::AddContainer(const std::string& containerId, CNQStoreError* error) {
  xmlNodePtr root = xmlDocGetRootElement(doc_);
  if (!root) {
    error->Set(kStoreNoRoot);
    LogError(__LINE__, u"CXmlParser::AddContainer: Root element not found: %s", *error);
    return nullptr;
  }
  xmlNodePtr device = xmlNewChild(root, nullptr, X("Device"), nullptr);
  xmlNodePtr id = device ? xmlNewChild(device, nullptr, X("ID"), nullptr) : nullptr;
  if (!id || !xmlNewTextChild(id, nullptr, X("Manufacturer"), X(containerId.c_str()))) {
    if (device) {
      xmlUnlinkNode(device);
      xmlFreeNode(device);
    }
    error->Set(kStoreNodeCreateFailed);
    LogError(__LINE__, u"CXmlParser::AddContainer: Container could not be created: %s", *error);
    return nullptr;
  }
  return device;
}

xmlNodePtr CXmlParser::FindToken(const std::string& credentialId) const {
  return FindTokenBelow(reinterpret_cast<xmlNodePtr>(doc_), credentialId);
}

bool CXmlParser::DoesTokenExist(const std::u16string& containerId,
                                const std::u16string& credentialId, CNQStoreError* error) {
  // False covers both "not found" and a failure; callers tell them apart with `error->Ok()`.
  if (!Ready("DoesTokenExist", error)) return false;
  std::string container;
  std::string credential;
  if (!ToUtf8(containerId, &container) || !ToUtf8(credentialId, &credential)) {
    error->Set(kStoreUtf16ToUtf8Failed);
    return false;
  }
  xmlNodePtr device = DoesContainerExist(container, error);
  // Only this container's own tokens count.
  return device && FindTokenBelow(device, credential) != nullptr && error->Ok();
}

// Values are placed inside XPath string literals unescaped, so a value containing the literal's
// own quote is refused. For example, Issuer `A"B` returns false and leads to
// `kStoreInvalidFilter`. The Issuer and UsageType expressions match child elements, not tokens,
// and `kFilterAll` matches any element carrying an `Id`.
bool CXmlParser::BuildFilterExpression(std::int32_t filterKind, const CNQCredentialFilter& filter,
                                       std::string* expression) {
  std::string text;
  switch (filterKind) {
    case kFilterIssuer:
      if (!ToUtf8(filter.Issuer, &text) || text.find('"') != std::string::npos) return false;
      *expression = "//Issuer[. =\"" + text + "\"]";
      return true;
    case kFilterCredentialId:
      if (!ToUtf8(filter.TokenId, &text) || text.find('\'') != std::string::npos) return false;
      *expression = "//SoftTokenSecret[@Id='" + text + "']";
      return true;
    case kFilterUsageType:
      if (filter.UsageType == kUsageUa) {
        *expression = "//Type[. =\"UA\"]";
      } else if (filter.UsageType == kUsageXel) {
        *expression = "//Type[. =\"XEL\"]";
      } else {
        return false;
      }
      return true;
    case kFilterAll:
    case kFilterAllToo:
      *expression = "//*[@Id]";
      return true;
    default:
      return false;
  }
}

bool CXmlParser::FindMatches(const char* operation, std::int32_t filterKind,
                             const CNQCredentialFilter* filter, std::vector<xmlNodePtr>* tokens,
                             CNQStoreError* error) {
  tokens->clear();
  // A null filter becomes an empty one, so an Issuer or CredentialId filter then searches for
  // empty text.
  static const CNQCredentialFilter kNoFilter{};
  std::string expression;
  if (!BuildFilterExpression(filterKind, filter ? *filter : kNoFilter, &expression)) {
    error->Set(kStoreInvalidFilter);
    if (log_) {
      log_->Log(__LINE__, "XMLParser.cpp", u"STORE", u"ERROR",
                u"CXmlParser::%s: Invalid Input Paramater: %s", operation, error->Render());
    }
    return false;
  }
  std::vector<xmlNodePtr> matches;
  if (!GetNodeSet(expression, &matches)) {
    error->Set(kStoreInternal);
    if (log_) {
      log_->Log(__LINE__, "XMLParser.cpp", u"STORE", u"ERROR",
                u"CXmlParser::%s: GetNodeSet failed: %s", operation, error->Render());
    }
    return false;
  }
  // Each match is mapped back to its token: an `Issuer` to its parent, and a `Type` (under
  // `Usage`) to its grandparent.
  for (xmlNodePtr match : matches) {
    xmlNodePtr token = match;
    if (filterKind == kFilterIssuer) token = match->parent;
    if (filterKind == kFilterUsageType) token = match->parent ? match->parent->parent : nullptr;
    if (token) tokens->push_back(token);
  }
  // An empty result is reported as a failure with `kStoreNotFound`.
  if (tokens->empty()) {
    error->Set(kStoreNotFound);
    return false;
  }
  return true;
}

bool CXmlParser::GetCredentialCount(std::int32_t filterKind, const CNQCredentialFilter* filter,
                                    std::int32_t* count, CNQStoreError* error) {
  if (!Ready("GetCredentialCount", error)) return false;
  std::vector<xmlNodePtr> tokens;
  // The return value is ignored on purpose of ordering: the count is still written, so no match
  // gives `*count` 0 together with false and `kStoreNotFound`.
  FindMatches("GetCredentialCount", filterKind, filter, &tokens, error);
  if (count) *count = static_cast<std::int32_t>(tokens.size());
  return error->Ok();
}

bool CXmlParser::GetCredentialList(std::int32_t filterKind, const CNQCredentialFilter* filter,
                                   std::vector<CNQTokenInfoEx>* list, CNQStoreError* error) {
  if (!Ready("GetCredentialList", error)) return false;
  if (!list) {
    error->Set(kStoreNullArgument);
    return false;
  }
  list->clear();
  std::vector<xmlNodePtr> tokens;
  if (!FindMatches("GetCredentialList", filterKind, filter, &tokens, error)) return false;
  CToken reader(log_, module_);
  // A token whose `FillToken` misses an item is still listed, partly filled, and the last such
  // error is copied out. For example, with three tokens where the second lacks `Expiry`, the list
  // holds three records and the call returns false.
  for (xmlNodePtr token : tokens) {
    CNQTokenInfoEx info;
    info.Container = ContainerOf(token);
    CNQStoreError fillError;
    if (!reader.FillToken(token, &info, &fillError)) *error = fillError;
    list->push_back(std::move(info));
  }
  return error->Ok();
}

// The first argument is not used. The duplicate check covers only the named container, so the same
// `Id` may be added in another one.
bool CXmlParser::AddCredential(std::int32_t, const CNQTokenInfoEx* token, CNQStoreError* error) {
  if (!Ready("AddCredential", error)) return false;
  if (!token) {
    error->Set(kStoreNullArgument);
    return false;
  }
  if (log_) {
    log_->Log(__LINE__, "XMLParser.cpp", u"STORE", u"DEBUG",
              u"CXmlParser::AddCredential: ContainerID = %s\tCredentialID = %s", token->Container,
              token->TokenId);
  }
  if (DoesTokenExist(token->Container, token->TokenId, error)) {
    error->Set(kStoreTokenExists);
    LogError(__LINE__, u"CXmlParser::AddCredential: Specified token already exists: %s", *error);
    return false;
  }
  // This catches a conversion or XPath failure inside `DoesTokenExist`, which also returns false.
  if (!error->Ok()) return false;
  std::string container;
  if (!ToUtf8(token->Container, &container)) {
    error->Set(kStoreUtf16ToUtf8Failed);
    return false;
  }
  xmlNodePtr device = DoesContainerExist(container, error);
  bool created = false;
  if (!device && error->Ok()) {
    device = AddContainer(container, error);
    created = device != nullptr;
  }
  if (!device) return false;
  CToken writer(log_, module_);
  CNQStoreError tokenError;
  if (!writer.AddToken(device, token, &tokenError)) {
    if (created) {
      // Leave the document as it was: drop the container made for this token.
      xmlUnlinkNode(device);
      xmlFreeNode(device);
    }
    // The outer code is the container failure, and `CToken`'s own application error is carried
    // along with it.
    error->Set(kStoreAddToContainerFailed, tokenError.AppErr);
    LogError(__LINE__, u"CXmlParser::AddCredential: Adding token to container failed: %s", *error);
    return false;
  }
  return true;
}

bool CXmlParser::DeleteCredential(std::int32_t storeKind, const std::u16string& containerId,
                                  const std::u16string& credentialId, CNQStoreError* error) {
  if (!Ready("DeleteCredential", error)) return false;
  // Any store kind other than 1 succeeds without touching the document.
  if (storeKind != 1) return true;
  if (!DoesTokenExist(containerId, credentialId, error)) {
    error->Set(kStoreTokenMissing);
    LogError(__LINE__, u"CXmlParser::DeleteCredential: Token does not exist: %s", *error);
    return false;
  }
  std::string container;
  std::string credential;
  // These conversions already succeeded inside `DoesTokenExist`, so their results are not
  // rechecked.
  ToUtf8(containerId, &container);
  ToUtf8(credentialId, &credential);
  // The token removed is the one found in the named container, so a token
  // with the same ID in another container is never deleted in its place.
  xmlNodePtr token = FindTokenBelow(DoesContainerExist(container, error), credential);
  if (!token) {
    error->Set(kStoreTokenMissing);
    return false;
  }
  // The token is unlinked first so the tree holds no pointer to it, then its secrets are zeroed
  // before the memory is released.
  xmlUnlinkNode(token);
  WipeTextContent(token);
  xmlFreeNode(token);
  return true;
}

bool CXmlParser::UpdateCredential(std::int32_t storeKind, const CNQTokenInfoEx* token,
                                  CNQStoreError* error) {
  if (!Ready("UpdateCredential", error)) return false;
  // As in the other edits, store kinds other than 1 are a successful no-op.
  if (storeKind != 1) return true;
  if (!token) {
    error->Set(kStoreNullArgument);
    return false;
  }
  std::string id;
  std::string container;
  xmlNodePtr node = nullptr;
  if (ToUtf8(token->TokenId, &id)) {
    // The token of the record's own container first: the same ID may be
    // stored in another container too, and that token must not change.
    CNQStoreError lookup;
    if (ToUtf8(token->Container, &container) && !container.empty()) {
      node = FindTokenBelow(DoesContainerExist(container, &lookup), id);
    }
    // The fallback takes the first token with this `Id` anywhere in the document, used when the
    // container is empty, unknown or lacks the token.
    if (!node) node = FindToken(id);
  }
  if (!node) {
    error->Set(kStoreTokenMissing);
    LogError(__LINE__, u"CXmlParser::UpdateCredential: Token does not exist: %s", *error);
    return false;
  }
  const CNQEventOtpUsage* usage = token->EventUsage();
  if (!usage) {
    error->Set(kStoreDataMissing);
    LogError(__LINE__, u"CXmlParser::UpdateCredential: OTP Usage Data Not found: %s", *error);
    return false;
  }
  struct Item {
    const char* name;
    const char16_t* missing;
    std::string text;
  };
  // Only these three values are written, from the event usage. The counter and weight are cast to
  // signed 32-bit and the time to unsigned 32-bit before being printed in decimal.
  const Item items[] = {
      {"Counter", u"CXmlParser::UpdateCredential: The Element \"Counter\" Does Not Exists: %s",
       std::to_string(static_cast<std::int32_t>(usage->Counter))},
      {"LastOTPGenTime",
       u"CXmlParser::UpdateCredential: The Element \"LastOTPGenTime\" Does Not Exists: %s",
       std::to_string(static_cast<std::uint32_t>(usage->LastOTPTime))},
      {"TimeWeight",
       u"CXmlParser::UpdateCredential: The Element \"TimeWeight\" Does Not Exists: %s",
       std::to_string(static_cast<std::int32_t>(usage->TimeWeight))},
  };
  // Check every element first so a failure leaves the document unchanged.
  xmlNodePtr elements[3];
  for (int i = 0; i < 3; ++i) {
    // `FindChildElement` searches the token's whole subtree, so the values are found inside
    // `Usage`.
    elements[i] = CToken::FindChildElement(node, items[i].name);
    if (!elements[i]) {
      error->Set(kStoreElementMissing);
      LogError(__LINE__, items[i].missing, *error);
      return false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!SetElementText(elements[i], items[i].text)) {
      error->Set(kStoreInternal);
      return false;
    }
  }
  return true;
}

bool CXmlParser::SetCredentials(std::int32_t storeKind, const CNQTokenUpdate* update,
                                CNQStoreError* error) {
  if (!Ready("SetCredentials", error)) return false;
  if (storeKind != 1) return true;
  if (!update) {
    error->Set(kStoreNullArgument);
    return false;
  }
  std::string id;
  // Looks the token up by `Id` alone, taking the first in document order regardless of container.
  xmlNodePtr token = ToUtf8(update->TokenId, &id) ? FindToken(id) : nullptr;
  if (!token) {
    error->Set(kStoreTokenMissing);
    LogError(__LINE__, u"CXmlParser::SetCredentials: Token does not exist: %s", *error);
    return false;
  }
  // The element under the token, made as a new last child when missing.
  auto element = [&](const char* name, const char16_t* creating) -> xmlNodePtr {
    if (xmlNodePtr found = CToken::FindChildElement(token, name)) return found;
    LogDebug(__LINE__, creating);
    return xmlNewChild(token, nullptr, X(name), nullptr);
  };
  // When conversion fails, `Narrow` is used instead, so a value is always written.
  auto utf8 = [](const std::u16string& text) {
    std::string out;
    if (!platform::Utf16ToUtf8(text, &out)) out = platform::Narrow(text);
    return out;
  };
  bool ok = true;
  // An `OtpDelay` of 0 and null pointers below mean "leave unchanged".
  if (update->OtpDelay != 0) {
    xmlNodePtr delay = element("OTPDelay",
                               u"CXmlParser::SetCredentials: The Element \"OTP DELAY\" Does Not "
                               u"Exists.Creating a new OTPDELAY node.");
    ok = delay && SetElementText(delay, std::to_string(update->OtpDelay));
  }
  if (ok && update->FriendlyName) {
    xmlNodePtr name = element("FriendlyName",
                              u"CXmlParser::SetCredentials: The Element \"FRIENDLY NAME\" Does Not "
                              u"Exists.Creating a new FRIENDLYNAME node.");
    ok = name && SetElementText(name, utf8(*update->FriendlyName));
  }
  if (ok && (update->Logo || update->LogoMimeType)) {
    xmlNodePtr logo = element("IssuerLogo",
                              u"CXmlParser::SetCredentials: The Element \"ISSUER LOGO\" Does Not "
                              u"Exists.Creating a new ISSUERLOGO node.");
    ok = logo != nullptr;
    // A logo element with no attributes gets an empty `MimeType` first. For example, an update
    // with only `Logo` on a new element yields `MimeType=""` plus the logo text.
    if (ok && !logo->properties) ok = xmlSetProp(logo, X("MimeType"), X("")) != nullptr;
    if (ok && update->LogoMimeType) {
      ok = xmlSetProp(logo, X("MimeType"), X(utf8(*update->LogoMimeType).c_str())) != nullptr;
    }
    if (ok && update->Logo) ok = SetElementText(logo, utf8(*update->Logo));
  }
  // The steps stop at the first failure, but the earlier ones stay applied, so a failure can leave
  // the token partly updated.
  if (!ok) {
    error->Set(kStoreNodeCreateFailed);
    LogError(__LINE__, u"CXmlParser::SetCredentials: Setting the token's values failed: %s",
             *error);
  }
  return ok;
}

}  // namespace xel::store
