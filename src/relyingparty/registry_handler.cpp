#include "relyingparty/registry_handler.h"

#include <array>
#include <mutex>
#include <vector>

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

// The values read from one hive (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER),
// kept while the hive's mark stays: every page asks for the same few
// switches, and a write to the hive from any process moves the mark, so a
// change still shows at the next decision. Without a mark (a hive that
// cannot be read) every query reads afresh.
class HiveValues {
 public:
  explicit HiveValues(HKEY root) : root_(root) {}

  bool Read(std::u16string_view subKey, const char16_t* name, std::u16string* text) {
    std::lock_guard lock(mutex_);
    RegHiveMark mark;
    if (!RegGetHiveMark(root_, &mark)) {
      known_ = false;
      values_.clear();
      return ReadText(root_, subKey, name, text);
    }
    if (!known_ || mark != mark_) {
      values_.clear();
      mark_ = mark;
      known_ = true;
    }
    const std::u16string_view wanted(name);
    for (const Value& value : values_) {
      if (value.subKey == subKey && value.name == wanted) {
        if (value.present) *text = value.text;
        return value.present;
      }
    }
    Value value{std::u16string(subKey), std::u16string(wanted), false, {}};
    const bool present = value.present = ReadText(root_, subKey, name, &value.text);
    if (present) *text = value.text;
    // Kept only when the hive did not change while it was read: a commit,
    // or the recovery of one a crashed writer left half done, could
    // otherwise bring the mark back to where it was.
    RegHiveMark after;
    if (RegGetHiveMark(root_, &after) && after == mark_) {
      values_.push_back(std::move(value));
    } else {
      known_ = false;
      values_.clear();
    }
    return present;
  }

 private:
  struct Value {
    std::u16string subKey;
    std::u16string name;
    bool present;
    std::u16string text;
  };
  const HKEY root_;
  std::mutex mutex_;
  bool known_ = false;
  RegHiveMark mark_;
  std::vector<Value> values_;
};

bool ReadSetting(HKEY root, std::u16string_view subKey, const char16_t* name,
                 std::u16string* text) {
  // Never destroyed: switches may be asked for from static destructors.
  static HiveValues* const machine = new HiveValues(HKEY_LOCAL_MACHINE);
  static HiveValues* const user = new HiveValues(HKEY_CURRENT_USER);
  return (root == HKEY_LOCAL_MACHINE ? machine : user)->Read(subKey, name, text);
}

// Switches that are off only when present and equal to "0".
bool OnUnlessZero(HKEY root, const char16_t* name) {
  std::u16string text;
  return !(ReadSetting(root, kProductKey, name, &text) && text == u"0");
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
  // The current user's hive is HKEY_CURRENT_USER on this platform.
  std::u16string text;
  const bool present = ReadSetting(HKEY_CURRENT_USER, kProductKey, u"Alerts", &text);
  return !present || text == u"1";
}

bool CRegistryHandler::IsAutoFillAllowed() const {
  return IsPolicyRegistrationAlertOn() && IsPolicyAutoFillOn() && IsAutoFillOn();
}

bool CRegistryHandler::GetInstalledPath(std::u16string* path) const {
  return ReadSetting(HKEY_LOCAL_MACHINE, kInstalledPathKey, u"InstalledPath", path);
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
