/*
 * Converts text between UTF-8, UTF-16 and single-byte units, and offers Win32-style conversion
 * calls with a per-thread last error. The strict converters decode with DecodeUtf8 or DecodeUtf16
 * and stop at the first malformed sequence. Widen and Narrow use the same decoders but put U+FFFD
 * in place of bad input. MultiByteToWideChar and WideCharToMultiByte check their arguments,
 * convert into a temporary string, then check the size and copy.
 */
#include "platform/text.h"

#include <cstring>

namespace xel::platform {

namespace {

// Each thread has its own value, so an error set during one thread's conversion never shows
// through GetLastError on another thread; it starts at ERROR_SUCCESS.
thread_local DWORD g_lastError = ERROR_SUCCESS;

// Decodes one UTF-8 sequence starting at in[i]; false when malformed
// (overlong forms, surrogates and values above U+10FFFF included).
bool DecodeUtf8(std::string_view in, size_t& i, char32_t* cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    i += 1;
    return true;
  }
  // The lead byte's high bits give the number of continuation bytes, the payload bits to keep and
  // the smallest code point that length may encode; for example, 0xC3 gives extra 1, value 3 and
  // min 0x80.
  int extra;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    value = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    value = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    value = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    // A sequence cut off by the end of the input is malformed; i is left unchanged on every false
    // return, which Widen relies on to skip exactly one byte.
    if (i + k >= in.size()) return false;
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms (C0 80 decodes to 0, which is below 0x80); values past
  // U+10FFFF and the surrogate range are rejected too, since UTF-8 may not carry them.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  i += extra + 1;
  return true;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    // Splits the value into a surrogate pair: U+1F600 becomes 0xF600, giving 0xD800+0x3D = 0xD83D
    // and 0xDC00+0x200 = 0xDE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-16 code point; false for an unpaired surrogate.
bool DecodeUtf16(std::u16string_view in, size_t& i, char32_t* cp) {
  char16_t u = in[i];
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    i += 1;
    return true;
  }
  // A low surrogate first, a high surrogate as the last unit, or a high surrogate followed by
  // anything but a low surrogate counts as unpaired.
  if (u >= 0xDC00 || i + 1 >= in.size()) return false;
  char16_t v = in[i + 1];
  if (v < 0xDC00 || v > 0xDFFF) return false;
  *cp = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (v - 0xDC00));
  i += 2;
  return true;
}

}  // namespace

DWORD GetLastError() { return g_lastError; }
void SetLastError(DWORD error) { g_lastError = error; }

// Both conversions write into a buffer sized for the longest result (one
// UTF-16 unit per UTF-8 byte; three UTF-8 bytes per UTF-16 unit) and trim
// it at the end: no growth check per character, and ASCII is copied as it
// comes.
bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->resize(in.size());
  char16_t* units = out->data();
  std::size_t n = 0;
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      units[n++] = b;
      ++i;
      continue;
    }
    char32_t cp;
    if (!DecodeUtf8(in, i, &cp)) {
      // On failure the output keeps only the units converted before the bad sequence.
      out->resize(n);
      return false;
    }
    if (cp < 0x10000) {
      units[n++] = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      units[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      units[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  out->resize(n);
  return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->resize(3 * in.size());
  char* bytes = out->data();
  std::size_t n = 0;
  for (size_t i = 0; i < in.size();) {
    if (in[i] < 0x80) {
      bytes[n++] = static_cast<char>(in[i++]);
      continue;
    }
    char32_t cp;
    if (!DecodeUtf16(in, i, &cp)) {
      out->resize(n);
      return false;
    }
    // The lead byte depends on the length, and the last continuation byte shared by all lengths is
    // written after the branch; for example, U+00E9 gives C3, then A9.
    if (cp < 0x800) {
      bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out->resize(n);
  return true;
}

std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    if (!DecodeUtf8(utf8, i, &cp)) {
      // Each failure costs one replacement and one skipped byte, so one broken sequence can yield
      // several U+FFFD.
      cp = 0xFFFD;
      ++i;
    }
    AppendUtf16(cp, &out);
  }
  return out;
}

std::string Narrow(std::u16string_view utf16) {
  std::string out;
  for (size_t i = 0; i < utf16.size();) {
    char32_t cp;
    if (!DecodeUtf16(utf16, i, &cp)) {
      cp = 0xFFFD;
      ++i;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

std::u16string WidenBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Each byte maps to the unit of the same value, whatever its UTF-8 meaning: 0xE9 becomes U+00E9.
  for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string NarrowBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only the low byte of each unit is kept, so U+20AC narrows to 0xAC.
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

int MultiByteToWideChar(unsigned codePage, DWORD, const char* in, int inLength, char16_t* out,
                        int outSize) {
  // The flags argument is not read, and conversion is always strict. Only the ANSI and UTF-8 code
  // pages are accepted, and both are treated as UTF-8; a length of zero or below -1 is rejected.
  if (in == nullptr || inLength == 0 || inLength < -1 || outSize < 0 ||
      (codePage != CP_ACP && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted, so "ab" gives a result of 3 units.
  size_t length = inLength == -1 ? std::strlen(in) + 1 : static_cast<size_t>(inLength);
  std::u16string wide;
  if (!Utf8ToUtf16(std::string_view(in, length), &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // A size query returns the needed count without touching out, which may then be null.
  if (outSize == 0) return static_cast<int>(wide.size());
  // A buffer that is too short gets nothing written, rather than a partial result.
  if (out == nullptr || wide.size() > static_cast<size_t>(outSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(unsigned codePage, DWORD, const char16_t* in, int inLength, char* out,
                        int outSize) {
  if (in == nullptr || inLength == 0 || inLength < -1 || outSize < 0 ||
      (codePage != CP_ACP && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Same contract as MultiByteToWideChar; here -1 counts the terminating zero unit.
  size_t length = inLength == -1 ? WideLength(in) + 1 : static_cast<size_t>(inLength);
  std::string narrow;
  if (!Utf16ToUtf8(std::u16string_view(in, length), &narrow)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (outSize == 0) return static_cast<int>(narrow.size());
  if (out == nullptr || narrow.size() > static_cast<size_t>(outSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}

std::vector<BYTE> Utf16ToBytesLE(std::u16string_view text, bool withTerminator) {
  std::vector<BYTE> out;
  out.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (withTerminator) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

std::u16string BytesLEToUtf16(const BYTE* data, size_t size) {
  std::u16string out;
  // The condition i + 1 < size drops an odd trailing byte; the loop stops at the first zero unit,
  // so data without one is read to its end.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

}  // namespace xel::platform
