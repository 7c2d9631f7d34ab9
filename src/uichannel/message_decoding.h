// What a received UI-channel message says: which of the 23 names it is, and
// the endpoint, code and cookie it carries. Used by the programs that listen
// (the user-interface process, xelctl ui watch).
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop.h"

namespace xel::uichannel {

struct DecodedMessage {
  int index = -1;            // position in MessageNames(), -1 for a name not among them
  std::string name;          // the table's name, else the name the sender gave
  std::int32_t wParam = 0;
  std::int32_t lParam = 0;
  bool hasEndpoint = false;  // the offer messages and the code request
  std::int32_t endpoint = 0;
  bool hasCode = false;
  std::int32_t code = 0;
  bool hasCookie = false;    // the offer messages
  std::int32_t cookie = 0;
  int browserKind = 0;       // 1 or 2 when the code tells the sender apart, else 0
};

// Decodes a message. The identifier decides which name it is (once the names
// are registered in this process); an identifier this process does not know
// is matched by the name it carries, without case.
DecodedMessage DecodeMessage(const platform::WindowMessage& message);

// Splits an offer's wParam: the endpoint from the high 16 bits, the code
// from the low 16 bits.
constexpr std::int32_t EndpointOf(std::int32_t wParam) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wParam) >> 16);
}
constexpr std::int32_t CodeOf(std::int32_t wParam) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wParam) & 0xFFFFu);
}

// One line for logs and people: name, endpoint, code, lParam.
std::string DescribeMessage(const DecodedMessage& message);

}  // namespace xel::uichannel
