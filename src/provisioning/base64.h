// Base64 of the provisioning messages: the standard alphabet with "="
// padding and no line breaks. The decoder stops at the first group that
// carries padding and fails on any character outside the alphabet.
#pragma once

#include <string>
#include <string_view>

#include "crypto/base64.h"

namespace xel::provisioning {

using crypto::Base64Encode;
// False on a character outside the alphabet or a dangling single
// character; `out` then holds nothing.
[[nodiscard]] bool Base64Decode(std::string_view text, std::string* out);

}  // namespace xel::provisioning
