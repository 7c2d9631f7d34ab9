/*
 * Tests FormatW and Format, the wide and narrow printf-style formatters, against what printf
 * prints for flags, widths, precisions and length prefixes, and for text arguments of either
 * width. They also cover formats and arguments that do not match: a conversion whose argument is
 * missing or of the wrong kind is copied out as written instead of being filled.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace xel::log {
namespace {

TEST(Format, WideConversionsBehaveLikePrintf) {
  const std::u16string name = u"XEL";
  // Under %u, -1 is read as the unsigned 32-bit value 2^32 - 1, which is 4294967295.
  const std::int32_t minusOne = -1;
  // Under %d, 4000000000 is read as a signed 32-bit value: 4000000000 - 4294967296 gives
  // -294967296.
  const std::uint32_t big = 4000000000u;
  // A 64-bit argument keeps its full value even under a plain %d, so the argument's own size
  // decides how much is read, not the length prefix.
  const std::int64_t wide64 = -5000000000LL;
  struct Case {
    std::u16string got;
    std::u16string want;
  } cases[] = {
      {FormatW(u"%-7s:%-5s:", u"UTILS", u"DEBUG"), u"UTILS  :DEBUG:"},
      {FormatW(u"[%15s][%4d]", name, 42), u"[            XEL][  42]"},
      {FormatW(u"%d %i %u", minusOne, minusOne, minusOne), u"-1 -1 4294967295"},
      {FormatW(u"%u %d", big, big), u"4000000000 -294967296"},
      {FormatW(u"%lld %I64d %d", wide64, wide64, wide64), u"-5000000000 -5000000000 -5000000000"},
      {FormatW(u"%x %X %08x %#x %o", 255, 255, 0xBEEF, 255, 8), u"ff FF 0000beef 0xff 10"},
      {FormatW(u"%hu %hhu %hd", 65537, 257, 65535), u"1 1 -1"},
      {FormatW(u"%+d % d %05d %-5d|", 7, 7, -42, 3), u"+7  7 -0042 3    |"},
      {FormatW(u"%.3d %.0d|%5.1s|", 7, 0, u"abc"), u"007 |    a|"},
      {FormatW(u"%*d|%-*d|%.*s", 4, 1, 3, 2, 2, u"wxyz"), u"   1|2  |wx"},
      {FormatW(u"%c%c", u'\u00E9', 'A'), u"\u00E9A"},
      {FormatW(u"%s and %S", "UTF-8 \xC3\xA9", u"wide"), u"UTF-8 \u00E9 and wide"},
      {FormatW(u"%hs|%ls|%ws|%lu|%Iu", "a", u"b", u"c", 5u, std::size_t{6}), u"a|b|c|5|6"},
      {FormatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {FormatW(u"%.2f %e", 1.005, 1500.0), u"1.00 1.500000e+03"},
      {FormatW(u"%p", nullptr), u"0000000000000000"},
      {FormatW(u"100%% done"), u"100% done"},
      {FormatW(u"T.W.(%d)", INT32_MIN), u"T.W.(-2147483648)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ArgumentsThatDoNotFitAreNeverReadAsSomethingElse) {
  // A missing argument, a wrong kind, %n and unknown conversions are written
  // out as they stand instead of reading memory that is not an argument.
  EXPECT_EQ(FormatW(u"a %d b %s c"), u"a %d b %s c");
  // Neither conversion is filled: the text argument cannot serve %d, the integer 5 cannot serve
  // %s, and both stay in the output as written.
  EXPECT_EQ(FormatW(u"%d|%s", u"text", 5), u"%d|%s");
  // %n and the unknown %q are copied out without using an argument, so %s still receives the first
  // one.
  EXPECT_EQ(FormatW(u"%n%q%s", u"x"), u"%n%qx");
  // A width given by * has to be an integer, so a text argument there leaves the whole %*d as
  // written.
  EXPECT_EQ(FormatW(u"%*d", u"w", 5), u"%*d");
  EXPECT_EQ(FormatW(u"end %"), u"end %");
  EXPECT_EQ(FormatW(u"end %-0"), u"end %-0");
  EXPECT_EQ(FormatW(u"%\u00E9", 1), u"%\u00E9");
  // Arguments are data: their "%" is copied.
  EXPECT_EQ(FormatW(u"<%s>", u"100%% %s %n"), u"<100%% %s %n>");
  // Widths are capped.
  EXPECT_EQ(FormatW(u"%999999d", 1).size(), 4096u);
  EXPECT_EQ(FormatW(u"%s", u"surplus", u"ignored"), u"surplus");
}

TEST(Format, NarrowFormats) {
  EXPECT_EQ(Format("%s Start", "NQSTGenerateOTP"), "NQSTGenerateOTP Start");
  // Narrow output writes wide text arguments as UTF-8, while the width of %4u still counts
  // columns.
  EXPECT_EQ(Format("%s|%4u|%-3s|", u"wide \u00E9", 7u, "a"), "wide \xC3\xA9|   7|a  |");
  EXPECT_EQ(Format("%c%c", 'x', u'\u00E9'), "x\xC3\xA9");
  EXPECT_EQ(Format("50%% %d", 50), "50% 50");
}

}  // namespace
}  // namespace xel::log
