// SMBIOS tables for the device-identifier tests, and a way to install one
// as the machine's firmware table under the test's machine root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "hermetic.h"

namespace xel::deviceid::test {

// One structure: the 4-byte header (type, formatted length, handle), the
// rest of the formatted area, then the strings and the closing zero.
inline std::string Structure(std::uint8_t type, const std::string& formatted,
                             std::initializer_list<std::string> strings) {
  std::string s;
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(4 + formatted.size()));
  s += std::string("\x00\x01", 2);
  s += formatted;
  for (const std::string& text : strings) s += text + '\0';
  if (strings.size() == 0) s.push_back('\0');
  s.push_back('\0');
  return s;
}

// The stored UUID bytes 0x10..0x1F; canonically 13121110-1514-1716-1819-1a1b1c1d1e1f.
inline std::string StoredUuid() {
  std::string uuid;
  for (int i = 0x10; i < 0x20; ++i) uuid.push_back(static_cast<char>(i));
  return uuid;
}
inline const char kCanonicalUuidHex[] = "131211101514171618191a1b1c1d1e1f";

// A System Information structure of formatted length `length` (8 or more):
// Manufacturer string `manufacturer`, Serial Number string `serial`, the
// UUID bytes `uuid`, and the strings "Acme", "Model 7", "1.0", "SN-123".
inline std::string SystemInfoStructure(std::uint8_t length, const std::string& uuid = StoredUuid(),
                                       std::uint8_t manufacturer = 1, std::uint8_t serial = 4) {
  std::string formatted;
  formatted.push_back(static_cast<char>(manufacturer));
  formatted.push_back(2);
  formatted.push_back(3);
  formatted.push_back(static_cast<char>(serial));
  formatted += uuid;
  formatted += std::string("\x06\x00\x00", 3);
  formatted.resize(length - 4u, '\0');
  return Structure(1, formatted, {"Acme", "Model 7", "1.0", "SN-123"});
}

inline std::string BiosInformation() {
  return Structure(0, std::string("\x01\x02\x00\xf0\x03", 5) + std::string(13, '\0'),
                   {"Vendor", "1.2.3", "01/02/2023"});
}

inline std::string EndOfTable() { return Structure(127, "", {}); }

// BIOS information, System Information of length 27 (UUID present), end.
inline std::string TypicalTable() {
  return BiosInformation() + SystemInfoStructure(27) + EndOfTable();
}

// Installs `table` as the machine's DMI table with an SMBIOS 3.4 entry point.
inline void InstallFirmwareTable(const std::string& table) {
  const std::filesystem::path folder = xel::test::MachineRootDir() / "sys/firmware/dmi/tables";
  std::string entry = std::string("_SM3_", 5) + std::string(19, '\0');
  entry[6] = 0x18;
  entry[7] = 3;
  entry[8] = 4;
  xel::test::WriteFile(folder / "smbios_entry_point", entry);
  xel::test::WriteFile(folder / "DMI", table);
}

}  // namespace xel::deviceid::test
