/*
 * Decodes strict Base64 four characters at a time. Each group's 6-bit values are packed into a
 * 24-bit number, which gives three bytes, or fewer where "=" padding ends the final group.
 */
#include "deviceid/base64.h"

#include <cstdint>

#include "crypto/base64.h"

namespace xel::deviceid {

bool Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // A "=" counts as padding only in the third or fourth position of the final group; anywhere
      // else it goes to Base64Value like any other character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      // Padding may be followed only by padding.
      if (padding > 0) return false;
      v[k] = crypto::Base64Value(c);
      if (v[k] < 0) return false;
    }
    const std::uint32_t n =
        static_cast<std::uint32_t>(v[0]) << 18 | static_cast<std::uint32_t>(v[1]) << 12 |
        static_cast<std::uint32_t>(v[2]) << 6 | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Example: "QQ==" has padding 2 and n = 0x410000, so only the byte 0x41 from bits 16 to 23 is
    // kept.
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace xel::deviceid
