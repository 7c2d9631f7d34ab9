/*
 * Tests for CRegistryHandler: each switch query reads the registry again on every call, with no
 * cached answer, and applies one of two rules to the stored bytes. The tests write values straight
 * into the product keys, in this process and through the separate xelctl program, and then check
 * the handler's next answer. They also check which hive each switch is read from, the three
 * switches that IsAutoFillAllowed combines, what SetAutoFill stores, and how long an InstalledPath
 * value may be.
 */
#include "relyingparty/registry_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hermetic.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::relyingparty {
namespace {

using namespace xel::platform;

const std::u16string kKey(kProductKey);

// Writes bytes of any registry type, so the tests can store values the string helpers cannot
// produce, such as DWORDs or text with no terminator.
void SetRaw(HKEY hive, const std::u16string& key, const char16_t* name, DWORD type,
            std::vector<BYTE> bytes) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, key, 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, type, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// Passing true appends a UTF-16 terminator, so Sz(u"0") gives four bytes, while the "without
// terminator" entry below gives only two.
std::vector<BYTE> Sz(std::u16string_view text) { return Utf16ToBytesLE(text, true); }

TEST(RegistryHandler, SwitchesReadAfreshWithTheirRules) {
  // Each row names a switch, its hive and value name, how to query it, and which rule column it
  // expects.
  struct Switch {
    const char* name;
    HKEY hive;
    const char16_t* value;
    std::function<bool(const CRegistryHandler&)> query;
    bool alertsRule;  // on only when absent or "1"; the others are off only for "0"
  } switches[] = {
      {"PolicyRegistrationAlert", HKEY_LOCAL_MACHINE, u"PolicyRegistrationAlert",
       [](const CRegistryHandler& h) { return h.IsPolicyRegistrationAlertOn(); }, false},
      {"PolicyAutoFill", HKEY_LOCAL_MACHINE, u"PolicyAutoFill",
       [](const CRegistryHandler& h) { return h.IsPolicyAutoFillOn(); }, false},
      {"AutoFill", HKEY_CURRENT_USER, u"AutoFill",
       [](const CRegistryHandler& h) { return h.IsAutoFillOn(); }, false},
      {"PolicyGreenListAutoFill", HKEY_LOCAL_MACHINE, u"PolicyGreenListAutoFill",
       [](const CRegistryHandler& h) { return h.IsPolicyGreenListAutoFillOn(); }, false},
      {"Alerts", HKEY_CURRENT_USER, u"Alerts",
       [](const CRegistryHandler& h) { return h.IsAlertsOn(); }, true},
  };
  struct Stored {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    bool onOffRule;   // expected under "off only for 0"
    bool alertsRule;  // expected under "on only when absent or 1"
  } values[] = {
      {"\"0\"", REG_SZ, Sz(u"0"), false, false},
      {"\"1\"", REG_SZ, Sz(u"1"), true, true},
      {"\"yes\"", REG_SZ, Sz(u"yes"), true, false},
      {"\"\"", REG_SZ, Sz(u""), true, false},
      {"\"00\"", REG_SZ, Sz(u"00"), true, false},
      {"\"0\" without terminator", REG_SZ, {'0', 0}, false, false},
      // The type is not checked: the bytes are read as text.
      {"DWORD 0", REG_DWORD, {0, 0, 0, 0}, true, false},
      {"DWORD 1", REG_DWORD, {1, 0, 0, 0}, true, false},
      {"BINARY \"0\"", REG_BINARY, {'0', 0, 0, 0}, false, false},
      {"BINARY \"1\"", REG_BINARY, {'1', 0}, true, true},
      // Too long for the 260-byte buffer: absent.
      {"\"0\" padded to 300 bytes", REG_BINARY,
       [] {
         // A value this long would read as off if its first character counted, so expecting on
         // shows that an oversized value counts as absent.
         std::vector<BYTE> b(300, 0);
         b[0] = '0';
         return b;
       }(),
       true, true},
  };
  // One handler serves every write in the loop, so each answer proves the value was read again
  // rather than kept from an earlier query.
  CRegistryHandler handler;
  for (const Switch& s : switches) {
    EXPECT_TRUE(s.query(handler)) << s.name << " absent";
    for (const Stored& v : values) {
      // Overwrites the same value each round, so the answer reflects only the latest row. For
      // example, DWORD 1, stored as {1, 0, 0, 0}, reads as text that is neither "0" nor "1": on
      // under the first rule, off under the Alerts rule.
      SetRaw(s.hive, kKey, s.value, v.type, v.bytes);
      EXPECT_EQ(s.query(handler), s.alertsRule ? v.alertsRule : v.onOffRule)
          << s.name << " = " << v.what;
    }
    // Removing the value must bring the switch back to on, since absent means on under both rules.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(s.hive, kKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegDeleteValueW(k, s.value);
    RegCloseKey(k);
    EXPECT_TRUE(s.query(handler)) << s.name << " deleted";
  }
}

// An admin's change from another process (xelctl) between two decisions of
// this one shows at the next decision, though this process read the switch
// just before: the hive that did not exist yet, a value set, set again to
// something else, and deleted.
TEST(RegistryHandler, ChangesFromAnotherProcessShowAtTheNextQuery) {
  // XELCTL_PROGRAM must point to a built xelctl, because these changes have to come from another
  // process.
  ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM)) << "build the xelctl target";
  const auto xelctl = [](const std::string& arguments) {
    const xel::test::ProgramResult r = xel::test::RunProgram(XELCTL_PROGRAM, arguments);
    EXPECT_EQ(r.status, 0) << arguments << ": " << r.err;
  };
  // The off and on words test both rules: "yes" turns PolicyAutoFill on because only "0" means
  // off, and "no" turns Alerts off because only "1" or absence means on.
  struct Switch {
    const char* key;
    const char* name;
    std::function<bool(const CRegistryHandler&)> query;
    const char* off;
    const char* on;
  } switches[] = {
      {"HKLM", "PolicyRegistrationAlert",
       [](const CRegistryHandler& h) { return h.IsPolicyRegistrationAlertOn(); }, "0", "1"},
      {"HKLM", "PolicyAutoFill", [](const CRegistryHandler& h) { return h.IsPolicyAutoFillOn(); },
       "0", "yes"},
      {"HKCU", "AutoFill", [](const CRegistryHandler& h) { return h.IsAutoFillOn(); }, "0", "1"},
      {"HKCU", "Alerts", [](const CRegistryHandler& h) { return h.IsAlertsOn(); }, "no", "1"},
  };
  CRegistryHandler handler;
  for (const Switch& s : switches) {
    // The key path is quoted because the product key name contains spaces.
    const std::string value =
        "'" + std::string(s.key) + "\\SOFTWARE\\Korvane\\XEL Access Client' " + s.name;
    EXPECT_TRUE(s.query(handler)) << s.name << " absent";
    // The second query right after the first checks that an absent answer is not remembered once
    // the value appears.
    EXPECT_TRUE(s.query(handler)) << s.name << " absent, asked again";
    xelctl("reg set " + value + " REG_SZ " + s.off);
    EXPECT_FALSE(s.query(handler)) << s.name << " set off by another process";
    EXPECT_FALSE(s.query(handler)) << s.name << " still off";
    xelctl("reg set " + value + " REG_SZ " + s.on);
    EXPECT_TRUE(s.query(handler)) << s.name << " set on by another process";
    xelctl("reg set " + value + " REG_SZ " + s.off);
    EXPECT_FALSE(s.query(handler)) << s.name << " set off again";
    xelctl("reg delete " + value);
    EXPECT_TRUE(s.query(handler)) << s.name << " deleted by another process";
  }
  // A value this process wrote shows as well, and so does the folder.
  std::u16string path;
  // InstalledPath is absent until xelctl creates it under the Wow6432Node key.
  EXPECT_FALSE(handler.GetInstalledPath(&path));
  xelctl(
      "reg set 'HKLM\\SOFTWARE\\Wow6432Node\\Korvane\\XEL Access Client' InstalledPath "
      "REG_SZ /opt/xel");
  ASSERT_TRUE(handler.GetInstalledPath(&path));
  EXPECT_EQ(path, u"/opt/xel");
  // A write made through this handler must show at its own next query.
  ASSERT_TRUE(handler.SetAutoFill(u"0"));
  EXPECT_FALSE(handler.IsAutoFillOn());
}

