#include "relyingparty/registry_handler.h"

#include <array>

#include "platform/registry.h"
#include "platform/text.h"

namespace xel::relyingparty {

namespace {

using namespace xel::platform;

// Values are read into a zero-filled buffer of 260 bytes (130 UTF-16 units)
// and taken as text whatever their registry type, so a REG_DWORD 0 reads as
// an empty text, not as "0".
constexpr DWORD kValueBufferBytes = 260;

// Reads `name` from `subKey` of `root` as text; false when the key or value
// is missing, any query fails, or the value (with its terminator) does not
// fit the buffer.
bool ReadText(HKEY root, std::u16string_view subKey, const char16_t* name, std::u16string* text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::array<BYTE, kValueBufferBytes> buffer{};
  DWORD size = kValueBufferBytes;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, buffer.data(), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  std::u16string units = BytesLEToUtf16(buffer.data(), buffer.size());
  // A value that fills all 130 units leaves no room for the terminator: it is
  // longer than the buffer holds as text and counts as absent.
  if (units.size() >= kValueBufferBytes / 2) return false;
  *text = std::move(units);
  return true;
}

// Switches that are off only when present and equal to "0".
bool OnUnlessZero(HKEY root, const char16_t* name) {
  std::u16string text;
  return !(ReadText(root, kProductKey, name, &text) && text == u"0");
}

}  // namespace

bool CRegistryHandler::IsPolicyRegistrationAlertOn() const {
  return OnUnlessZero(HKEY_LOCAL_MACHINE, u"PolicyRegistrationAlert");
}

bool CRegistryHandler::IsPolicyAutoFillOn() const {
  return OnUnlessZero(HKEY_LOCAL_MACHINE, u"PolicyAutoFill");
}

bool CRegistryHandler::IsAutoFillOn() const { return OnUnlessZero(HKEY_CURRENT_USER, u"AutoFill"); }

bool CRegistryHandler::IsPolicyGreenListAutoFillOn() const {
  return OnUnlessZero(HKEY_LOCAL_MACHINE, u"PolicyGreenListAutoFill");
}

bool CRegistryHandler::IsAlertsOn() const {
  HKEY hive = nullptr;
  bool opened = RegOpenCurrentUser(KEY_READ, &hive) == ERROR_SUCCESS;
  if (!opened) hive = HKEY_CURRENT_USER;
  std::u16string text;
  bool present = ReadText(hive, kProductKey, u"Alerts", &text);
  if (opened) RegCloseKey(hive);
  return !present || text == u"1";
}

bool CRegistryHandler::IsAutoFillAllowed() const {
  return IsPolicyRegistrationAlertOn() && IsPolicyAutoFillOn() && IsAutoFillOn();
}

bool CRegistryHandler::GetInstalledPath(std::u16string* path) const {
  return ReadText(HKEY_LOCAL_MACHINE, kInstalledPathKey, u"InstalledPath", path);
}

bool CRegistryHandler::SetAutoFill(std::u16string_view text) {
  HKEY hive = nullptr;
  bool opened = RegOpenCurrentUser(KEY_WRITE, &hive) == ERROR_SUCCESS;
  if (!opened) hive = HKEY_CURRENT_USER;
  HKEY key = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(hive, kProductKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    std::vector<BYTE> bytes = Utf16ToBytesLE(text, true);
    rc = RegSetValueExW(key, u"AutoFill", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
  }
  if (opened) RegCloseKey(hive);
  return rc == ERROR_SUCCESS;
}

}  // namespace xel::relyingparty
