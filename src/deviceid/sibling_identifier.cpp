#include "deviceid/sibling_identifier.h"

#include <array>

#include "platform/registry.h"
#include "platform/text.h"

namespace xel::deviceid {

namespace {

using namespace xel::platform;

// Room for 129 UTF-16 units and the terminator.
constexpr DWORD kValueBufferBytes = (kMaxMachineIdentifierLength + 1) * 2;

// The value MID of `subKey` as 8-bit text; empty when the key or value is
// missing, the value is not REG_SZ, does not fit the buffer with its
// terminator, or is not valid UTF-16.
std::optional<std::string> ReadIdentifier(const char16_t* subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::array<BYTE, kValueBufferBytes> buffer{};
  DWORD type = REG_NONE;
  DWORD size = kValueBufferBytes;
  const LSTATUS rc = RegQueryValueExW(key, kMachineIdentifierValue, &type, buffer.data(), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  // The stored data need not carry a terminator: the text ends at the first
  // zero unit or at the end of the data.
  const std::u16string units = BytesLEToUtf16(buffer.data(), size);
  if (units.size() > kMaxMachineIdentifierLength) return std::nullopt;
  std::string text;
  if (!Utf16ToUtf8(units, &text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> ReadSiblingMachineIdentifier() {
  if (auto id = ReadIdentifier(kPellanIdentifiersKey)) return id;
  return ReadIdentifier(kEndpointProtectionIdentifiersKey);
}

}  // namespace xel::deviceid
