/*
 * Implements printf-style formatting into 8-bit or 16-bit text from a list of typed arguments. Run
 * copies literal text and hands each % sequence to Parse; Convert then passes it to the converter
 * for its letter, taking arguments in order through NextArg. A sequence that is incomplete,
 * unknown, %n or given an argument of the wrong kind is copied to the output exactly as written. A
 * missing argument has the same result, so formatting never reads past the argument list.
 */
#include "log/format.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace xel::log {

namespace {

// A width or precision beyond this is a mistake in a format; it is capped
// so that one line cannot ask for gigabytes.
constexpr int kMaxWidth = 4096;

// A precision of -1 means none was given, which the integer and float converters treat differently
// from an explicit 0.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  int cut = 0;  // 16 for h, 8 for hh, 0 otherwise
  char conversion = 0;
};

template <class CharT>
class Formatter {
 public:
  using String = std::basic_string<CharT>;
  using View = std::basic_string_view<CharT>;

  Formatter(View format, FormatArgs args) : format_(format), args_(args) {}

  String Run() {
    std::size_t i = 0;
    while (i < format_.size()) {
      CharT c = format_[i];
      if (c != CharT('%')) {
        out_.push_back(c);
        ++i;
        continue;
      }
      std::size_t start = i;
      Spec spec;
      if (!Parse(&i, &spec)) {
        // An incomplete conversion at the end is written as it stands.
        out_.append(format_.substr(start));
        break;
      }
      // %% takes no argument of its own.
      if (spec.conversion == '%') {
        out_.push_back(CharT('%'));
        continue;
      }
      // A conversion rejected because of its argument's kind has still used up that argument, so
      // later conversions keep their positions. An unknown letter uses up none.
      if (!Convert(spec)) out_.append(format_.substr(start, i - start));
    }
    return std::move(out_);
  }

 private:
  const FormatArg* NextArg() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

  // Reads a width or precision given as *; a missing or non-integer
  // argument counts as 0.
  int StarArg() {
    const FormatArg* arg = NextArg();
    if (arg == nullptr ||
        (arg->kind() != FormatArg::Kind::Signed && arg->kind() != FormatArg::Kind::Unsigned)) {
      // This flag makes Convert write the whole sequence literally rather than use the 0.
      starFailed_ = true;
      return 0;
    }
    auto value = static_cast<std::int64_t>(arg->bits());
    // The value is clamped to plus or minus 4096 before narrowing to int, so a 64-bit value cannot
    // wrap. Parse then turns a negative width such as -10 into width 10 with left alignment.
    return static_cast<int>(std::clamp<std::int64_t>(value, -kMaxWidth, kMaxWidth));
  }

  bool Parse(std::size_t* pos, Spec* spec) {
    std::size_t i = *pos + 1;
    // at() returns 0 past the end, which Parse takes as an incomplete conversion. It maps every
    // non-ASCII code unit to 0x7f, which matches no flag, digit or conversion letter.
    auto at = [&](std::size_t k) -> char {
      if (k >= format_.size()) return 0;
      auto c = static_cast<std::uint32_t>(format_[k]);
      return c < 0x80 ? static_cast<char>(c) : '\x7f';
    };
    for (;; ++i) {
      char f = at(i);
      if (f == '-') {
        spec->left = true;
      } else if (f == '+') {
        spec->plus = true;
      } else if (f == ' ') {
        spec->space = true;
      } else if (f == '#') {
        spec->alt = true;
      } else if (f == '0') {
        spec->zero = true;
      } else {
        break;
      }
    }
    if (at(i) == '*') {
      spec->width = StarArg();
      if (spec->width < 0) {
        spec->left = true;
        spec->width = -spec->width;
      }
      ++i;
    } else {
      while (at(i) >= '0' && at(i) <= '9') {
        // The cap is applied after each digit, so a width such as 99999 stops at 4096 and never
        // overflows.
        spec->width = std::min(kMaxWidth, spec->width * 10 + (at(i) - '0'));
        ++i;
      }
    }
    if (at(i) == '.') {
      ++i;
      spec->precision = 0;
      if (at(i) == '*') {
        spec->precision = StarArg();
        // A negative * precision counts as none given.
        if (spec->precision < 0) spec->precision = -1;
        ++i;
      } else {
        while (at(i) >= '0' && at(i) <= '9') {
          spec->precision = std::min(kMaxWidth, spec->precision * 10 + (at(i) - '0'));
          ++i;
        }
      }
    }
    // Length modifiers.
    if (at(i) == 'h') {
      // Only h and hh change the output, by narrowing the value. l, ll, I64, I32, L, j, z, t and w
      // are skipped because each argument carries its own size.
      spec->cut = 16;
      ++i;
      if (at(i) == 'h') {
        spec->cut = 8;
        ++i;
      }
    } else if (at(i) == 'l') {
      ++i;
      if (at(i) == 'l') ++i;
    } else if (at(i) == 'I') {
      ++i;
      if ((at(i) == '6' && at(i + 1) == '4') || (at(i) == '3' && at(i + 1) == '2')) i += 2;
    } else if (at(i) == 'L' || at(i) == 'j' || at(i) == 'z' || at(i) == 't' || at(i) == 'w') {
      ++i;
    }
    char conversion = at(i);
    // The format ended after % or its modifiers, and Run copies the rest as text.
    if (conversion == 0) return false;
    spec->conversion = conversion;
    *pos = i + 1;
    return true;
  }

