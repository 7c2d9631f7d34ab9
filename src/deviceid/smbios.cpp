#include "deviceid/smbios.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/hwinfo.h"

namespace xel::deviceid {

namespace {

using namespace xel::platform;

constexpr std::size_t kNotFound = SIZE_MAX;
constexpr std::uint8_t kSystemInformationType = 1;
constexpr std::size_t kManufacturerOffset = 4;
constexpr std::size_t kSerialNumberOffset = 7;
constexpr std::size_t kUuidOffset = 8;
// String numbers above this are not looked up.
constexpr std::uint8_t kHighestStringNumber = 6;

// The index just past the pair of zero bytes that ends the strings starting
// at `from`, or kNotFound when they do not end inside the table.
std::size_t EndOfStrings(const std::uint8_t* table, std::size_t size, std::size_t from) {
  for (std::size_t i = from; i < size && size - i >= 2; ++i) {
    if (table[i] == 0 && table[i + 1] == 0) return i + 2;
  }
  return kNotFound;
}

// String `number` (1-based) of the strings that start at `from`. Absent for
// number 0, a number above 6, a number past the last string, or a string
// that does not end inside the table.
std::optional<std::string> StringAt(const std::uint8_t* table, std::size_t size, std::size_t from,
                                    std::uint8_t number) {
  if (number == 0 || number > kHighestStringNumber) return std::nullopt;
  std::size_t p = from;
  for (std::uint8_t k = 1;; ++k) {
    // An empty string is the zero byte that ends the set.
    if (p >= size || table[p] == 0) return std::nullopt;
    std::size_t end = p;
    while (end < size && table[end] != 0) ++end;
    if (end == size) return std::nullopt;
    if (k == number) return std::string(reinterpret_cast<const char*>(table + p), end - p);
    p = end + 1;
  }
}

SystemInformation ReadSystemInformation(const std::uint8_t* table, std::size_t size,
                                        std::size_t offset) {
  SystemInformation info;
  info.Found = true;
  info.Length = table[offset + 1];
  // Bytes 4 and 7 need a formatted length of 8; a structure that claims to
  // reach past the end of the table is as unusable as a short one.
  if (info.Length <= kSerialNumberOffset || info.Length > size - offset) return info;
  info.Usable = true;
  const std::uint8_t* s = table + offset;
  if (info.Length > kUuidOffset + 16) {
    // The first three fields are stored little-endian; the canonical form
    // has them most significant byte first.
    static constexpr std::uint8_t kOrder[16] = {11, 10, 9,  8,  13, 12, 15, 14,
                                                16, 17, 18, 19, 20, 21, 22, 23};
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t i = 0; i < 16; ++i) uuid[i] = s[kOrder[i]];
    info.Uuid = uuid;
  }
  const std::size_t strings = offset + info.Length;
  info.Manufacturer = StringAt(table, size, strings, s[kManufacturerOffset]);
  info.SerialNumber = StringAt(table, size, strings, s[kSerialNumberOffset]);
  return info;
}

std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The platform reports a Windows version after 5.1, for which the firmware
// table call is always there to be asked.
std::optional<SmbiosTable> FromFirmwareTableProvider() {
  const UINT needed = GetSystemFirmwareTable(kFirmwareTableProviderRsmb, 0, nullptr, 0);
  if (needed <= kRawSmbiosHeaderSize) return std::nullopt;
  std::vector<std::uint8_t> raw(needed);
  const UINT got = GetSystemFirmwareTable(kFirmwareTableProviderRsmb, 0, raw.data(), needed);
  // A table that grew between the two calls reports its new size instead.
  if (got <= kRawSmbiosHeaderSize || got > needed) return std::nullopt;
  // The header's length is believed only as far as the bytes returned.
  const std::size_t available = got - kRawSmbiosHeaderSize;
  const std::size_t length = std::min<std::size_t>(LittleEndian32(raw.data() + 4), available);
  if (length == 0) return std::nullopt;
  SmbiosTable table;
  table.MajorVersion = raw[1];
  table.MinorVersion = raw[2];
  table.Data.assign(raw.begin() + kRawSmbiosHeaderSize,
                    raw.begin() + static_cast<std::ptrdiff_t>(kRawSmbiosHeaderSize + length));
  return table;
}

std::optional<SmbiosTable> FromWmi() {
  // The WMI query would initialise COM for the thread first and skip this
  // source unless that returned S_OK; the platform has no WMI, so the query
  // fails whatever the thread's COM state and the source is skipped.
  SmbiosTable table;
  if (FAILED(QueryWmiRawSmbiosTables(&table.MajorVersion, &table.MinorVersion, &table.Data)) ||
      table.Data.empty()) {
    return std::nullopt;
  }
  return table;
}

struct TableCache {
  std::mutex mutex;
  bool read = false;
  std::shared_ptr<const SmbiosTable> table;
};

// Never destroyed: a thread may still compute an identifier while static
// objects are torn down at exit.
TableCache& Cache() {
  static TableCache* cache = new TableCache;
  return *cache;
}

}  // namespace

SystemInformation FindSystemInformation(const std::uint8_t* table, std::size_t size) {
  if (table == nullptr) return {};
  std::size_t offset = 0;
  while (size > 4 && offset < size - 4) {
    if (table[offset] == kSystemInformationType) {
      return ReadSystemInformation(table, size, offset);
    }
    const std::size_t next = EndOfStrings(table, size, offset + table[offset + 1]);
    if (next == kNotFound) break;
    offset = next;
  }
  return {};
}

std::optional<SmbiosTable> ReadSmbiosTable() {
  if (auto table = FromFirmwareTableProvider()) return table;
  return FromWmi();
}

std::shared_ptr<const SmbiosTable> CachedSmbiosTable() {
  TableCache& cache = Cache();
  // Held while reading, so concurrent first callers wait for the one read.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.read) {
    if (auto table = ReadSmbiosTable()) {
      cache.table = std::make_shared<const SmbiosTable>(std::move(*table));
    }
    cache.read = true;
  }
  return cache.table;
}

void ForgetCachedSmbiosTable() {
  TableCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.read = false;
  cache.table.reset();
}

}  // namespace xel::deviceid
