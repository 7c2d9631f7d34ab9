// The browser's interfaces for the add-on, carried out in a Chromium tab
// over the DevTools protocol. Documents and elements are remote objects of
// the page (Runtime object IDs); every method is one or two protocol calls,
// each with a time-out, and any failure (a page that navigated away, a
// crashed tab, a script exception, a time-out) answers E_FAIL.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "devtools.h"
#include "platform/browser.h"
#include "platform/com.h"
#include "platform/com_events.h"

namespace xel::chromium {

// What the objects of one tab share.
struct TabContext {
  DevTools* devtools = nullptr;
  std::string session;   // the flat session of the tab's page target
  std::string targetId;  // also the top frame's ID
  std::chrono::milliseconds timeout = kDefaultCallTimeout;

  std::string Url() const {
    std::lock_guard lock(mutex);
    return url;
  }
  void SetUrl(std::string value) {
    std::lock_guard lock(mutex);
    url = std::move(value);
  }

 private:
  mutable std::mutex mutex;
  std::string url;  // the top-level document's address, fragment included
};

// The result of calling `function` (a JavaScript function declaration) on
// the remote object with JSON-encoded arguments; an argument that is an
// object with "objectId" passes that remote object. `byValue` returns the
// value instead of a remote object. False on any failure.
bool CallOn(const TabContext& tab, const std::string& objectId, const std::string& function,
            const Json& arguments, bool byValue, Json* result);

class TabBrowser final : public platform::IWebBrowser2, public platform::IConnectionPointContainer {
 public:
  static platform::ComPtr<TabBrowser> Make(std::shared_ptr<TabContext> tab);

  // DocumentComplete for the top-level document (pDisp is this browser) or
  // for a frame (pDisp is another object).
  platform::HRESULT FireDocumentComplete(const std::string& url);
  platform::HRESULT FireFrameComplete(const std::string& url);
  const std::shared_ptr<TabContext>& Tab() const { return tab_; }

  platform::HRESULT QueryInterface(platform::REFIID riid, void** object) override;
  platform::ULONG AddRef() override { return refs_.Add(); }
  platform::ULONG Release() override;
  platform::HRESULT GetTypeInfoCount(platform::UINT* count) override;
  platform::HRESULT GetTypeInfo(platform::UINT, platform::LCID, platform::ITypeInfo**) override;
  platform::HRESULT GetIDsOfNames(platform::REFIID, const char16_t**, platform::UINT,
                                  platform::LCID, platform::DISPID*) override;
  platform::HRESULT Invoke(platform::DISPID, platform::REFIID, platform::LCID, platform::WORD,
                           platform::DISPPARAMS*, platform::VARIANT*, platform::EXCEPINFO*,
                           platform::UINT*) override;
  platform::HRESULT get_LocationURL(platform::BSTR* url) override;
  platform::HRESULT get_Left(platform::LONG* left) override;
  platform::HRESULT get_Top(platform::LONG* top) override;
  platform::HRESULT get_Width(platform::LONG* width) override;
  platform::HRESULT get_Height(platform::LONG* height) override;
  platform::HRESULT get_Document(platform::IDispatch** document) override;
  platform::HRESULT Navigate2(platform::VARIANT* url, platform::VARIANT* flags,
                              platform::VARIANT* targetFrameName, platform::VARIANT* postData,
                              platform::VARIANT* headers) override;
  platform::HRESULT FindConnectionPoint(platform::REFIID riid,
                                        platform::IConnectionPoint** point) override;

 private:
  explicit TabBrowser(std::shared_ptr<TabContext> tab);
  ~TabBrowser() = default;
  platform::HRESULT Bounds(const char* field, platform::LONG* value);

  platform::RefCount refs_;
  std::shared_ptr<TabContext> tab_;
  platform::ComPtr<platform::ConnectionPoint> events_;
};

}  // namespace xel::chromium
