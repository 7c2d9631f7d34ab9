// Hardware information: the firmware's SMBIOS table, the WMI source of the
// same table, and the machine's network adapters, with the Windows calling
// conventions the device identifier relies on.
//
//   firmware table  $XEL_MACHINE_ROOT/sys/firmware/dmi/tables/DMI, with the
//                   SMBIOS version from smbios_entry_point beside it (both
//                   root-only on real hardware)
//   WMI             not available on this platform: every query fails
//   adapters        getifaddrs (AF_PACKET), physical adapters only (a device
//                   link and a permanent address), in interface-index order;
//                   tests may supply their own list (ScopedAdapterList)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace xel::platform {

using UINT = std::uint32_t;

// Firmware table provider 'RSMB': the raw SMBIOS table.
constexpr DWORD kFirmwareTableProviderRsmb = 0x52534D42;

// The 'RSMB' table begins with this header (RawSMBIOSData), then the SMBIOS
// structures: byte 0 Used20CallingMethod, byte 1 SMBIOS major version,
// byte 2 minor version, byte 3 DMI revision, bytes 4-7 the table's length
// (little-endian).
constexpr std::size_t kRawSmbiosHeaderSize = 8;

// GetSystemFirmwareTable for the 'RSMB' provider (table ID 0). Returns the
// bytes written into `buffer`; when `bufferSize` is 0 or too small, nothing
// is written and the return value is the size needed (last error
// ERROR_INSUFFICIENT_BUFFER). 0 on failure, with the last error:
// ERROR_INVALID_PARAMETER for another provider or table ID,
// ERROR_FILE_NOT_FOUND when the machine has no table, ERROR_ACCESS_DENIED
// when it cannot be read, ERROR_INVALID_DATA when the entry point is not an
// SMBIOS 2.x ("_SM_") or 3.x ("_SM3_") entry point or the table is empty.
// The table is read afresh on every call.
UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD bufferSize);

// WMI's class "MSSMBios_RawSMBiosTables" in namespace "ROOT\WMI": the SMBIOS
// version and table. There is no WMI on this platform: this always fails
// with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) and leaves the outputs
// untouched, so callers skip the source.
HRESULT QueryWmiRawSmbiosTables(BYTE* majorVersion, BYTE* minorVersion, std::vector<BYTE>* data);

// Adapter types (IP Helper's MIB_IF_TYPE_*).
constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
// Room for a hardware address in an adapter record.
constexpr std::size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;

// The fields of one IP_ADAPTER_INFO record that the product reads.
// AddressLength says how many bytes of Address are the hardware address; a
// record supplied by a test may claim more than Address holds, as a damaged
// record could, and readers must not trust it.
struct AdapterInfo {
  std::string AdapterName;
  DWORD Index = 0;
  UINT Type = MIB_IF_TYPE_OTHER;
  UINT AddressLength = 0;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH] = {};
};

// GetAdaptersInfo: the physical adapters in interface-index order. An
// interface counts as physical when it has a device link and a permanent
// address; an ARPHRD_ETHER interface is MIB_IF_TYPE_ETHERNET, anything else
// MIB_IF_TYPE_OTHER. ERROR_SUCCESS with an empty list when there is none;
// ERROR_NOT_SUPPORTED when the interfaces cannot be listed.
DWORD GetAdaptersInfo(std::vector<AdapterInfo>* adapters);

// While an object lives, GetAdaptersInfo returns `adapters` instead of the
// machine's own (for tests). Scopes nest; each restores the list before it.
class ScopedAdapterList {
 public:
  explicit ScopedAdapterList(std::vector<AdapterInfo> adapters);
  ~ScopedAdapterList();
  ScopedAdapterList(const ScopedAdapterList&) = delete;
  ScopedAdapterList& operator=(const ScopedAdapterList&) = delete;

 private:
  const std::vector<AdapterInfo>* previous_;
  std::vector<AdapterInfo> adapters_;
};

}  // namespace xel::platform
