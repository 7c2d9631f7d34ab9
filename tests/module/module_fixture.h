// The module loaded as a host loads it, with its entry points, and registry
// reads for the tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "browser/addon_ids.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::test {

// The module path comes from the build as a narrow string and is widened for comparison with
// registry text.
inline std::u16string ModulePath() { return platform::Widen(XEL_MODULE_PATH); }

// Returns the value as UTF-16 text, or nullopt when the key or value is missing or is not REG_SZ.
// An empty name reads the key's default value. Because the result is optional, EXPECT_EQ against a
// string just fails for a missing value.
inline std::optional<std::u16string> TextValue(platform::HKEY root, const std::u16string& key,
                                               const std::u16string& name = u"") {
  platform::RegValue value;
  if (platform::RegGetValue(root, key, name, &value) != platform::ERROR_SUCCESS ||
      value.type != platform::REG_SZ) {
    return std::nullopt;
  }
  // REG_SZ data is held as little-endian UTF-16 bytes and decoded here.
  return platform::BytesLEToUtf16(value.data.data(), value.data.size());
}

inline std::optional<platform::DWORD> DwordValue(platform::HKEY root, const std::u16string& key,
                                                 const std::u16string& name) {
  platform::RegValue value;
  // nullopt unless the value is REG_DWORD with exactly four bytes.
  if (platform::RegGetValue(root, key, name, &value) != platform::ERROR_SUCCESS ||
      value.type != platform::REG_DWORD || value.data.size() != 4) {
    return std::nullopt;
  }
  // Bytes are joined little-endian: 01 00 00 00 gives 1.
  return static_cast<platform::DWORD>(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                      value.data[3] << 24);
}

inline bool KeyExists(platform::HKEY root, const std::u16string& key) {
  // Existence only: the key is opened for reading and closed at once, so a key with no values
  // still counts.
  platform::HKEY opened = nullptr;
  if (platform::RegOpenKeyExW(root, key, 0, platform::KEY_READ, &opened) !=
      platform::ERROR_SUCCESS) {
    return false;
  }
  platform::RegCloseKey(opened);
  return true;
}

// GUIDs in their registry-key form, used to build and check key names.
inline const std::u16string kClsid = platform::GuidToString(browser::CLSID_IEPlugin);
inline const std::u16string kIid = platform::GuidToString(browser::IID_IIEPlugin);
inline const std::u16string kLibid = platform::GuidToString(browser::LIBID_XELAddOnForIELib);
inline const std::u16string kAppId = u"{3FA016FA-AE68-4FED-9778-4473D9531AF8}";
inline const std::u16string kHelperObjects =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// The test thread is a single-threaded apartment, as a browser's tab thread;
// the module is loaded once per process and stays.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM is initialised before the module is loaded. A fatal assertion in SetUp keeps the test
    // body from running.
    ASSERT_EQ(platform::CoInitialize(nullptr), platform::S_OK);
    module_ = platform::CoLoadLibrary(ModulePath().c_str());
    ASSERT_NE(module_, nullptr) << "cannot load " << XEL_MODULE_PATH;
  }
  void TearDown() override { platform::CoUninitialize(); }

  template <class F>
  F Export(const char* name) {
    F function = platform::GetProcAddressAs<F>(module_, name);
    // A fatal assertion cannot be used in a function that returns a value, so a missing export is
    // recorded and nullptr is returned. Tests that take an export for later use assert on it.
    EXPECT_NE(function, nullptr) << name;
    return function;
  }
  platform::HRESULT Register() {
    // Looks up the export and calls it at once.
    return Export<platform::DllRegisterServerFn>("DllRegisterServer")();
  }
  platform::HRESULT Unregister() {
    return Export<platform::DllUnregisterServerFn>("DllUnregisterServer")();
  }
  platform::HRESULT CanUnloadNow() {
    return Export<platform::DllCanUnloadNowFn>("DllCanUnloadNow")();
  }

  platform::HMODULE module_ = nullptr;
};

}  // namespace xel::test
