#include "provisioning/base64.h"

#include <cstdint>

namespace xel::provisioning {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  // Reserved up front so that decoded secrets are never left behind in a
  // buffer the string outgrew.
  out->reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // The group carrying padding ends the data.
      if (count == 2) {
        *out += static_cast<char>(bits >> 4 & 0xFF);
      } else if (count == 3) {
        *out += static_cast<char>(bits >> 10 & 0xFF);
        *out += static_cast<char>(bits >> 2 & 0xFF);
      } else {
        out->clear();
        return false;
      }
      return true;
    }
    const int v = Value(c);
    if (v < 0) {
      out->clear();
      return false;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      *out += static_cast<char>(bits >> 16 & 0xFF);
      *out += static_cast<char>(bits >> 8 & 0xFF);
      *out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) {
    out->clear();
    return false;
  }
  if (count == 2) *out += static_cast<char>(bits >> 4 & 0xFF);
  if (count == 3) {
    *out += static_cast<char>(bits >> 10 & 0xFF);
    *out += static_cast<char>(bits >> 2 & 0xFF);
  }
  return true;
}

}  // namespace xel::provisioning
