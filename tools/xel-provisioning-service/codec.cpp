/*
 * Wraps OpenSSL's block Base64 and random generator and libxml2's parser and tree for the service.
 * Encoding and decoding work on whole strings, while XmlEscape and FindElement serve building and
 * reading request XML. ParseRequestXml screens the raw body for markup declarations before the
 * parser sees it, and returns an owning XmlDocument whose tree XmlDocFree releases.
 */
#include "codec.h"

#include <libxml/parser.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace xelprov {

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, so 5 bytes
  // need 8 characters and 9 slots; the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return false;
  std::size_t size = static_cast<std::size_t>(length);
  // EVP_DecodeBlock counts padding as zero bytes, giving 3 per 4 characters, and each trailing '='
  // takes one back: an 8-character text ending in "==" gives 6 bytes, then 4.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  *bytes = out;
  return true;
}

// Apostrophes pass through unchanged, so the result fits element text and double-quoted attributes
// only.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    return {};
  }
  return bytes;
}

xmlNodePtr FindElement(xmlNodePtr node, const char* name) {
  for (xmlNodePtr child = node != nullptr ? node->children : nullptr; child != nullptr;
       child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(child->name, reinterpret_cast<const xmlChar*>(name)) == 0) return child;
    // Each child is tested before its own subtree, and that subtree is searched before the next
    // sibling, so the first match in document order wins; the start node itself is never matched.
    if (xmlNodePtr found = FindElement(child, name)) return found;
  }
  return nullptr;
}

void XmlDocFree::operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }

XmlDocument ParseRequestXml(const std::string& body, bool* refused) {
  *refused = false;
  if (body.find('\0') != std::string::npos) return nullptr;
  // The parser is told the text is UTF-8 whatever it declares, so every
  // declaration stands in the bytes as "<!" followed by its name; only
  // comments and CDATA sections may start that way.
  for (std::size_t at = body.find("<!"); at != std::string::npos; at = body.find("<!", at + 2)) {
    if (body.compare(at, 4, "<!--") != 0 && body.compare(at, 9, "<![CDATA[") != 0) {
      *refused = true;
      return nullptr;
    }
  }
  XmlDocument doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A second guard on the parsed tree: any internal or external DTD subset refuses the document
  // even after the text scan let it through.
  if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)) {
    *refused = true;
    return nullptr;
  }
  return doc;
}

}  // namespace xelprov
