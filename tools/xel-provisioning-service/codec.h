// Small helpers the service's two protocols share: Base64 through the
// crypto library (made independently of the product's own, so that tests
// built on them check the product against something else), XML escaping,
// random bytes, and a depth-first element lookup in a parsed request.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace xelprov {

// Standard Base64 with "=" padding and no line breaks.
std::string Base64(const std::string& bytes);
// False on anything but whole, well-formed Base64.
bool Base64Decode(const std::string& text, std::string* bytes);
// Text to put between tags or in an attribute: the characters XML
// reserves are escaped.
std::string XmlEscape(std::string_view text);
// `size` random bytes; empty when the generator fails.
std::string RandomBytes(std::size_t size);
// The first element called `name` (local name) below `node`, depth first.
xmlNodePtr FindElement(xmlNodePtr node, const char* name);

struct XmlDocFree {
  void operator()(xmlDoc* doc) const;
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocFree>;

// A request body parsed as UTF-8 XML, without network access. A document
// with a DTD (which may declare entities whose expansion has no bound) or
// any other markup declaration is refused before the parser sees it, with
// `*refused` set; null then and for what is not well-formed XML.
XmlDocument ParseRequestXml(const std::string& body, bool* refused);

}  // namespace xelprov