TEST(RegistryHandler, SwitchesLiveInTheirOwnHives) {
  CRegistryHandler handler;
  // A policy in the user's hive and the user's choice in the machine's hive
  // count for nothing.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kKey, u"PolicyAutoFill", u"0"), ERROR_SUCCESS);
  // AutoFill and Alerts are user switches, so setting them to "0" under HKLM leaves both on.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, u"AutoFill", u"0"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, u"Alerts", u"0"), ERROR_SUCCESS);
  EXPECT_TRUE(handler.IsPolicyAutoFillOn());
  EXPECT_TRUE(handler.IsAutoFillOn());
  EXPECT_TRUE(handler.IsAlertsOn());
}

TEST(RegistryHandler, AutoFillNeedsAllThreeSwitches) {
  CRegistryHandler handler;
  // With nothing stored, all three switches are absent and therefore on.
  EXPECT_TRUE(handler.IsAutoFillAllowed());
  struct Case {
    HKEY hive;
    const char16_t* name;
  } offs[] = {{HKEY_LOCAL_MACHINE, u"PolicyRegistrationAlert"},
              {HKEY_LOCAL_MACHINE, u"PolicyAutoFill"},
              {HKEY_CURRENT_USER, u"AutoFill"}};
  for (const Case& c : offs) {
    ASSERT_EQ(RegSetString(c.hive, kKey, c.name, u"0"), ERROR_SUCCESS);
    EXPECT_FALSE(handler.IsAutoFillAllowed());
    // Each switch is put back to "1" before the next one is turned off, so at most one is off at a
    // time.
    ASSERT_EQ(RegSetString(c.hive, kKey, c.name, u"1"), ERROR_SUCCESS);
    EXPECT_TRUE(handler.IsAutoFillAllowed());
  }
  // The green-list switch is not part of it.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, u"PolicyGreenListAutoFill", u"0"),
            ERROR_SUCCESS);
  // PolicyGreenListAutoFill is off here while the other three are "1", and autofill is still
  // allowed.
  EXPECT_TRUE(handler.IsAutoFillAllowed());
}

