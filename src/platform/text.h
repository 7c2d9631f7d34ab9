// UTF-16 strings and code-page conversions. The ANSI code page of this
// platform is UTF-8; conversions are strict and fail on malformed input the
// way MultiByteToWideChar with MB_ERR_INVALID_CHARS does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace xel::platform {

constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Strict conversions; false on malformed input (output then unspecified).
[[nodiscard]] bool Utf8ToUtf16(std::string_view in, std::u16string* out);
[[nodiscard]] bool Utf16ToUtf8(std::u16string_view in, std::string* out);

// Lenient forms for display: malformed input becomes U+FFFD.
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);

// Byte-by-byte widening and narrowing (each byte one unit), as the browser
// side hands 8-bit text to the DOM.
std::u16string WidenBytes(std::string_view bytes);
std::string NarrowBytes(std::u16string_view text);

// Win32-style conversions. `inLength` -1 means "up to and including the
// terminator". With `outSize` 0 the needed size is returned. 0 means failure
// and sets the last error (ERROR_NO_UNICODE_TRANSLATION,
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER).
int MultiByteToWideChar(unsigned codePage, DWORD flags, const char* in, int inLength, char16_t* out,
                        int outSize);
int WideCharToMultiByte(unsigned codePage, DWORD flags, const char16_t* in, int inLength, char* out,
                        int outSize);

// UTF-16 text as little-endian bytes (a REG_SZ payload), optionally with the
// terminating zero; and back (an odd trailing byte is dropped, the text ends
// at the first zero unit).
std::vector<BYTE> Utf16ToBytesLE(std::u16string_view text, bool withTerminator);
std::u16string BytesLEToUtf16(const BYTE* data, size_t size);

// Length of a zero-terminated UTF-16 string.
size_t WideLength(const char16_t* text);

}  // namespace xel::platform
