// Base64 with the standard alphabet and "=" padding, no line breaks. The
// encoder is shared; each format keeps its own decoder, since they differ in
// what they accept (strict groups for device identifiers, a stop at the first
// padded group for provisioning messages).
#pragma once

#include <string>
#include <string_view>

namespace xel::crypto {

std::string Base64Encode(std::string_view bytes);

// The value of one character of the alphabet, or -1 for any other.
int Base64Value(char c);

}  // namespace xel::crypto
