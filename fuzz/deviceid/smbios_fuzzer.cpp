// Walks arbitrary bytes as an SMBIOS table: the walk must never read outside
// the table, whatever its lengths and strings say, and what it hands back
// must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deviceid/hardware_part.h"
#include "deviceid/smbios.h"

using namespace xel::deviceid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so a read past it is caught.
  std::vector<std::uint8_t> table(data, data + size);
  const SystemInformation info = FindSystemInformation(table.data(), table.size());

  if (!info.Found && (info.Usable || info.Uuid || info.Manufacturer || info.SerialNumber)) {
    std::abort();
  }
  if (!info.Usable && (info.Uuid || info.Manufacturer || info.SerialNumber)) std::abort();
  if (info.Usable && info.Length <= 7) std::abort();
  if (info.Uuid.has_value() != (info.Usable && info.Length > 24)) std::abort();
  for (const auto* text : {&info.Manufacturer, &info.SerialNumber}) {
    // A string is non-empty, has no zero byte and lies inside the table.
    if (*text && ((*text)->empty() || (*text)->size() >= size ||
                  std::memchr((*text)->data(), 0, (*text)->size()) != nullptr)) {
      std::abort();
    }
  }

  const HardwarePart part = HardwarePartFromSmbios(info);
  switch (part.Kind) {
    case SourceKind::None:
      if (!part.Bytes.empty()) std::abort();
      break;
    case SourceKind::SystemUuid:
      if (part.Bytes.size() != 16) std::abort();
      break;
    case SourceKind::ManufacturerSerial:
      if (part.Bytes.size() != info.Manufacturer->size() + info.SerialNumber->size() + 2) {
        std::abort();
      }
      break;
    default:
      std::abort();
  }
  return 0;
}
