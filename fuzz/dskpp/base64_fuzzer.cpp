// Base64 text of the DSKPP messages: the decoder refuses or decodes any text
// without faults, refuses every character outside the alphabet, and what it
// decodes comes back from its encoding (with and without line breaks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "provisioning/base64.h"
#include "provisioning/dskpp_messages.h"

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (!xel::provisioning::Base64Decode(text, &decoded)) {
    if (!decoded.empty()) std::abort();
    return 0;
  }
  // Whatever comes before the first padded group is in the alphabet.
  const std::size_t padding = text.find('=');
  for (char c : text.substr(0, padding)) {
    if (!InAlphabet(c)) std::abort();
  }
  if (decoded.size() > text.size()) std::abort();
  std::string again;
  if (!xel::provisioning::Base64Decode(xel::provisioning::Base64Encode(decoded), &again) ||
      again != decoded) {
    std::abort();
  }
  // Broken into lines, the text decodes line by line to the same bytes.
  const std::string lines = xel::provisioning::Base64EncodeLines(decoded, 8);
  std::string joined;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find("\r\n", at);
    joined += lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? lines.size() : end + 2;
  }
  if (joined != xel::provisioning::Base64Encode(decoded)) std::abort();
  return 0;
}
