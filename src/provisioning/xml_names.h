// Elements and attributes of received documents, found by local name.
//
// Services write prefixed names ("xels:Secret", "ds:X509Data") and do not
// always declare the prefixes they use. libxml2 keeps the whole qualified
// name of an element or attribute whose prefix is not declared, and only
// the local name of one whose prefix is; comparing the part after the
// prefix finds both, so that a received document is read the same whether
// or not its prefixes are declared. The namespaces themselves are not
// checked.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace xel::provisioning {

// Whether `qualified` ("prefix:name" or "name") has the local name `name`.
bool HasLocalName(const xmlChar* qualified, const char* name);

// The `index`th (from 0) direct child element of `parent` with the local
// name `name`; null when there is none (or `parent` is null).
xmlNodePtr FindChildByLocalName(xmlNodePtr parent, const char* name, int index = 0);

// The first element with the local name `name` in document order, searched
// depth-first from `from` itself; null when there is none.
xmlNodePtr FindElementByLocalName(xmlNodePtr from, const char* name);

// The value of the first attribute of `node` with the local name `name`.
bool AttributeByLocalName(xmlNodePtr node, const char* name, std::string* value);

}  // namespace xel::provisioning
