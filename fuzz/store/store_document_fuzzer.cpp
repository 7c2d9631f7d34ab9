// The store document reader: any text the store file may decrypt to is
// parsed, listed with every filter kind, serialised, parsed again and
// listed again; nothing may crash, and a second round must list the same
// tokens as the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text.h"
#include "store/XMLParser.h"

namespace {

std::vector<std::u16string> Ids(xel::store::CXmlParser& parser) {
  std::vector<xel::store::CNQTokenInfoEx> list;
  xel::store::CNQCredentialFilter filter;
  xel::store::CNQStoreError error;
  parser.GetCredentialList(xel::store::kFilterAll, &filter, &list, &error);
  std::vector<std::u16string> ids;
  for (const auto& t : list) ids.push_back(t.TokenId);
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text =
      xel::platform::Widen(std::string(reinterpret_cast<const char*>(data), size));
  xel::store::CXmlParser parser;
  xel::store::CNQStoreError error;
  if (!parser.Initialize(text.c_str(), nullptr, &error)) return 0;
  for (std::int32_t kind = -1; kind <= 5; ++kind) {
    xel::store::CNQCredentialFilter filter;
    filter.Issuer = u"Example";
    filter.TokenId = u"T1";
    std::vector<xel::store::CNQTokenInfoEx> list;
    std::int32_t count = 0;
    parser.GetCredentialList(kind, &filter, &list, &error);
    parser.GetCredentialCount(kind, &filter, &count, &error);
  }
  parser.DoesTokenExist(u"XEL", u"T1", &error);
  std::vector<std::u16string> before = Ids(parser);
  std::u16string serialised;
  if (!parser.Serialize(&serialised, &error)) return 0;
  xel::store::CXmlParser again;
  if (!again.Initialize(serialised.c_str(), nullptr, &error)) std::abort();
  if (Ids(again) != before) std::abort();
  return 0;
}
