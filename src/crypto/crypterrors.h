// Windows error numbers that the cryptographic primitives report (winerror.h
// numbering; never renumbered).
#pragma once

#include "platform/dpapi.h"
#include "platform/win32.h"

namespace xel::crypto {

using platform::DWORD;

using platform::ERROR_ACCESS_DENIED;
using platform::ERROR_INVALID_HANDLE;
using platform::ERROR_INVALID_PARAMETER;
using platform::ERROR_MORE_DATA;
using platform::ERROR_SUCCESS;
// Plain Win32 error numbers. They are small and positive, unlike the 0x8009xxxx NTE_ family below,
// which has the high bit set.
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// Each NTE_ value is an HRESULT bit pattern written with a u suffix, so it initialises the
// unsigned DWORD without narrowing. Read as a signed HRESULT, the same bits would be negative.
constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_KEY = 0x80090003u;
constexpr DWORD NTE_BAD_LEN = 0x80090004u;
using platform::NTE_BAD_DATA;  // 0x80090005
// The using-declarations among these take the platform's own definitions into this namespace
// rather than defining the names again. Their values are noted beside them, so the whole run can
// be read in order here.
constexpr DWORD NTE_BAD_VER = 0x80090007u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
using platform::NTE_BAD_KEY_STATE;  // 0x8009000B
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
constexpr DWORD NTE_NO_KEY = 0x8009000Du;
constexpr DWORD NTE_NO_MEMORY = 0x8009000Eu;
constexpr DWORD NTE_EXISTS = 0x8009000Fu;
constexpr DWORD NTE_PERM = 0x80090010u;
constexpr DWORD NTE_NOT_FOUND = 0x80090011u;
constexpr DWORD NTE_DOUBLE_ENCRYPT = 0x80090012u;
constexpr DWORD NTE_BAD_PROVIDER = 0x80090013u;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017u;
constexpr DWORD NTE_PROV_TYPE_ENTRY_BAD = 0x80090018u;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;
constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001Au;
constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001Fu;
using platform::NTE_FAIL;  // 0x80090020
// The run is not contiguous, so a missing value between two constants is not a code these
// primitives report.
constexpr DWORD NTE_SYS_ERR = 0x80090021u;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022u;
constexpr DWORD NTE_FIXEDPARAMETER = 0x80090025u;
constexpr DWORD NTE_INVALID_HANDLE = 0x80090026u;
constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027u;
constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028u;
constexpr DWORD NTE_BUFFERS_OVERLAP = 0x8009002Bu;
constexpr DWORD NTE_DECRYPTION_FAILURE = 0x8009002Cu;
constexpr DWORD NTE_INTERNAL_ERROR = 0x8009002Du;

}  // namespace xel::crypto
