// The printf-style formatter with a format taken from the input and a fixed
// set of arguments of every kind: a format may be anything, the arguments
// are never misread and nothing is written out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/format.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view format(reinterpret_cast<const char*>(data), size);
  std::u16string wide = xel::platform::Widen(format);
  const std::u16string text = u"wide text";
  (void)xel::log::FormatW(wide, 42, -7, 3000000000u, 1.5, "narrow", text, nullptr, 'c');
  (void)xel::log::Format(format, 42, -7, 3000000000u, 1.5, "narrow", text, nullptr, 'c');
  (void)xel::log::FormatW(wide);
  return 0;
}
