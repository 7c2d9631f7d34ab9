// The walk over the SMBIOS table, the System Information structure, and the
// choice of the hardware part.
#include "deviceid/smbios.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deviceid/hardware_part.h"
#include "smbios_builder.h"

namespace xel::deviceid {
namespace {

using namespace xel::deviceid::test;
using platform::AdapterInfo;
using platform::MIB_IF_TYPE_ETHERNET;
using platform::MIB_IF_TYPE_OTHER;

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Walks a copy of exactly `table`'s size on the heap, so that AddressSanitizer
// sees any read past its end.
SystemInformation Walk(const std::string& table) {
  std::vector<std::uint8_t> bytes(table.begin(), table.end());
  return FindSystemInformation(bytes.data(), bytes.size());
}

HardwarePart PartOf(const std::string& table) { return HardwarePartFromSmbios(Walk(table)); }

TEST(Smbios, ReadsTheSystemInformationOfATypicalTable) {
  const SystemInformation info = Walk(TypicalTable());
  ASSERT_TRUE(info.Found);
  EXPECT_TRUE(info.Usable);
  EXPECT_EQ(info.Length, 27);
  ASSERT_TRUE(info.Uuid);
  EXPECT_EQ(Hex(std::string(info.Uuid->begin(), info.Uuid->end())), kCanonicalUuidHex);
  EXPECT_EQ(info.Manufacturer, "Acme");
  EXPECT_EQ(info.SerialNumber, "SN-123");

  const HardwarePart part = HardwarePartFromSmbios(info);
  EXPECT_EQ(part.Kind, SourceKind::SystemUuid);
  EXPECT_EQ(Hex(part.Bytes), kCanonicalUuidHex);
}

TEST(Smbios, ChoosesTheUuidThenManufacturerAndSerial) {
  const std::string ff(16, '\xff');
  const std::string zero(16, '\0');
  const std::string makerAndSerial("Acme\0SN-123\0", 12);
  struct Case {
    const char* what;
    std::string structure;
    SourceKind kind;
    std::string bytes;  // for kind ManufacturerSerial
  } cases[] = {
      {"UUID of all 0xFF", SystemInfoStructure(27, ff), SourceKind::ManufacturerSerial,
       makerAndSerial},
      {"UUID of all 0x00", SystemInfoStructure(25, zero), SourceKind::ManufacturerSerial,
       makerAndSerial},
      {"length 24 has no UUID", SystemInfoStructure(24), SourceKind::ManufacturerSerial,
       makerAndSerial},
      {"length 8 has the string numbers", SystemInfoStructure(8), SourceKind::ManufacturerSerial,
       makerAndSerial},
      {"length 25 has the UUID", SystemInfoStructure(25), SourceKind::SystemUuid, ""},
      {"length 7 is unusable", SystemInfoStructure(7), SourceKind::None, ""},
      {"length 4 is unusable", SystemInfoStructure(4), SourceKind::None, ""},
      {"serial number 0 means no string", SystemInfoStructure(27, ff, 1, 0), SourceKind::None, ""},
      {"manufacturer number 7 is ignored", SystemInfoStructure(27, ff, 7, 4), SourceKind::None, ""},
      {"serial number past the last string", SystemInfoStructure(27, ff, 1, 5), SourceKind::None,
       ""},
      {"the same string twice", SystemInfoStructure(8, ff, 4, 4), SourceKind::ManufacturerSerial,
       std::string("SN-123\0SN-123\0", 14)},
      {"no strings at all", Structure(1, std::string("\x01\x00\x00\x02", 4) + ff + "\x06", {}),
       SourceKind::None, ""},
  };
  for (const Case& c : cases) {
    const HardwarePart part = PartOf(BiosInformation() + c.structure + EndOfTable());
    EXPECT_EQ(part.Kind, c.kind) << c.what;
    if (c.kind == SourceKind::ManufacturerSerial) {
      EXPECT_EQ(part.Bytes, c.bytes) << c.what;
    } else if (c.kind == SourceKind::None) {
      EXPECT_EQ(part.Bytes, "") << c.what;
    }
  }
}

TEST(Smbios, TheWalkStopsWhereItsRulesSay) {
  // The first type 1 structure counts.
  std::string second = SystemInfoStructure(27, std::string(16, '\x42'));
  SystemInformation info = Walk(BiosInformation() + SystemInfoStructure(27) + second);
  ASSERT_TRUE(info.Uuid);
  EXPECT_EQ((*info.Uuid)[15], 0x1f);

  // A structure must begin before the last four bytes of the table: a type 1
  // header at length - 4 is not reached.
  const std::string bios = BiosInformation();
  EXPECT_TRUE(Walk(bios + std::string("\x01\x08\x00\x00", 4)).Found == false);
  EXPECT_TRUE(Walk(bios + std::string("\x01\x04\x00\x00\x00", 5)).Found);

  // A formatted length that points past the end of the table.
  EXPECT_FALSE(Walk(std::string("\x00\xf0\x00\x00", 4) + SystemInfoStructure(27)).Found);

  // Neither a formatted length nor strings: two zero bytes end the
  // structure and the walk goes on behind it.
  EXPECT_TRUE(Walk(std::string("\x00\x00", 2) + SystemInfoStructure(27)).Uuid.has_value());

  EXPECT_FALSE(Walk("").Found);
  EXPECT_FALSE(FindSystemInformation(nullptr, 10).Found);
}

TEST(Smbios, DamagedTablesAreNeverReadPastTheirEnd) {
  // Every truncation of a typical table: the type 1 structure is usable
  // only when its formatted area is whole, and a string only when it ends
  // inside the table.
  const std::string table = TypicalTable();
  const std::size_t start = BiosInformation().size();
  for (std::size_t size = 0; size <= table.size(); ++size) {
    const SystemInformation info = Walk(table.substr(0, size));
    EXPECT_EQ(info.Found, size > start + 4) << size;
    EXPECT_EQ(info.Usable, size >= start + 27) << size;
    EXPECT_EQ(info.Manufacturer.has_value(), size >= start + 27 + 5) << size;
    EXPECT_EQ(info.SerialNumber.has_value(), size >= start + 27 + 24) << size;
  }

  // A type 1 structure whose strings run to the end of the table keeps its
  // UUID but has no strings.
  std::string open = SystemInfoStructure(27);
  open.resize(27 + 3);  // "Acm"
  const SystemInformation info = Walk(open);
  EXPECT_TRUE(info.Uuid.has_value());
  EXPECT_FALSE(info.Manufacturer.has_value());
  EXPECT_EQ(HardwarePartFromSmbios(info).Kind, SourceKind::SystemUuid);

  // A type 1 structure whose formatted length reaches past the table.
  std::string longer = SystemInfoStructure(27);
  longer[1] = static_cast<char>(0xff);
  EXPECT_FALSE(Walk(longer).Usable);
}

TEST(HardwarePart, TheFirstEthernetAdapterWithAnAddressThatFits) {
  auto adapter = [](std::uint32_t type, std::uint32_t length, std::uint8_t first) {
    AdapterInfo a;
    a.Type = type;
    a.AddressLength = length;
    for (std::size_t i = 0; i < sizeof a.Address; ++i) a.Address[i] = first + i;
    return a;
  };
  // A record that claims a 12-byte address in an 8-byte field is passed over.
  const std::vector<AdapterInfo> adapters = {
      adapter(MIB_IF_TYPE_OTHER, 6, 0x10), adapter(MIB_IF_TYPE_ETHERNET, 12, 0x20),
      adapter(MIB_IF_TYPE_ETHERNET, 6, 0x30), adapter(MIB_IF_TYPE_ETHERNET, 6, 0x40)};
  HardwarePart part = HardwarePartFromAdapters(adapters);
  EXPECT_EQ(part.Kind, SourceKind::AdapterAddress);
  EXPECT_EQ(Hex(part.Bytes), "303132333435");

  part = HardwarePartFromAdapters({adapter(MIB_IF_TYPE_ETHERNET, 8, 0x50)});
  EXPECT_EQ(Hex(part.Bytes), "5051525354555657");

  part = HardwarePartFromAdapters({adapter(MIB_IF_TYPE_OTHER, 6, 0x10)});
  EXPECT_EQ(part.Kind, SourceKind::None);
  EXPECT_EQ(part.Bytes, "");
  EXPECT_EQ(HardwarePartFromAdapters({}).Kind, SourceKind::None);
}

}  // namespace
}  // namespace xel::deviceid
