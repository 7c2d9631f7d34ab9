// Browser helper objects as a browser loads them. The classes listed as
// sub-keys of the machine's helper-object key are created for every tab
// through the registry (CoCreateInstance → InprocServer32 → the module's
// class factory), each is handed the tab's browser with SetSite, and when
// the tab closes each gets SetSite(nullptr) and is released.
//
// Every registration is loaded, whatever its values say: NoExplorer only
// keeps the file explorer from loading a helper, not the browser.
#pragma once

#include <string>
#include <vector>

#include "platform/browser.h"
#include "platform/com.h"

namespace xel::bholoader {

inline constexpr char16_t kBrowserHelperObjectsKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// One registered helper object, as the registry describes it.
struct HelperObjectRegistration {
  std::u16string keyName;         // the sub-key's name, "{CLSID}"
  bool validClsid = false;        // whether keyName is a braced GUID
  platform::CLSID clsid{};        // the class, when valid
  std::u16string name;            // the helper-object key's default value
  bool noExplorer = false;        // the DWORD NoExplorer is non-zero
  bool classRegistered = false;   // HKCR\CLSID\{clsid}\InprocServer32 exists
  std::u16string modulePath;      // its default value
  std::u16string threadingModel;  // its ThreadingModel value
};

// The machine's helper objects in key order; empty when the key is absent.
std::vector<HelperObjectRegistration> ListHelperObjects();

// The helper objects of one tab.
class TabHelperObjects {
 public:
  struct Failure {
    std::u16string keyName;
    platform::HRESULT hr;
  };

  TabHelperObjects() = default;
  TabHelperObjects(const TabHelperObjects&) = delete;
  TabHelperObjects& operator=(const TabHelperObjects&) = delete;
  ~TabHelperObjects() { Detach(); }

  // Creates every registered helper object and hands it `browser`. A class
  // that cannot be created, or whose SetSite fails, is left out and listed
  // in Failures(); the others are attached. The calling thread must be in an
  // apartment. E_POINTER for a null browser, E_UNEXPECTED when already
  // attached, else S_OK.
  platform::HRESULT Attach(platform::IWebBrowser2* browser);
  // SetSite(nullptr) and release for every attached object, the last
  // attached first.
  void Detach();

  size_t Count() const { return objects_.size(); }
  const std::vector<Failure>& Failures() const { return failures_; }

 private:
  std::vector<platform::ComPtr<platform::IObjectWithSite>> objects_;
  std::vector<Failure> failures_;
};

}  // namespace xel::bholoader
