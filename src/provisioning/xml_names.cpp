/*
 * Finds elements and attributes in a libxml2 tree by comparing only the part of each name after
 * its first colon, so a name matches whether or not libxml2 kept its prefix. The three finders all
 * compare through HasLocalName and only read the tree.
 */
#include "provisioning/xml_names.h"

#include <cstring>

namespace xel::provisioning {

bool HasLocalName(const xmlChar* qualified, const char* name) {
  if (qualified == nullptr || name == nullptr) return false;
  const char* text = reinterpret_cast<const char*>(qualified);
  const char* colon = std::strchr(text, ':');
  // Only the first colon splits a name: "a:b:c" has the local name "b:c", and a name without a
  // colon is compared whole.
  return std::strcmp(colon != nullptr ? colon + 1 : text, name) == 0;
}

xmlNodePtr FindChildByLocalName(xmlNodePtr parent, const char* name, int index) {
  if (parent == nullptr) return nullptr;
  for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
    // The index counts down only on elements that match, so index 1 skips the first matching child
    // and returns the second, whatever other children lie between them.
    if (child->type == XML_ELEMENT_NODE && HasLocalName(child->name, name) && index-- == 0) {
      return child;
    }
  }
  return nullptr;
}

xmlNodePtr FindElementByLocalName(xmlNodePtr from, const char* name) {
  // An explicit walk in document order: the depth of a received document
  // is bounded by the parser, but the stack here need not be.
  for (xmlNodePtr node = from; node != nullptr;) {
    if (node->type == XML_ELEMENT_NODE && HasLocalName(node->name, name)) return node;
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != from && node->next == nullptr) node = node->parent;
    if (node == nullptr || node == from) return nullptr;
    node = node->next;
  }
  return nullptr;
}

bool AttributeByLocalName(xmlNodePtr node, const char* name, std::string* value) {
  if (node == nullptr) return false;
  for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
    if (!HasLocalName(attribute->name, name)) continue;
    // The value is cleared only once a matching attribute is found, so a miss leaves `*value` as
    // it was. All text children of the attribute are then joined in order.
    value->clear();
    for (xmlNodePtr child = attribute->children; child != nullptr; child = child->next) {
      if (child->content != nullptr) *value += reinterpret_cast<const char*>(child->content);
    }
    return true;
  }
  return false;
}

}  // namespace xel::provisioning