  // Pads `body` (sign and digits already joined) to the width.
  void Pad(const std::string& prefix, const String& body, const Spec& spec, bool zeroPad) {
    std::size_t length = prefix.size() + body.size();
    std::size_t width = static_cast<std::size_t>(spec.width);
    // Fill is zero when the text already meets the width; the text itself is never cut.
    std::size_t fill = width > length ? width - length : 0;
    if (spec.left) {
      AppendAscii(prefix);
      out_.append(body);
      out_.append(fill, CharT(' '));
    } else if (zeroPad) {
      AppendAscii(prefix);
      out_.append(fill, CharT('0'));
      out_.append(body);
    } else {
      out_.append(fill, CharT(' '));
      AppendAscii(prefix);
      out_.append(body);
    }
  }

  void AppendAscii(const std::string& text) {
    for (char c : text) out_.push_back(CharT(static_cast<unsigned char>(c)));
  }

  static String Ascii(const std::string& text) {
    String s;
    for (char c : text) s.push_back(CharT(static_cast<unsigned char>(c)));
    return s;
  }

  bool ConvertInteger(const Spec& spec, const FormatArg& arg) {
    if (arg.kind() != FormatArg::Kind::Signed && arg.kind() != FormatArg::Kind::Unsigned) {
      return false;
    }
    // The bit width comes from the argument's own size, at least 8, and h or hh may then narrow
    // it. For example, %hd with the 32-bit value 0x1FFFF keeps 0xFFFF, whose top bit marks it
    // negative, so it prints -1.
    int bitsWide = std::clamp(arg.size() * 8, 8, 64);
    if (spec.cut != 0) bitsWide = std::min(bitsWide, spec.cut);
    std::uint64_t mask = bitsWide == 64 ? ~0ull : ((1ull << bitsWide) - 1);
    std::uint64_t raw = arg.bits() & mask;

    std::string prefix;
    std::uint64_t magnitude = raw;
    char c = spec.conversion;
    if (c == 'd' || c == 'i') {
      bool negative = bitsWide < 64 ? (raw >> (bitsWide - 1)) & 1 : (raw >> 63) & 1;
      if (negative) {
        magnitude = (~raw + 1) & mask;
        prefix = "-";
      } else if (spec.plus) {
        prefix = "+";
      } else if (spec.space) {
        prefix = " ";
      }
    }
    unsigned base = 10;
    const char* digits = "0123456789abcdef";
    if (c == 'x' || c == 'X') {
      base = 16;
      if (c == 'X') digits = "0123456789ABCDEF";
      if (spec.alt && raw != 0) prefix = c == 'x' ? "0x" : "0X";
    } else if (c == 'o') {
      base = 8;
    }
    std::string text;
    // The value 0 with an explicit precision of 0 prints no digits.
    if (!(magnitude == 0 && spec.precision == 0)) {
      do {
        text.push_back(digits[magnitude % base]);
        magnitude /= base;
      } while (magnitude != 0);
    }
    // The digits are still least significant first here, so back() is the leading digit. The added
    // '0' and any precision zeros end up in front after the reverse.
    if (c == 'o' && spec.alt && (text.empty() || text.back() != '0')) text.push_back('0');
    if (spec.precision > 0 && text.size() < static_cast<std::size_t>(spec.precision)) {
      text.append(static_cast<std::size_t>(spec.precision) - text.size(), '0');
    }
    std::reverse(text.begin(), text.end());
    // Zero padding is dropped when the text is left-aligned or a precision is given.
    Pad(prefix, Ascii(text), spec, spec.zero && !spec.left && spec.precision < 0);
    return true;
  }

