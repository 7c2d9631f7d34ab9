// The add-on's registry switches. A value read is kept only until its hive
// changes (a write from this process or any other), so a change takes
// effect at the next decision.
//
// Product key "SOFTWARE\Korvane\XEL Access Client" (all values REG_SZ):
//   PolicyRegistrationAlert  HKLM          master switch; absent = on, "0" = off
//   PolicyAutoFill           HKLM          machine permission; absent = on, "0" = off
//   AutoFill                 HKCU          the user's choice; absent = on, "0" = off
//   PolicyGreenListAutoFill  HKLM          device identifier on ID pages; absent = on, "0" = off
//   Alerts                   current user  on when absent or "1", off for any other text
//   InstalledPath            HKLM, SOFTWARE\Wow6432Node\Korvane\XEL Access Client
#pragma once

#include <string>
#include <string_view>

namespace xel::relyingparty {

inline constexpr std::u16string_view kProductKey = u"SOFTWARE\\Korvane\\XEL Access Client";
inline constexpr std::u16string_view kInstalledPathKey =
    u"SOFTWARE\\Wow6432Node\\Korvane\\XEL Access Client";

class CRegistryHandler {
 public:
  virtual ~CRegistryHandler() = default;

  // Writes the user's AutoFill choice (REG_SZ, terminator counted) into the
  // current user's hive. True when the value was written.
  virtual bool SetAutoFill(std::u16string_view text);

  bool IsPolicyRegistrationAlertOn() const;
  bool IsPolicyAutoFillOn() const;
  bool IsAutoFillOn() const;
  bool IsPolicyGreenListAutoFillOn() const;
  bool IsAlertsOn() const;
  // Automatic filling needs PolicyRegistrationAlert, PolicyAutoFill and
  // AutoFill all on, checked in that order.
  bool IsAutoFillAllowed() const;
  // The installation folder; false when absent or longer than 129 characters.
  bool GetInstalledPath(std::u16string* path) const;
};

}  // namespace xel::relyingparty
