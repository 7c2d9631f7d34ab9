// Basic Windows-style types and error numbers used across the platform layer.
// Product code tests these numbers exactly as it would on Windows.
#pragma once

#include <cstdint>

namespace xel::platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using LSTATUS = LONG;
using WCHAR = char16_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// System error codes (winerror.h numbering; never renumbered).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;

// HRESULTs.
constexpr HRESULT S_OK = 0;
// A success code distinct from S_OK; test with SUCCEEDED rather than equality with S_OK to accept
// both.
constexpr HRESULT S_FALSE = 1;
// Each of these has the high bit set, so it is negative as an HRESULT and FAILED reports true.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// Equals HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER): 87 is 0x57, giving 0x80070057.
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// Equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), since 14 is 0xE.
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // Keeps the low 16 bits of the error and adds the failure bit and the Win32 facility:
  // ERROR_NO_UNICODE_TRANSLATION, 1113 (0x459), becomes 0x80070459, while 0 maps to S_OK rather
  // than to a failure.
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}
// Any non-negative value succeeds, so S_FALSE counts as success.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Thread-local last error, as GetLastError / SetLastError.
DWORD GetLastError();
// The value is stored per thread, and each call overwrites the earlier value.
void SetLastError(DWORD error);

}  // namespace xel::platform
