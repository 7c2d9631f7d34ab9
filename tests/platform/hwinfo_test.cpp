/*
 * Checks the emulated firmware-table and network-adapter queries against files written under the
 * test's machine root. The raw SMBIOS table is built from two sysfs-style files: an entry point
 * that supplies the version and a DMI file that supplies the structures. The expected result is an
 * eight-byte header followed by the table bytes unchanged. The adapter tests compare the real
 * machine's list with /sys/class/net, then show that a nested ScopedAdapterList replaces the list
 * while it lives and brings the previous one back when it ends.
 */
#include "platform/hwinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hermetic.h"

namespace xel::platform {
namespace {

// Structure bytes copied verbatim after the header; 8 + 11 gives 19 bytes, which is the length
// every expected result below adds to the header.
const std::string kTable =
    std::string("\x01\x08\x00\x01\x01\x00\x00\x02", 8) + std::string("Acme\0SN-1\0\0", 11);

// Every file the firmware reader uses lives under the hermetic machine root, so no test touches
// the real /sys.
std::filesystem::path Tables() { return xel::test::MachineRootDir() / "sys/firmware/dmi/tables"; }

// Builds an SMBIOS 3 entry point whose size is 5 + 19 = 24 bytes, the length it states at offset
// 6, with version bytes 3, 5, 1 at offsets 7 to 9; these three values reappear in the expected
// header.
std::string Smbios3EntryPoint() {
  std::string ep = std::string("_SM3_", 5) + std::string(19, '\0');
  ep[6] = 0x18;
  ep[7] = 3;
  ep[8] = 5;
  ep[9] = 1;
  return ep;
}

// Builds an SMBIOS 2.x entry point of 4 + 27 = 31 bytes, with the length at offset 5 and version
// 2.8 at offsets 6 and 7; it needs the "_DMI_" anchor at offset 0x10 to be accepted.
std::string Smbios2EntryPoint() {
  std::string ep = std::string("_SM_", 4) + std::string(27, '\0');
  ep[5] = 0x1f;
  ep[6] = 2;
  ep[7] = 8;
  ep.replace(0x10, 5, "_DMI_");
  return ep;
}

// GetSystemFirmwareTable as the device identifier calls it: size, then data.
std::string ReadRsmb() {
  // The first call passes no buffer and returns the size needed; zero means the table could not be
  // produced, and the test then reports an empty string.
  const UINT size = GetSystemFirmwareTable(kFirmwareTableProviderRsmb, 0, nullptr, 0);
  if (size == 0) return "";
  std::string raw(size, '\0');
  // The second call must write exactly the announced size, so a disagreement between the two calls
  // fails here and not in the comparison.
  EXPECT_EQ(GetSystemFirmwareTable(kFirmwareTableProviderRsmb, 0, raw.data(), size), size);
  return raw;
}

// The same DMI file is paired with each entry point in turn, so the header alone carries the
// difference between the versions.
TEST(HwInfo, FirmwareTableCarriesTheVersionOfEitherEntryPoint) {
  struct Case {
    std::string entryPoint;
    std::string header;
  } cases[] = {
      {Smbios3EntryPoint(), std::string("\x00\x03\x05\x01\x13\x00\x00\x00", 8)},
      {Smbios2EntryPoint(), std::string("\x00\x02\x08\x00\x13\x00\x00\x00", 8)},
  };
  for (const Case& c : cases) {
    xel::test::WriteFile(Tables() / "smbios_entry_point", c.entryPoint);
    xel::test::WriteFile(Tables() / "DMI", kTable);
    // Whole-result comparison: header with the entry point's version and the table length, then
    // the 19 table bytes unchanged.
    EXPECT_EQ(ReadRsmb(), c.header + kTable);
  }

  // Too small a buffer: the size needed, nothing written.
  std::string small(10, 'Z');
  // Clearing the error first proves that the call itself set ERROR_INSUFFICIENT_BUFFER, and not an
  // earlier one.
  SetLastError(0);
  // A 10-byte buffer is short of kRawSmbiosHeaderSize + 19, so the call returns the full size, and
  // the 'Z' fill must survive untouched.
  EXPECT_EQ(GetSystemFirmwareTable(kFirmwareTableProviderRsmb, 0, small.data(), 10),
            kRawSmbiosHeaderSize + kTable.size());
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, std::string(10, 'Z'));
}

TEST(HwInfo, FirmwareTableFailuresSayWhy) {
  // Returns the last error when the call returns 0, or ERROR_SUCCESS when it produced data, so
  // each expectation names the exact reason.
  auto failure = [](DWORD provider) {
    SetLastError(0);
    char buffer[64];
    const UINT got = GetSystemFirmwareTable(provider, 0, buffer, sizeof buffer);
    return got == 0 ? GetLastError() : ERROR_SUCCESS;
  };
  // With neither file written, the RSMB table is reported as not found.
  EXPECT_EQ(failure(kFirmwareTableProviderRsmb), ERROR_FILE_NOT_FOUND);
  // Only the RSMB provider is served; any other provider signature is a bad parameter rather than
  // a missing file.
  EXPECT_EQ(failure(0x41435049 /* 'ACPI' */), ERROR_INVALID_PARAMETER);

  // An entry point with an unknown anchor is invalid data, even though a usable DMI file sits
  // beside it.
  xel::test::WriteFile(Tables() / "smbios_entry_point", "_SM9_ and nothing else");
  xel::test::WriteFile(Tables() / "DMI", kTable);
  EXPECT_EQ(failure(kFirmwareTableProviderRsmb), ERROR_INVALID_DATA);

  // Twenty bytes is shorter than the 24 the SMBIOS 3 entry point states, so the truncated file
  // must be refused rather than read past its end.
  xel::test::WriteFile(Tables() / "smbios_entry_point", Smbios3EntryPoint().substr(0, 20));
  EXPECT_EQ(failure(kFirmwareTableProviderRsmb), ERROR_INVALID_DATA) << "a cut entry point";

  xel::test::WriteFile(Tables() / "smbios_entry_point", Smbios3EntryPoint());
  // A present but empty DMI file is invalid data, not a missing table.
  xel::test::WriteFile(Tables() / "DMI", "");
  EXPECT_EQ(failure(kFirmwareTableProviderRsmb), ERROR_INVALID_DATA) << "an empty table";

  // Once DMI is gone, the result is not-found again, even with a valid entry point in place.
  std::filesystem::remove(Tables() / "DMI");
  EXPECT_EQ(failure(kFirmwareTableProviderRsmb), ERROR_FILE_NOT_FOUND);

  // The WMI path fails here, and on failure it must leave its output arguments as they were, which
  // the sentinel 7 proves.
  BYTE major = 7;
  std::vector<BYTE> data;
  EXPECT_TRUE(FAILED(QueryWmiRawSmbiosTables(&major, &major, &data)));
  EXPECT_EQ(major, 7);
}

TEST(HwInfo, AdaptersComeFromTheMachineOrFromATest) {
  std::vector<AdapterInfo> machine;
  // On the real machine: no address is longer than the fixed maximum, loopback is left out, and
  // indexes strictly increase, so the list is sorted and free of duplicates.
  ASSERT_EQ(GetAdaptersInfo(&machine), ERROR_SUCCESS);
  for (std::size_t i = 0; i < machine.size(); ++i) {
    EXPECT_LE(machine[i].AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    EXPECT_NE(machine[i].AdapterName, "lo") << "the loopback interface is not physical";
    if (i > 0) {
      EXPECT_LT(machine[i - 1].Index, machine[i].Index);
    }
  }

  // Every interface that sysfs shows with a device link and a permanent
  // address is listed, an Ethernet one with its address.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    auto text = [&](const char* attribute) {
      std::string value = xel::test::ReadFile(entry.path() / attribute);
      while (!value.empty() && value.back() == '\n') value.pop_back();
      return value;
    };
    // Only interfaces with a device link and addr_assign_type 0, a permanent address in Linux
    // sysfs, must appear; virtual or randomised ones are skipped.
    if (!std::filesystem::exists(entry.path() / "device") || text("addr_assign_type") != "0") {
      continue;
    }
    auto it = std::find_if(machine.begin(), machine.end(),
                           [&](const AdapterInfo& a) { return a.AdapterName == name; });
    ASSERT_NE(it, machine.end()) << name;
    // ARPHRD_ETHER interfaces must also report the Ethernet type and the same MAC that sysfs
    // shows.
    if (text("type") != "1") continue;  // ARPHRD_ETHER
    EXPECT_EQ(it->Type, MIB_IF_TYPE_ETHERNET) << name;
    std::string address;
    for (UINT i = 0; i < it->AddressLength; ++i) {
      char hex[4];
      // Formats the address as lowercase two-digit hex joined by colons, the form of the sysfs
      // "address" file, so the two strings compare directly.
      std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : ":%02x", it->Address[i]);
      address += hex;
    }
    EXPECT_EQ(address, text("address")) << name;
  }

  // Two test adapters, told apart only by name, are used to show which scoped list is in force.
  AdapterInfo first;
  first.AdapterName = "first";
  AdapterInfo second;
  second.AdapterName = "second";
  std::vector<AdapterInfo> seen;
  {
    ScopedAdapterList outer({first});
    {
      // The inner list replaces the outer one entirely, in the given order, rather than adding to
      // it.
      ScopedAdapterList inner({second, first});
      ASSERT_EQ(GetAdaptersInfo(&seen), ERROR_SUCCESS);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].AdapterName, "second");
    }
    // Ending the inner scope restores the outer list, not the machine's.
    ASSERT_EQ(GetAdaptersInfo(&seen), ERROR_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].AdapterName, "first");
    // An empty scoped list still overrides: the result is empty instead of falling back to the
    // machine.
    ScopedAdapterList none({});
    ASSERT_EQ(GetAdaptersInfo(&seen), ERROR_SUCCESS);
    EXPECT_TRUE(seen.empty());
  }
  ASSERT_EQ(GetAdaptersInfo(&seen), ERROR_SUCCESS);
  // With every scope gone, the machine's own adapters come back.
  EXPECT_EQ(seen.size(), machine.size());
  // A null output is refused with ERROR_INVALID_PARAMETER rather than dereferenced.
  EXPECT_EQ(GetAdaptersInfo(nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace xel::platform
