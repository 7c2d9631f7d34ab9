// Feeds arbitrary bytes to the list reader. Whatever it reads must write out
// and read back to the same list (the writer's output is always complete),
// and the reader must never read past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relyingparty/list_format.h"

using namespace xel::relyingparty;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  XELRelyingPartyList list;
  ListReadResult result = ReadRelyingPartyList(bytes, &list);
  if (result.consumed > size) std::abort();
  for (const auto& [domain, rp] : list.RelyingParties) {
    if (domain.empty() || domain != rp.Domain) std::abort();
  }
  for (const auto& [domain, id] : list.IdRelyingParties) {
    if (domain.empty() || domain != id.Domain) std::abort();
  }
  // A file holds one kind of record; the reader fills only one map.
  if (!list.RelyingParties.empty() && !list.IdRelyingParties.empty()) std::abort();

  const std::string written = WriteRelyingPartyList(list);
  XELRelyingPartyList again;
  ListReadResult second = ReadRelyingPartyList(written, &again);
  if (second.status != ListReadStatus::Complete || second.consumed != written.size()) std::abort();
  if (!(again == list)) std::abort();
  return 0;
}
