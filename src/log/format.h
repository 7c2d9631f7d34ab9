// printf-style formatting with type-checked arguments, for UTF-16 and narrow
// format strings.
//
// Formats are the program's own constants; the arguments are values, and a
// value is never read as a format. Every argument carries its type, so a
// conversion can never read past the argument list or misread a value:
//
//   FormatW(u"Token(%s) counter %u, weight %d", tokenId, counter, weight)
//
// Conversions: %d %i %u %x %X %o %c %s %S %p %f %F %e %E %g %G and %%, with
// the flags - + space # 0, a width and a precision (either may be *), and the
// length modifiers hh h l ll L j z t w I I32 I64 (accepted; the argument's
// own type decides its width, except that h and hh cut the value to 16 and 8
// bits as printf does). A string conversion takes narrow (UTF-8) or UTF-16
// text and converts it to the output's width; %c takes a character code. A
// conversion whose argument is missing or of the wrong kind, and %n, are
// written out as they stand in the format.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace xel::log {

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Float, Narrow, Wide, Pointer };

  template <std::integral T>
  FormatArg(T value)  // NOLINT(google-explicit-constructor)
      : bits_(static_cast<std::uint64_t>(value)), size_(sizeof(T)) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      bits_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
      kind_ = Kind::Unsigned;
    }
  }
  template <class T>
  requires std::is_enum_v<T> FormatArg(T value)
      : FormatArg(static_cast<std::underlying_type_t<T>>(value)) {}
  FormatArg(double value) : kind_(Kind::Float), float_(value) {}
  FormatArg(const char* text) : kind_(Kind::Narrow), narrow_(text ? text : ""), null_(!text) {}
  FormatArg(std::string_view text) : kind_(Kind::Narrow), narrow_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Narrow), narrow_(text) {}
  FormatArg(const char16_t* text) : kind_(Kind::Wide), wide_(text ? text : u""), null_(!text) {}
  FormatArg(std::u16string_view text) : kind_(Kind::Wide), wide_(text) {}
  FormatArg(const std::u16string& text) : kind_(Kind::Wide), wide_(text) {}
  FormatArg(const void* pointer)
      : kind_(Kind::Pointer), bits_(reinterpret_cast<std::uintptr_t>(pointer)), size_(8) {}
  FormatArg(std::nullptr_t) : FormatArg(static_cast<const void*>(nullptr)) {}

  Kind kind() const { return kind_; }
  // Integer value: sign-extended for signed arguments; size in bytes.
  std::uint64_t bits() const { return bits_; }
  int size() const { return size_; }
  double floating() const { return float_; }
  std::string_view narrow() const { return narrow_; }
  std::u16string_view wide() const { return wide_; }
  bool isNullText() const { return null_; }

 private:
  Kind kind_ = Kind::Signed;
  std::uint64_t bits_ = 0;
  int size_ = 0;
  double float_ = 0;
  std::string_view narrow_;
  std::u16string_view wide_;
  bool null_ = false;
};

using FormatArgs = std::span<const FormatArg>;

std::u16string VFormatW(std::u16string_view format, FormatArgs args);
std::string VFormat(std::string_view format, FormatArgs args);

template <class... A>
std::u16string FormatW(std::u16string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return VFormatW(format, FormatArgs(list, sizeof...(A)));
}

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return VFormat(format, FormatArgs(list, sizeof...(A)));
}

}  // namespace xel::log