TEST(RegistryHandler, SetAutoFillTakesEffectAtTheNextQuery) {
  CRegistryHandler handler;
  EXPECT_TRUE(handler.IsAutoFillOn());
  ASSERT_TRUE(handler.SetAutoFill(u"0"));
  EXPECT_FALSE(handler.IsAutoFillOn());
  // Turning AutoFill off alone is enough to make IsAutoFillAllowed false.
  EXPECT_FALSE(handler.IsAutoFillAllowed());
  RegValue v;
  ASSERT_EQ(RegGetValue(HKEY_CURRENT_USER, kKey, u"AutoFill", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_EQ(v.data, (std::vector<BYTE>{'0', 0, 0, 0}));  // terminator counted
  // A separate, temporary handler makes the write; the first handler still sees it.
  ASSERT_TRUE(CRegistryHandler().SetAutoFill(u"1"));
  EXPECT_TRUE(handler.IsAutoFillOn());
}

TEST(RegistryHandler, InstalledPathFromTheWow6432NodeKey) {
  CRegistryHandler handler;
  std::u16string path = u"unchanged";
  // On failure the output string keeps its earlier contents.
  EXPECT_FALSE(handler.GetInstalledPath(&path));
  EXPECT_EQ(path, u"unchanged");
  // The key without Wow6432Node is not read.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, u"InstalledPath", u"/wrong"), ERROR_SUCCESS);
  // The value is under kKey only; GetInstalledPath reads from kInstalledPathKey, so it still finds
  // nothing.
  EXPECT_FALSE(handler.GetInstalledPath(&path));

  const std::u16string key(kInstalledPathKey);
  struct Case {
    std::u16string value;
    bool present;
  } cases[] = {
      {u"/opt/korvane/XEL Access Client", true}, {u"C:\\Programme\\Korv\u00e4ne", true},
      {std::u16string(129, u'p'), true},         {std::u16string(130, u'p'), false},
      {std::u16string(400, u'p'), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, u"InstalledPath", c.value), ERROR_SUCCESS);
    // Clearing path keeps an earlier case's value from passing the check below.
    path.clear();
    // 129 characters plus the terminator take 258 + 2 = 260 bytes, the most that fits; 130
    // characters take 262 bytes and count as absent.
    EXPECT_EQ(handler.GetInstalledPath(&path), c.present) << c.value.size();
    if (c.present) {
      EXPECT_EQ(path, c.value);
    }
  }
  // 130 characters without a terminator fill the buffer exactly: still too long.
  std::vector<BYTE> bytes = Utf16ToBytesLE(std::u16string(130, u'q'), false);
  // Stored raw, because the string helper would add the terminator this case leaves out.
  SetRaw(HKEY_LOCAL_MACHINE, key, u"InstalledPath", REG_SZ, bytes);
  EXPECT_FALSE(handler.GetInstalledPath(&path));
}

}  // namespace
}  // namespace xel::relyingparty
