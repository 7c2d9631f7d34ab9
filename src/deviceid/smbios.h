// The machine's SMBIOS table and its System Information structure (type 1).
//
// The table comes from the firmware-table provider, or failing that from
// WMI, and is read once per process: the first caller reads it, every later
// caller (on any thread) gets the same copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xel::deviceid {

struct SmbiosTable {
  std::uint8_t MajorVersion = 0;
  std::uint8_t MinorVersion = 0;
  std::vector<std::uint8_t> Data;  // the structures, without the 8-byte header
};

// What the System Information structure offers for the device identifier.
struct SystemInformation {
  bool Found = false;       // a type 1 structure was reached by the walk
  std::uint8_t Length = 0;  // its formatted length
  bool Usable = false;      // longer than 7 bytes and wholly inside the table
  // The system UUID in canonical byte order, when the structure is longer
  // than 24 bytes (whatever its value).
  std::optional<std::array<std::uint8_t, 16>> Uuid;
  std::optional<std::string> Manufacturer;  // string number at byte 4
  std::optional<std::string> SerialNumber;  // string number at byte 7
};

// Walks the structures of `table` from its start and reads the first type 1
// structure. Each structure has its type in byte 0 and its formatted length
// in byte 1, followed by its strings, which end at the first pair of zero
// bytes. The walk goes on while the next structure begins before the last 4
// bytes of the table; it stops where a structure's strings do not end
// inside the table. Nothing outside [table, table + size) is read, however
// the lengths and strings are damaged.
SystemInformation FindSystemInformation(const std::uint8_t* table, std::size_t size);

// Reads the table from the platform: the firmware-table provider 'RSMB',
// then WMI. Empty when neither has one.
std::optional<SmbiosTable> ReadSmbiosTable();

// The table of this process, read by the first call; null when the machine
// has none.
std::shared_ptr<const SmbiosTable> CachedSmbiosTable();

// Drops the cached table so that the next call reads it again (tests only).
void ForgetCachedSmbiosTable();

}  // namespace xel::deviceid
