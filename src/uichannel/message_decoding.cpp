/*
 * Turns a received window message into a DecodedMessage. It finds the message's row in
 * MessageNames(), first by registered identifier and then by case-folded name. It then unpacks
 * endpoint, code and cookie from wParam and lParam according to which row matched, and
 * DescribeMessage renders the result as one log line.
 */
#include "uichannel/message_decoding.h"

#include "platform/text.h"
#include "uichannel/window_messages.h"

namespace xel::uichannel {

namespace {

// Folds only the ASCII letters a–z, so "xel_auth_msg" matches "XEL_AUTH_MSG", while every other
// character must be equal.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

int KindOfCode(std::int32_t code) {
  switch (code) {
    case 101: case 2001: case 801: case 601: case 701: case 222: case 501:
      return 2;
    case 102: case 2002: case 802: case 602: case 702: case 220: case 502:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

DecodedMessage DecodeMessage(const platform::WindowMessage& message) {
  DecodedMessage out;
  out.wParam = message.wParam;
  out.lParam = message.lParam;
  const auto& names = MessageNames();
  // Identifiers still 0 (unregistered or failed) are skipped, so a message carrying identifier 0
  // never matches a row by identifier.
  for (std::size_t i = 0; i < names.size() && out.index < 0; ++i) {
    if (*names[i].identifier != 0 && *names[i].identifier == message.identifier) {
      out.index = static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < names.size() && out.index < 0; ++i) {
    if (!message.name.empty() && SameName(names[i].name, message.name)) {
      out.index = static_cast<int>(i);
    }
  }
  if (out.index < 0) {
    out.name = platform::Narrow(message.name);
    return out;
  }
  out.name = platform::Narrow(names[out.index].name);
  const UINT* id = names[out.index].identifier;
  // Rows are told apart by the address of their identifier variable, not its value, so a row
  // matched only by name is unpacked the same way.
  if (id == &XEL_WELCOME_MSG || id == &XEL_WELCOME_ERROR_MSG) {
    out.hasEndpoint = out.hasCode = out.hasCookie = true;
    // For example, wParam 0x00030065 gives endpoint 3 and code 101, and KindOfCode(101) then
    // yields 2.
    out.endpoint = EndpointOf(message.wParam);
    out.code = CodeOf(message.wParam);
    out.cookie = message.lParam;
  } else if (id == &XEL_GETOTP_MSG) {
    out.hasEndpoint = out.hasCode = true;
    out.endpoint = message.lParam;
    out.code = message.wParam;
  } else if (id == &XEL_AUTH_MSG || id == &XEL_CLOSE_AUTH_MSG || id == &XEL_ERROR_MSG ||
             id == &XEL_LOADED_REG_PAGE_MSG || id == &XEL_LOADED_LOGIN_PAGE ||
             id == &XEL_REG_STAT_MSG) {
    out.hasCode = true;
    out.code = message.wParam;
  }
  if (out.hasCode) out.browserKind = KindOfCode(out.code);
  return out;
}

std::string DescribeMessage(const DecodedMessage& message) {
  std::string line = message.name.empty() ? std::string("(unnamed)") : message.name;
  if (message.hasEndpoint) line += " endpoint " + std::to_string(message.endpoint);
  if (message.hasCode) line += " code " + std::to_string(message.code);
  // The raw wParam is printed only when it was not split into an endpoint or a code.
  if (!message.hasEndpoint && !message.hasCode) line += " wParam " + std::to_string(message.wParam);
  line += " lParam " + std::to_string(message.lParam);
  return line;
}

}  // namespace xel::uichannel
