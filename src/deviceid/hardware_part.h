// The hardware identity of the machine that the device identifier carries
// as a digest, and which source it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deviceid/smbios.h"
#include "platform/hwinfo.h"

namespace xel::deviceid {

// Which source answered; the number goes into the identifier.
enum class SourceKind : std::uint8_t {
  None = 0,                // no source answered: the part is empty
  SystemUuid = 1,          // the 16-byte SMBIOS system UUID
  ManufacturerSerial = 2,  // SMBIOS Manufacturer, 0, Serial Number, 0
  AdapterAddress = 3,      // the first Ethernet adapter's physical address
};

// A short English name of a source kind, for tools ("unknown" past 3).
const char* SourceKindName(std::uint8_t kind);

struct HardwarePart {
  SourceKind Kind = SourceKind::None;
  std::string Bytes;
};

// The part the System Information structure gives: its UUID when that is
// neither all 0x00 nor all 0xFF, else Manufacturer and Serial Number when
// both are there; kind None otherwise.
HardwarePart HardwarePartFromSmbios(const SystemInformation& info);

// The physical address of the first Ethernet adapter in list order whose
// address fits the record; kind None when there is none.
HardwarePart HardwarePartFromAdapters(const std::vector<platform::AdapterInfo>& adapters);

// The machine's part: the SMBIOS table of this process first, then the
// adapters; kind None with an empty part when no source answers.
HardwarePart ReadHardwarePart();

}  // namespace xel::deviceid
