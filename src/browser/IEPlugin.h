// CIEPlugin: the helper object the browser creates for every tab and hands
// the tab's browser through SetSite. This is its COM identity: the
// interfaces it answers, its site bookkeeping and the event sinks through
// which the browser reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "browser/addon_ids.h"
#include "browser/security_code.h"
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

  // The decision for one completed top-level page (8-bit URL). Runs on the
  // tab's thread.
  void HandlePage(const std::string& url);

  // This tab's RPC endpoint number (0 until the init thread chose it).
  std::int32_t EndpointNumber() const;

  // The RPC procedures 0 and 1, on an RPC thread. The cookie names an offer
  // a tab made and that was not answered yet; any other cookie does nothing.
  static void NavigateToRegistration(std::int32_t cookie);
  static void OnOfferAnswer(char answer, std::int32_t cookie);

  // How many codes one sign-in on a tab asks for at most on code pages: the
  // one filled and submitted, and the one filled when the page comes back
  // after its submit.
  static constexpr int kCodesPerSignIn = 2;

 private:
  CIEPlugin();
  ~CIEPlugin();

  void DisconnectBrowser();
  struct InitThreadState;
  // Runs once per attach on a thread of its own. It works on the attach's
  // own state, not on the object, which the browser may release meanwhile.
  static void InitThreadProc(std::shared_ptr<InitThreadState> state);
  static void LaunchUiManager();
  // Registers the tab's browser in the global interface table for an offer
  // made on `url`; the offer's cookie (a random value, never 0), or 0 when
  // that fails. The tab's earlier offers are withdrawn: only its latest
  // one can be answered.
  std::int32_t RegisterBrowserInGit(const std::string& url);
  // Withdraws the tab's unanswered offers.
  void WithdrawOffers();
  // Waits (bounded) for the init thread of the current attach.
  void WaitForInitThread();
  // The browser kind of the current attach, null until its init thread
  // made it.
  const std::int32_t* BrowserKind() const;

  platform::RefCount refs_;
  platform::ComPtr<platform::IUnknown> site_;
  platform::DispEventSink browserEvents_;  // sink 1, the browser's events
  platform::DispEventSink windowEvents_;   // sink 2, declared but never connected
  platform::ComPtr<platform::IWebBrowser2> webBrowser_;

  TabCodeContext tab_;    // credentialPresent and what a code request carries
  std::string lastCode_;  // the first code filled into the registration page
  // What the tab showed, from the documents it completed: the relying
  // party (its record's domain) of the current top-level document, empty
  // for a page of no listed site; and the codes asked for on code pages
  // since the tab last showed a page of that site that is no code page.
  std::string pageSite_;
  int signInCodes_ = 0;
  // The init thread of the latest attach, with the endpoint number and the
  // browser kind it sets up.
  std::shared_ptr<InitThreadState> initThread_;
};

}  // namespace xel::browser
