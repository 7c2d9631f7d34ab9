// A tab's browser for the module tests: IWebBrowser2 with a connection point
// for DWebBrowserEvents2, through which the test fires DocumentComplete as a
// host does.
#pragma once

#include "platform/browser.h"
#include "platform/com.h"
#include "platform/com_events.h"

namespace xel::test {

class TestBrowser final : public platform::IWebBrowser2,
                          public platform::IConnectionPointContainer {
 public:
  static platform::ComPtr<TestBrowser> Make() {
    platform::ComPtr<TestBrowser> browser;
    TestBrowser* made = new TestBrowser;
    made->AddRef();
    browser.Attach(made);
    return browser;
  }

  platform::HRESULT QueryInterface(platform::REFIID riid, void** object) override {
    using namespace platform;
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebBrowser2) {
      *object = static_cast<IWebBrowser2*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  platform::ULONG AddRef() override { return refs_.Add(); }
  platform::ULONG Release() override {
    const platform::ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  platform::HRESULT GetTypeInfoCount(platform::UINT* count) override {
    *count = 0;
    return platform::S_OK;
  }
  platform::HRESULT GetTypeInfo(platform::UINT, platform::LCID, platform::ITypeInfo**) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT GetIDsOfNames(platform::REFIID, const char16_t**, platform::UINT,
                                  platform::LCID, platform::DISPID*) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT Invoke(platform::DISPID, platform::REFIID, platform::LCID, platform::WORD,
                           platform::DISPPARAMS*, platform::VARIANT*, platform::EXCEPINFO*,
                           platform::UINT*) override {
    return platform::DISP_E_MEMBERNOTFOUND;
  }
  platform::HRESULT FindConnectionPoint(platform::REFIID riid,
                                        platform::IConnectionPoint** point) override {
    if (point == nullptr) return platform::E_POINTER;
    *point = nullptr;
    if (riid != platform::DIID_DWebBrowserEvents2) return platform::CONNECT_E_NOCONNECTION;
    *point = events_.Get();
    (*point)->AddRef();
    return platform::S_OK;
  }

  // DocumentComplete(pDisp, URL) for the top-level document: pDisp is the
  // browser itself, URL a reference to a text variant.
  platform::HRESULT FireDocumentComplete(const char16_t* url) {
    platform::VARIANT text = platform::VARIANT::FromBstr(url);
    return events_->Fire(platform::DISPID_DOCUMENTCOMPLETE,
                         {platform::VARIANT::FromDispatch(static_cast<IWebBrowser2*>(this)),
                          platform::VARIANT::RefToVariant(&text)});
  }
  platform::ConnectionPoint& Events() { return *events_.Get(); }
  platform::ULONG References() const { return refs_.Value(); }

 private:
  TestBrowser() {
    events_.Attach(new platform::ConnectionPoint(platform::DIID_DWebBrowserEvents2));
    events_->AddRef();
  }
  ~TestBrowser() = default;
  platform::RefCount refs_;
  platform::ComPtr<platform::ConnectionPoint> events_;
};

}  // namespace xel::test
