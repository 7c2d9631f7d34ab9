// Small helpers the service's two protocols share: Base64 through the
// crypto library (made independently of the product's own, so that tests
// built on them check the product against something else), XML escaping,
// random bytes, and a depth-first element lookup in a parsed request.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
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

}  // namespace xelprov
