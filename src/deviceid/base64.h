// Base64 of the device identifier: the standard alphabet with "=" padding
// and no line breaks.
#pragma once

#include <string>
#include <string_view>

#include "crypto/base64.h"

namespace xel::deviceid {

using crypto::Base64Encode;

// Strict: the text must be whole groups of four characters of the
// alphabet, with "=" only as padding at the very end. False otherwise.
[[nodiscard]] bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace xel::deviceid
