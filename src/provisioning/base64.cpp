/*
 * Decodes standard Base64 six bits at a time into `out`, producing three bytes for each full group
 * of four characters, stopping at the first "=" and leaving `out` empty on any failure.
 */
#include "provisioning/base64.h"

#include <cstdint>

#include "crypto/base64.h"

namespace xel::provisioning {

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
    const int v = crypto::Base64Value(c);
    if (v < 0) {
      out->clear();
      return false;
    }
    // Bits pile up six per character. For "TWE=" the values 19, 22 and 4 give 79236 when "="
    // arrives with count 3. Shifting by 10 yields 77 and shifting by 2 yields 97, so two bytes
    // come out.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      *out += static_cast<char>(bits >> 16 & 0xFF);
      *out += static_cast<char>(bits >> 8 & 0xFF);
      *out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // One leftover character carries only six bits, too few for a byte. Two or three leftovers are
  // decoded as if padding followed them.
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
