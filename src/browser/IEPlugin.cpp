#include "browser/IEPlugin.h"

#include <new>

#include "platform/com_typelib.h"

namespace xel::browser {

using namespace platform;

namespace {

void DocumentCompleteThunk(void* owner, VARIANT* arguments) {
  static_cast<CIEPlugin*>(owner)->OnDocumentComplete(arguments[0].pdispVal, arguments[1].pvarVal);
}

void WindowResizeThunk(void* owner, VARIANT* arguments) {
  ComPtr<IHTMLEventObj> event;
  if (arguments[0].pdispVal != nullptr) {
    arguments[0].pdispVal->QueryInterface(IID_IHTMLEventObj, event.PutVoid());
  }
  static_cast<CIEPlugin*>(owner)->OnWindowResize(event.Get());
}

constexpr VARTYPE kDocumentCompleteParameters[] = {VT_DISPATCH, VT_BYREF | VT_VARIANT};
constexpr VARTYPE kWindowResizeParameters[] = {VT_DISPATCH};

// The events the object handles: two entries and the terminating one.
constexpr EventEntry kEventTable[] = {
    {kBrowserEventsSink, DISPID_DOCUMENTCOMPLETE, kDocumentCompleteParameters, 2,
     &DocumentCompleteThunk},
    {kWindowEventsSink, DISPID_HTMLWINDOWEVENTS2_ONRESIZE, kWindowResizeParameters, 1,
     &WindowResizeThunk},
    {},
};

}  // namespace

CIEPlugin* CIEPlugin::New() { return new (std::nothrow) CIEPlugin; }

CIEPlugin::CIEPlugin()
    : browserEvents_(kBrowserEventsSink, DIID_DWebBrowserEvents2, kEventTable, this),
      windowEvents_(kWindowEventsSink, DIID_HTMLWindowEvents2, kEventTable, this) {
  if (ComModuleLock* module = GetComModuleLock()) module->Lock();
}

CIEPlugin::~CIEPlugin() {
  // A host that lets the object go without detaching it first must not be
  // left with a sink that points into freed memory.
  DisconnectBrowser();
  site_.Reset();
  if (ComModuleLock* module = GetComModuleLock()) module->Unlock();
}

HRESULT CIEPlugin::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IIEPlugin || riid == IID_IUnknown) {
    *object = static_cast<IIEPlugin*>(this);
  } else if (riid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(static_cast<IIEPlugin*>(this));
  } else if (riid == IID_ISupportErrorInfo) {
    *object = static_cast<ISupportErrorInfo*>(this);
  } else if (riid == IID_IObjectWithSite) {
    *object = static_cast<IObjectWithSite*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CIEPlugin::AddRef() { return refs_.Add(); }

ULONG CIEPlugin::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

HRESULT CIEPlugin::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CIEPlugin::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // The library is language-neutral: one registration, locale 0.
  ComPtr<ITypeLib> library;
  const HRESULT hr = LoadRegTypeLib(LIBID_XELAddOnForIELib, kTypeLibMajorVersion,
                                    kTypeLibMinorVersion, 0, library.Put());
  if (FAILED(hr)) return hr;
  return library->GetTypeInfoOfGuid(IID_IIEPlugin, info);
}

HRESULT CIEPlugin::GetIDsOfNames(REFIID riid, const char16_t** names, UINT count, LCID lcid,
                                 DISPID* ids) {
  if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> info;
  const HRESULT hr = GetTypeInfo(0, lcid, info.Put());
  if (FAILED(hr)) return hr;
  return info->GetIDsOfNames(names, count, ids);
}

HRESULT CIEPlugin::Invoke(DISPID, REFIID riid, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                          UINT*) {
  if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
  // IIEPlugin has no members.
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT CIEPlugin::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IIEPlugin ? S_OK : S_FALSE;
}

void CIEPlugin::DisconnectBrowser() {
  if (browserEvents_.Connected()) browserEvents_.Unadvise(webBrowser_.Get());
}

HRESULT CIEPlugin::SetSite(IUnknown* site) {
  if (site != nullptr) {
    ComPtr<IWebBrowser2> browser;
    site->QueryInterface(IID_IWebBrowser2, browser.PutVoid());
    // The sink stays connected to the browser it was connected to; a new
    // site that is not that browser first takes the connection down, so the
    // cookie never names a connection on another browser than webBrowser.
    if (browserEvents_.Connected() && !IsSameObject(browser.Get(), webBrowser_.Get())) {
      DisconnectBrowser();
    }
    webBrowser_ = browser;
    if (webBrowser_ && !browserEvents_.Connected()) {
      // The result is not checked: a browser without the event stays usable.
      browserEvents_.Advise(webBrowser_.Get());
    }
  } else {
    if (browserEvents_.Connected()) browserEvents_.Unadvise(webBrowser_.Get());
    webBrowser_.Reset();
  }
  if (site_.Get() != site) site_ = site;
  return S_OK;
}

HRESULT CIEPlugin::GetSite(REFIID riid, void** site) {
  if (site == nullptr) return E_POINTER;
  if (site_) return site_->QueryInterface(riid, site);
  *site = nullptr;
  return E_FAIL;
}

void CIEPlugin::OnDocumentComplete(IDispatch*, VARIANT*) {}

void CIEPlugin::OnWindowResize(IHTMLEventObj*) {}

}  // namespace xel::browser
