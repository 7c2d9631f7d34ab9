// CIEPlugin: the helper object the browser creates for every tab and hands
// the tab's browser through SetSite. This is its COM identity: the
// interfaces it answers, its site bookkeeping and the event sinks through
// which the browser reaches it.
#pragma once

#include "browser/addon_ids.h"
#include "platform/browser.h"
#include "platform/com.h"
#include "platform/com_events.h"

namespace xel::browser {

// The object's own dual interface; it has no methods besides IDispatch's and
// takes its type information from the module's type library.
struct IIEPlugin : platform::IDispatch {
  static constexpr platform::IID kIid = IID_IIEPlugin;

 protected:
  ~IIEPlugin() = default;
};

// The sinks of the event table.
inline constexpr platform::UINT kBrowserEventsSink = 1;  // DWebBrowserEvents2
inline constexpr platform::UINT kWindowEventsSink = 2;   // HTMLWindowEvents2

class CIEPlugin final : public IIEPlugin,
                        public platform::ISupportErrorInfo,
                        public platform::IObjectWithSite {
 public:
  // A new object with no references yet (null when memory runs out). It
  // holds a lock on its module for as long as it lives.
  static CIEPlugin* New();

  CIEPlugin(const CIEPlugin&) = delete;
  CIEPlugin& operator=(const CIEPlugin&) = delete;

  // IUnknown: IIEPlugin (also for IUnknown), IDispatch, ISupportErrorInfo,
  // IObjectWithSite, in this order.
  platform::HRESULT QueryInterface(platform::REFIID riid, void** object) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;

  // IDispatch, from the registered type library.
  platform::HRESULT GetTypeInfoCount(platform::UINT* count) override;
  platform::HRESULT GetTypeInfo(platform::UINT index, platform::LCID lcid,
                                platform::ITypeInfo** info) override;
  platform::HRESULT GetIDsOfNames(platform::REFIID riid, const char16_t** names,
                                  platform::UINT count, platform::LCID lcid,
                                  platform::DISPID* ids) override;
  platform::HRESULT Invoke(platform::DISPID id, platform::REFIID riid, platform::LCID lcid,
                           platform::WORD flags, platform::DISPPARAMS* params,
                           platform::VARIANT* result, platform::EXCEPINFO* exception,
                           platform::UINT* argError) override;

  // ISupportErrorInfo: S_OK for IIEPlugin, S_FALSE for any other interface.
  platform::HRESULT InterfaceSupportsErrorInfo(platform::REFIID riid) override;

  // IObjectWithSite. SetSite always succeeds: with a site that is a browser
  // it connects the browser-event sink, with null it disconnects it and lets
  // the browser go.
  platform::HRESULT SetSite(platform::IUnknown* site) override;
  platform::HRESULT GetSite(platform::REFIID riid, void** site) override;

  // Event handlers, called through the sinks.
  void OnDocumentComplete(platform::IDispatch* pDisp, platform::VARIANT* URL);
  void OnWindowResize(platform::IHTMLEventObj* event);

 private:
  CIEPlugin();
  ~CIEPlugin();

  void DisconnectBrowser();

  platform::RefCount refs_;
  platform::ComPtr<platform::IUnknown> site_;
  platform::DispEventSink browserEvents_;  // sink 1, the browser's events
  platform::DispEventSink windowEvents_;   // sink 2, declared but never connected
  platform::ComPtr<platform::IWebBrowser2> webBrowser_;
};

}  // namespace xel::browser
