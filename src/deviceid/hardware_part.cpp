/*
 * Picks the machine's hardware part from the first source that answers: the SMBIOS UUID, then the
 * manufacturer and serial number, then the first Ethernet adapter's address. Each source yields
 * raw bytes tagged with the SourceKind that the identifier records. The SMBIOS table comes from a
 * per-process cache, and the adapter list from a fresh query.
 */
#include "deviceid/hardware_part.h"

#include <algorithm>

namespace xel::deviceid {

namespace {

using namespace xel::platform;

bool AllBytesAre(const std::array<std::uint8_t, 16>& bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

}  // namespace

const char* SourceKindName(std::uint8_t kind) {
  switch (kind) {
    case static_cast<std::uint8_t>(SourceKind::None):
      return "none";
    case static_cast<std::uint8_t>(SourceKind::SystemUuid):
      return "SMBIOS system UUID";
    case static_cast<std::uint8_t>(SourceKind::ManufacturerSerial):
      return "SMBIOS manufacturer and serial number";
    case static_cast<std::uint8_t>(SourceKind::AdapterAddress):
      return "Ethernet adapter address";
    default:
      return "unknown";
  }
}

HardwarePart HardwarePartFromSmbios(const SystemInformation& info) {
  HardwarePart part;
  // Kind None here sends ReadHardwarePart on to the adapters.
  if (!info.Usable) return part;
  // All zeros and all ones are what firmware reports when it has no UUID.
  if (info.Uuid && !AllBytesAre(*info.Uuid, 0x00) && !AllBytesAre(*info.Uuid, 0xFF)) {
    part.Kind = SourceKind::SystemUuid;
    part.Bytes.assign(info.Uuid->begin(), info.Uuid->end());
    return part;
  }
  // Both strings are needed, and each is followed by a zero byte, so "A","BC" and "AB","C" give
  // different bytes.
  if (info.Manufacturer && info.SerialNumber) {
    part.Kind = SourceKind::ManufacturerSerial;
    part.Bytes = *info.Manufacturer;
    part.Bytes.push_back('\0');
    part.Bytes += *info.SerialNumber;
    part.Bytes.push_back('\0');
  }
  return part;
}

HardwarePart HardwarePartFromAdapters(const std::vector<AdapterInfo>& adapters) {
  HardwarePart part;
  for (const AdapterInfo& adapter : adapters) {
    // A length beyond the record's address field would read past it; such a
    // record is passed over like any adapter without a usable address.
    if (adapter.Type != MIB_IF_TYPE_ETHERNET ||
        adapter.AddressLength > MAX_ADAPTER_ADDRESS_LENGTH) {
      continue;
    }
    part.Kind = SourceKind::AdapterAddress;
    // Only AddressLength bytes are taken; a length of zero still gives kind AdapterAddress, with
    // empty bytes.
    part.Bytes.assign(reinterpret_cast<const char*>(adapter.Address), adapter.AddressLength);
    return part;
  }
  return part;
}

HardwarePart ReadHardwarePart() {
  if (std::shared_ptr<const SmbiosTable> table = CachedSmbiosTable()) {
    HardwarePart part =
        HardwarePartFromSmbios(FindSystemInformation(table->Data.data(), table->Data.size()));
    // A table that yields kind None falls through to the adapters.
    if (part.Kind != SourceKind::None) return part;
  }
  std::vector<AdapterInfo> adapters;
  if (GetAdaptersInfo(&adapters) == ERROR_SUCCESS) return HardwarePartFromAdapters(adapters);
  // A failed adapter query gives kind None with no bytes, whose digest still goes into the
  // identifier.
  return {};
}

}  // namespace xel::deviceid
