/*
 * Checks the text conversions: the strict UTF-8/UTF-16 converters round-trip and refuse malformed
 * input, the Win32-style wrappers follow Windows size and error rules, and the byte helpers do the
 * Latin-1 widening and the little-endian string payloads the registry stores.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace xel::platform {
namespace {

// Each case is converted to UTF-16 and back, so a mismatch in either direction shows up, and the
// output strings are reused to prove each result replaces what they held.
TEST(Text, StrictConversionsRoundTripAndRefuseMalformed) {
  // One, two, three and four bytes per character, and a result kept apart
  // from what the output held before.
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"K\xC3\xB6ln \xF0\x9F\x94\x91", u"K\u00F6ln \U0001F511"},
      {"\xE2\x82\xAC"
       "5 \xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       u"\u20AC"
       "5 \uFFFD\U0010FFFF"},
      {"", u""},
  };
  // The outputs start non-empty; the empty case then proves a conversion clears them instead of
  // appending.
  std::u16string wide = u"old content";
  std::string narrow = "old content";
  for (const auto& c : cases) {
    ASSERT_TRUE(Utf8ToUtf16(c.utf8, &wide));
    EXPECT_EQ(wide, c.utf16);
    ASSERT_TRUE(Utf16ToUtf8(wide, &narrow));
    EXPECT_EQ(narrow, c.utf8);
  }

  // Every entry is malformed UTF-8 and must make the strict converter fail rather than substitute
  // U+FFFD.
  const char* bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
  for (const char* b : bad) EXPECT_FALSE(Utf8ToUtf16(b, &wide)) << b;
  // An unpaired high or low surrogate cannot become UTF-8, so each is refused.
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xD800'), &narrow));
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xDC00'), &narrow));
}

TEST(Text, Win32StyleSizesAndErrors) {
  // A length of -1 reads up to the NUL and counts it: "abc" needs 4 units.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);  // terminator counted
  char16_t out[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 4), 4);
  EXPECT_EQ(std::u16string(out), u"abc");
  // Three units cannot hold "abc" plus its terminator, so the call writes nothing, returns 0 and
  // sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // With MB_ERR_INVALID_CHARS, an invalid byte fails the call with ERROR_NO_UNICODE_TRANSLATION.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, out, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  char back[8];
  // U+00E9 becomes two UTF-8 bytes plus the terminator, 3 in all, which shows that CP_ACP converts
  // as UTF-8 here.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00E9", -1, back, 8), 3);
  EXPECT_STREQ(back, "\xC3\xA9");
}

TEST(Text, BytesAndRegistryPayloads) {
  // WidenBytes maps each byte to the code unit of the same value, and NarrowBytes undoes it.
  EXPECT_EQ(WidenBytes("a\xE9"), std::u16string(u"a\u00E9"));
  EXPECT_EQ(NarrowBytes(u"a\u00E9"), "a\xE9");
  auto bytes = Utf16ToBytesLE(u"0", true);
  // "0" with its terminator is two UTF-16 units, stored as four little-endian bytes, the REG_SZ
  // payload size the registry tests use.
  EXPECT_EQ(bytes, (std::vector<BYTE>{'0', 0, 0, 0}));
  BYTE dword0[4] = {0, 0, 0, 0};
  // Decoding stops at the first NUL unit, so four zero bytes give an empty string.
  EXPECT_EQ(BytesLEToUtf16(dword0, 4), u"");
}

}  // namespace
}  // namespace xel::platform
