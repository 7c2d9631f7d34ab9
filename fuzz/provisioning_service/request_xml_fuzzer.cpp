// The service's reading of a request document: whatever the bytes, a
// document with a DTD never reaches libxml2, and what is parsed is freed.
#include <libxml/parser.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  bool refused = false;
  const xelprov::XmlDocument doc = xelprov::ParseRequestXml(body, &refused);
  if (doc && (refused || doc->intSubset != nullptr)) std::abort();
  if (doc) (void)xelprov::FindElement(xmlDocGetRootElement(doc.get()), "ActivationCode");
  return 0;
}
