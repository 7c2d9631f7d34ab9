// Data protection (the DPAPI stand-in): CryptProtectData, CryptUnprotectData
// and the LocalAlloc / LocalFree pair that owns their output.
//
// A protected blob is sealed with AES-256-GCM under a key derived with
// HKDF-SHA-256 from a scope key and the caller's entropy. Two scopes:
//
//   user           <AppData root>/user.key                          mode 0600
//   local machine  $XEL_MACHINE_ROOT/var/lib/xelaccess/machine.key  mode 0644
//
// Each key file holds 32 random bytes. It is created on first protection
// (when its folder can be written), atomically, so processes racing to create
// it all end up with the one key that won; an existing key file is never
// replaced. Unprotecting never creates a key.
//
// Blob layout (little-endian integers):
//
//   offset  size  content
//   0       4     "XELP"
//   4       1     format version (1)
//   5       1     scope: 0 user, 1 local machine
//   6       2     reserved, zero
//   8       16    HKDF salt (random per blob)
//   24      12    GCM nonce (random per blob)
//   36      4     description length d in UTF-16 units
//   40      2d    description, UTF-16LE, no terminator
//   40+2d   n     ciphertext of the n data bytes
//   end-16  16    GCM tag over everything before the ciphertext (as
//                 associated data) and the ciphertext
//
// The scope is read from the blob when unprotecting, as the Windows function
// does; the caller's flags only choose it when protecting.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace xel::platform {

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  void* hwndApp;
  const WCHAR* szPrompt;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
constexpr DWORD CRYPTPROTECT_AUDIT = 0x10;

// Cryptographic errors reported by data protection (winerror.h numbering).
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000Bu;
constexpr DWORD NTE_FAIL = 0x80090020u;

// Seals pDataIn. On success pDataOut receives a LocalAlloc'ed blob (release
// it with LocalFree) and TRUE is returned. On failure pDataOut is {0, null},
// the last error says why and FALSE is returned:
//   ERROR_INVALID_PARAMETER  a required pointer is null, or unknown flags
//   ERROR_NOT_SUPPORTED      a prompt was asked for (there is no UI here)
//   ERROR_ACCESS_DENIED      the scope key does not exist and cannot be created
//   NTE_BAD_KEY_STATE        the scope key file is damaged (it is left alone)
//   ERROR_NOT_ENOUGH_MEMORY  the blob would not fit in memory or in a DWORD
//   NTE_FAIL                 the cipher failed
[[nodiscard]] BOOL CryptProtectData(const DATA_BLOB* pDataIn, const WCHAR* szDataDescr,
                                    const DATA_BLOB* pOptionalEntropy, void* pvReserved,
                                    const CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                    DATA_BLOB* pDataOut);

// Opens a blob made by CryptProtectData with the same entropy. On success
// pDataOut receives the LocalAlloc'ed data and, when ppszDataDescr is not
// null, *ppszDataDescr the LocalAlloc'ed, zero-terminated description.
// Failures, with FALSE and the outputs cleared:
//   ERROR_INVALID_PARAMETER  a required pointer is null, or unknown flags
//   NTE_BAD_DATA             not a blob of this format (bad header, truncated)
//   ERROR_INVALID_DATA       the blob does not open: wrong entropy, another
//                            machine's or user's key, or altered bytes
//   NTE_BAD_KEY_STATE        the blob's scope key is missing or damaged
[[nodiscard]] BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, WCHAR** ppszDataDescr,
                                      const DATA_BLOB* pOptionalEntropy, void* pvReserved,
                                      const CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                      DATA_BLOB* pDataOut);

constexpr unsigned LMEM_FIXED = 0x0000;
constexpr unsigned LMEM_ZEROINIT = 0x0040;

// Local heap. LocalFree wipes the block before releasing it (DPAPI output is
// usually a secret) and returns null; LocalFree(null) does nothing. A pointer
// that did not come from LocalAlloc is refused: the pointer is returned and
// the last error is ERROR_INVALID_HANDLE.
void* LocalAlloc(unsigned uFlags, std::size_t uBytes);
void* LocalFree(void* hMem);

}  // namespace xel::platform