  bool ConvertString(const Spec& spec, const FormatArg& arg) {
    String text;
    if (arg.kind() == FormatArg::Kind::Narrow) {
      if (arg.isNullText()) {
        text = Ascii("(null)");
      } else if constexpr (sizeof(CharT) == 1) {
        text.assign(arg.narrow().begin(), arg.narrow().end());
      } else {
        // Narrow text is widened and wide text narrowed through the platform conversions, so %s
        // and %S each accept either kind of string.
        text = platform::Widen(arg.narrow());
      }
    } else if (arg.kind() == FormatArg::Kind::Wide) {
      if (arg.isNullText()) {
        text = Ascii("(null)");
      } else if constexpr (sizeof(CharT) == 1) {
        text = platform::Narrow(arg.wide());
      } else {
        text.assign(arg.wide().begin(), arg.wide().end());
      }
    } else {
      return false;
    }
    // Precision cuts strings in code units of the output type.
    if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision)) {
      text.resize(static_cast<std::size_t>(spec.precision));
    }
    Pad("", text, spec, false);
    return true;
  }

  bool ConvertChar(const Spec& spec, const FormatArg& arg) {
    if (arg.kind() != FormatArg::Kind::Signed && arg.kind() != FormatArg::Kind::Unsigned) {
      return false;
    }
    String text;
    auto code = static_cast<std::uint32_t>(arg.bits());
    if constexpr (sizeof(CharT) == 1) {
      // In 8-bit output, a code of 0x80 or more is narrowed through the platform as one UTF-16
      // unit.
      text = code < 0x80 ? String(1, static_cast<char>(code))
                         : platform::Narrow(std::u16string(1, static_cast<char16_t>(code)));
    } else {
      text.push_back(static_cast<char16_t>(code));
    }
    Pad("", text, spec, false);
    return true;
  }

  bool ConvertPointer(const Spec& spec, const FormatArg& arg) {
    if (arg.kind() != FormatArg::Kind::Pointer) return false;
    char buffer[32];
    // Pointers always print as 16 uppercase hex digits; width and '-' apply, and the other flags
    // and precision are ignored.
    std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(arg.bits()));
    Pad("", Ascii(buffer), spec, false);
    return true;
  }

  bool ConvertFloat(const Spec& spec, const FormatArg& arg) {
    double value;
    if (arg.kind() == FormatArg::Kind::Float) {
      value = arg.floating();
    } else if (arg.kind() == FormatArg::Kind::Signed) {
      // Integer arguments are also accepted and converted to double, signed ones through their
      // 64-bit value.
      value = static_cast<double>(static_cast<std::int64_t>(arg.bits()));
    } else if (arg.kind() == FormatArg::Kind::Unsigned) {
      value = static_cast<double>(arg.bits());
    } else {
      return false;
    }
    // The C library formats the number; its format is assembled here from
    // the parsed flags and numbers only, never copied from the caller.
    std::string fmt = "%";
    if (spec.left) fmt += '-';
    if (spec.plus) fmt += '+';
    if (spec.space) fmt += ' ';
    if (spec.alt) fmt += '#';
    if (spec.zero) fmt += '0';
    fmt += "*.*";
    fmt += spec.conversion;
    // snprintf returns the full length even when it truncates, so the min below cuts a longer
    // result to the buffer size less the terminator.
    char buffer[kMaxWidth + 400];
    int n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), spec.width,
                          spec.precision < 0 ? 6 : spec.precision, value);
    if (n < 0) return false;
    AppendAscii(
        std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1)));
    return true;
  }

  bool Convert(const Spec& spec) {
    // A failed * argument rejects the conversion before its own argument is taken, and the flag is
    // cleared for the next conversion.
    if (starFailed_) {
      starFailed_ = false;
      return false;
    }
    switch (spec.conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c':
      case 's':
      case 'S':
      case 'p':
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        break;
      default:
        return false;  // %n and unknown conversions
    }
    // Only known conversions take an argument, and with none left the sequence is written
    // literally.
    const FormatArg* arg = NextArg();
    if (arg == nullptr) return false;
    switch (spec.conversion) {
      case 'c':
        return ConvertChar(spec, *arg);
      case 's':
      case 'S':
        return ConvertString(spec, *arg);
      case 'p':
        return ConvertPointer(spec, *arg);
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        return ConvertFloat(spec, *arg);
      default:
        return ConvertInteger(spec, *arg);
    }
  }

  View format_;
  FormatArgs args_;
  std::size_t next_ = 0;
  bool starFailed_ = false;
  String out_;
};

}  // namespace

// Each call builds a new Formatter, because Run moves its output out and so serves only one run.
std::u16string VFormatW(std::u16string_view format, FormatArgs args) {
  return Formatter<char16_t>(format, args).Run();
}

std::string VFormat(std::string_view format, FormatArgs args) {
  return Formatter<char>(format, args).Run();
}

}  // namespace xel::log
