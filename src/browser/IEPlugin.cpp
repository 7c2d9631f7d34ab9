#include "browser/IEPlugin.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "browser/form_filling.h"
#include "browser/page_state.h"
#include "platform/com_typelib.h"
#include "platform/crypt.h"
#include "platform/process.h"
#include "platform/text.h"
#include "relyingparty/registry_handler.h"
#include "relyingparty/relying_party_manager.h"
#include "uichannel/addon_interface.h"
#include "uichannel/broadcasts.h"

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

// The RPC procedures of every endpoint of the process.
class AddonRpcHandler final : public uichannel::AddonInterfaceHandler {
 public:
  void NavigateToRegistration(std::int32_t cookie) override {
    CIEPlugin::NavigateToRegistration(cookie);
  }
  void OnOfferAnswer(char answer, std::int32_t cookie) override {
    CIEPlugin::OnOfferAnswer(answer, cookie);
  }
  void OnSecurityCode(std::span<const std::uint8_t> code) override {
    browser::OnSecurityCode(code);
  }
};

// Only web pages are a site's pages: the URL rules take any text after
// "//" for a host, so a data: or javascript: address that names a listed
// host must never be given a credential ID or a code.
bool IsWebAddress(const std::string& url) {
  auto startsWith = [&](const char* scheme) {
    const std::size_t n = std::char_traits<char>::length(scheme);
    if (url.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

ComPtr<IGlobalInterfaceTable> GlobalInterfaceTable() {
  ComPtr<IGlobalInterfaceTable> table;
  if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IGlobalInterfaceTable, table.PutVoid()))) {
    table.Reset();
  }
  return table;
}

// The browser registered under `cookie`, on this thread.
ComPtr<IWebBrowser2> BrowserFromGit(IGlobalInterfaceTable* table, DWORD cookie) {
  ComPtr<IWebBrowser2> browser;
  if (table == nullptr ||
      FAILED(table->GetInterfaceFromGlobal(cookie, IID_IWebBrowser2, browser.PutVoid()))) {
    browser.Reset();
  }
  return browser;
}

// The offers the tabs made and nobody answered yet, by cookie. A cookie is
// a random 31-bit value, so another process of the user cannot guess one
// and send a tab somewhere unasked; an answer takes its offer out, so each
// offer is answered once.
struct Offer {
  const CIEPlugin* tab;  // who made it (compared, never called)
  DWORD gitCookie;       // the tab's browser in the global interface table
  std::string url;       // the page the offer was made on
};
std::mutex& OffersMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::int32_t, Offer>& Offers() {
  static auto* offers = new std::map<std::int32_t, Offer>;
  return *offers;
}

std::optional<Offer> TakeOffer(std::int32_t cookie) {
  std::lock_guard lock(OffersMutex());
  const auto it = Offers().find(cookie);
  if (cookie == 0 || it == Offers().end()) return std::nullopt;
  Offer offer = std::move(it->second);
  Offers().erase(it);
  return offer;
}

// Takes out the offers of `tab`; their global-interface-table cookies.
// OffersMutex is held.
std::vector<DWORD> TakeOffersOfLocked(const CIEPlugin* tab) {
  std::vector<DWORD> taken;
  for (auto it = Offers().begin(); it != Offers().end();) {
    if (it->second.tab == tab) {
      taken.push_back(it->second.gitCookie);
      it = Offers().erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// A random cookie no unanswered offer holds: 1 to 2^31 - 1.
std::int32_t NewOfferCookie() {
  for (;;) {
    std::uint32_t value = 0;
    if (!RandomBytes(&value, sizeof value)) return 0;
    const auto cookie = static_cast<std::int32_t>(value & 0x7FFFFFFFu);
    if (cookie != 0 && Offers().count(cookie) == 0) return cookie;
  }
}

void RevokeFromGit(const std::vector<DWORD>& gitCookies) {
  if (gitCookies.empty()) return;
  const HRESULT init = CoInitialize(nullptr);
  if (ComPtr<IGlobalInterfaceTable> table = GlobalInterfaceTable()) {
    for (DWORD cookie : gitCookies) table->RevokeInterfaceFromGlobal(cookie);
  }
  if (SUCCEEDED(init)) CoUninitialize();
}

}  // namespace

// The init thread of one attach: its end, which pages wait for, and what it
// sets up for the tab.
struct CIEPlugin::InitThreadState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::uintptr_t seed = 0;  // the object's address
  std::atomic<std::int32_t> endpointNumber{0};
  std::atomic<bool> hasBrowserKind{false};
  std::int32_t browserKind = 2;
};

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
  WithdrawOffers();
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
      // The init thread of this attach.
      auto state = std::make_shared<InitThreadState>();
      state->seed = reinterpret_cast<std::uintptr_t>(this);
      initThread_ = state;
      std::thread(&CIEPlugin::InitThreadProc, state).detach();
    }
  } else {
    if (browserEvents_.Connected()) browserEvents_.Unadvise(webBrowser_.Get());
    // Offers of a tab that is gone can no longer be answered.
    WithdrawOffers();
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

void CIEPlugin::InitThreadProc(std::shared_ptr<InitThreadState> state) {
  relyingparty::CRegistryHandler settings;
  if (settings.IsPolicyRegistrationAlertOn()) {
    state->hasBrowserKind.store(true);
    LaunchUiManager();
    // The procedures behind every endpoint of the process.
    static std::once_flag handlerInstalled;
    std::call_once(handlerInstalled, [] {
      uichannel::SetAddonInterfaceHandler(std::make_shared<AddonRpcHandler>());
    });
    // The endpoint number: a seed from the object's address, then the next
    // number until one is not held by another endpoint.
    std::int32_t number = static_cast<std::int32_t>(((state->seed >> 16) + state->seed) & 0xFFFF);
    do {
      ++number;
    } while (!uichannel::StartRpcServer(number));
    state->endpointNumber.store(number);
    relyingparty::GetIdRelyingPartyManager();
    relyingparty::GetRelyingPartyManager();
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->done.notify_all();
}

std::int32_t CIEPlugin::EndpointNumber() const {
  return initThread_ ? initThread_->endpointNumber.load() : 0;
}

const std::int32_t* CIEPlugin::BrowserKind() const {
  return initThread_ && initThread_->hasBrowserKind.load() ? &initThread_->browserKind : nullptr;
}

void CIEPlugin::LaunchUiManager() {
  relyingparty::CRegistryHandler settings;
  if (!settings.IsAlertsOn()) return;
  std::u16string folder;
  // Without an installation folder there is no program to start: a bare
  // "\XELUIManager.exe" would name a file in the root folder.
  if (!settings.GetInstalledPath(&folder) || folder.empty()) return;
  const std::u16string program = folder + u"\\XELUIManager.exe";
  ShellExecuteW(nullptr, u"open", program.c_str(), u"Add-on", nullptr, SW_SHOW);
}

void CIEPlugin::WaitForInitThread() {
  std::shared_ptr<InitThreadState> state = initThread_;
  if (!state) return;
  std::unique_lock lock(state->mutex);
  state->done.wait_for(lock, Timings().initThreadWait, [&] { return state->finished; });
}

std::int32_t CIEPlugin::RegisterBrowserInGit(const std::string& url) {
  ComPtr<IGlobalInterfaceTable> table = GlobalInterfaceTable();
  DWORD gitCookie = 0;
  if (!table || !webBrowser_ ||
      FAILED(table->RegisterInterfaceInGlobal(webBrowser_.Get(), IID_IWebBrowser2, &gitCookie))) {
    return 0;
  }
  std::vector<DWORD> superseded;
  std::int32_t cookie = 0;
  {
    std::lock_guard lock(OffersMutex());
    superseded = TakeOffersOfLocked(this);
    cookie = NewOfferCookie();
    if (cookie != 0) Offers()[cookie] = Offer{this, gitCookie, url};
  }
  if (cookie == 0) superseded.push_back(gitCookie);
  for (DWORD old : superseded) table->RevokeInterfaceFromGlobal(old);
  return cookie;
}

void CIEPlugin::WithdrawOffers() {
  std::vector<DWORD> withdrawn;
  {
    std::lock_guard lock(OffersMutex());
    withdrawn = TakeOffersOfLocked(this);
  }
  RevokeFromGit(withdrawn);
}

void CIEPlugin::OnDocumentComplete(IDispatch* pDisp, VARIANT*) {
  relyingparty::CRegistryHandler settings;
  if (!settings.IsPolicyRegistrationAlertOn() || !webBrowser_) return;
  BSTR location;
  if (FAILED(webBrowser_->get_LocationURL(&location))) return;
  // Only the top-level document: a frame's event carries the frame.
  ComPtr<IUnknown> unknown;
  if (FAILED(webBrowser_->QueryInterface(IID_IUnknown, unknown.PutVoid())) || !unknown) return;
  ComPtr<IDispatch> dispatch;
  if (FAILED(unknown->QueryInterface(IID_IDispatch, dispatch.PutVoid())) || !dispatch) return;
  if (pDisp == nullptr || !IsSameObject(dispatch.Get(), pDisp)) return;
  HandlePage(Narrow(location));
}

void CIEPlugin::HandlePage(const std::string& url) {
  using namespace uichannel;
  WaitForInitThread();
  // The site the tab came from: the relying party of the previous top-level
  // document, empty for a page of no listed site or for the tab's first.
  const std::string cameFrom = std::exchange(pageSite_, std::string());
  if (!IsWebAddress(url)) return;
  relyingparty::CRegistryHandler settings;
  const std::int32_t* kind = BrowserKind();
  tab_.browserKind = kind;
  tab_.endpointNumber = EndpointNumber();

  // ID pages: the device identifier, before and apart from everything else.
  relyingparty::CRelyingPartyManager* idManager = relyingparty::GetIdRelyingPartyManager();
  if (idManager->IsIdRelyingParty(url)) {
    ComPtr<IDispatch> document;
    ComPtr<IHTMLDocument3> document3;
    if (SUCCEEDED(webBrowser_->get_Document(document.Put())) && document &&
        SUCCEEDED(document->QueryInterface(IID_IHTMLDocument3, document3.PutVoid())) &&
        settings.IsPolicyGreenListAutoFillOn() && idManager->IsIdPage(url)) {
      AddDeviceIdField(idManager, document3.Get(), url);
    }
  }

  if (!settings.IsAlertsOn()) return;
  relyingparty::CRelyingPartyManager* manager = relyingparty::GetRelyingPartyManager();
  if (!manager->IsRelyingParty(url)) return;
  if (!manager->GetDomain(url, &pageSite_)) pageSite_.clear();

  // Where the window is.
  LONG left = 0, height = 0, width = 0, top = 0;
  webBrowser_->get_Left(&left);
  webBrowser_->get_Height(&height);
  webBrowser_->get_Width(&width);
  webBrowser_->get_Top(&top);
  BroadcastBrowserSize(kind, width, height);
  BroadcastBrowserPosition(kind, left, top, width, height);

  ComPtr<IDispatch> page;
  if (FAILED(webBrowser_->get_Document(page.Put())) || !page) return;
  ComPtr<IHTMLDocument3> documentPtr;
  if (FAILED(page->QueryInterface(IID_IHTMLDocument3, documentPtr.PutVoid()))) {
    documentPtr.Reset();  // every DOM operation below then fails
  }
  IHTMLDocument3* document = documentPtr.Get();
  const bool autoFillAllowed = settings.IsPolicyRegistrationAlertOn() &&
                               settings.IsPolicyAutoFillOn() && settings.IsAutoFillOn();
  CFormFiller filler(manager, &tab_, &lastCode_);
  const std::int32_t endpoint = tab_.endpointNumber;

  // A registered site: its security-code pages.
  if (manager->IsRegistered(url)) {
    if (!manager->IsCodePage(url)) {
      // A page of the site that asks for no code: a sign-in starts afresh.
      signInCodes_ = 0;
      SetSignInState(Idle);
      return;
    }
    if (!autoFillAllowed || !manager->IsAutoFillCode(url)) {
      BroadcastCodePageNotFilled(kind);
      return;
    }
    // A code goes only to a code page the tab reached from the site itself,
    // and only as many as one sign-in uses: a page of another site that
    // sends the tab here, or a site that keeps loading its code page, would
    // otherwise use up codes the user then lacks.
    if (cameFrom.empty() || cameFrom != pageSite_ || signInCodes_ >= kCodesPerSignIn) {
      BroadcastCodePageNotFilled(kind);
      return;
    }
    const int asked = tab_.codesRequested;
    const bool filled = filler.FillCodePage(document, url);
    signInCodes_ += tab_.codesRequested - asked;
    if (!filled) {
      // No input: nothing was asked for and the page is left alone. A code
      // that could not be had is said so.
      if (tab_.codeUnavailable) BroadcastCodePageNotFilled(kind);
      return;
    }
    if (GetSignInState() == CodeSubmitted) {
      // The code page came back after its submit.
      SetSignInState(Idle);
      BroadcastSubmitFailed(kind);
      return;
    }
    // The notice of the submit, taken down again a little later. The thread
    // keeps its own copy of the browser kind: the tab may be gone by then.
    const std::int32_t kindValue = kind != nullptr ? *kind : 2;
    std::thread([kindValue] {
      BroadcastCodePageSubmit(&kindValue);
      std::this_thread::sleep_for(Timings().authNoticeDuration);
      BroadcastCloseAuth(&kindValue);
    }).detach();
    if (filler.SubmitCodePage(document, url)) {
      SetSignInState(CodeSubmitted);
    } else {
      BroadcastSubmitFailed(kind);
    }
    return;
  }

  // The user accepted the offer and the tab was sent to the registration page.
  if (GetSignInState() == NavigationRequested) {
    std::string registrationUrl;
    if (manager->GetRegistrationURL(url, &registrationUrl) &&
        url.compare(0, registrationUrl.size(), registrationUrl) == 0) {
      SetSignInState(Idle);
      if (autoFillAllowed && manager->IsAutoFillRegistration(url) &&
          !manager->IsRegistrationFilled(url)) {
        BroadcastRegistrationFillBegins(kind);
        const bool filled =
            filler.FillCredentialId(document, url) && filler.FillRegistrationCode(document, url);
        if (filled) {
          // A negative count, read as unsigned, asks for two codes as well.
          const auto codes = static_cast<std::uint32_t>(manager->GetNumberOfOTPRequired(url));
          if (codes <= 1 || filler.FillSecondCode(document, url)) {
            if (!filler.SubmitRegistration(document, url)) BroadcastSubmitFailed(kind);
            manager->MarkRegistrationFilled(url);
            SetSignInState(RegistrationSubmitted);
          } else {
            BroadcastRegistrationFillFailed(kind);
          }
        } else if (filler.ProbeOfferField(document, url)) {
          BroadcastCloseAuth(kind);
          BroadcastWelcome(kind, endpoint, RegisterBrowserInGit(url));
        } else {
          BroadcastRegistrationFillFailed(kind);
        }
        BroadcastCloseAuth(kind);
      } else {
        manager->MarkRegistered(url);
        BroadcastRegistrationPageNotFilled(kind);
      }
      return;
    }
    SetSignInState(Idle);
    BroadcastWelcomeError(kind, endpoint, RegisterBrowserInGit(url));
    return;
  }

  // The page after the registration submit.
  if (GetSignInState() == RegistrationSubmitted) {
    if (filler.FillCredentialId(document, url) || filler.FillRegistrationCode(document, url)) {
      BroadcastRegistrationPageStillThere(kind);
    } else {
      manager->MarkRegistered(url);
      BroadcastRegistrationSucceeded(kind);
    }
    SetSignInState(Idle);
    return;
  }

  // The offer on a login page. The state is Idle before the offer goes out:
  // a user-interface process that accepts at once must find its navigation
  // request in place, not overwritten afterwards.
  const bool offer = !manager->IsOfferDismissed(url) && !manager->IsNeverOffer(url) &&
                     manager->IsLoginPage(url) && GetSignInState() == Idle &&
                     !manager->IsCodePage(url);
  SetSignInState(Idle);
  if (offer) BroadcastWelcome(kind, endpoint, RegisterBrowserInGit(url));
}

void CIEPlugin::NavigateToRegistration(std::int32_t cookie) {
  const std::optional<Offer> offer = TakeOffer(cookie);
  if (!offer) return;  // no offer of a tab, or answered before
  const HRESULT init = CoInitialize(nullptr);
  ComPtr<IGlobalInterfaceTable> table = GlobalInterfaceTable();
  ComPtr<IWebBrowser2> browser = BrowserFromGit(table.Get(), offer->gitCookie);
  if (browser) {
    std::string registrationUrl;
    // The registration page of the site the offer was made for.
    if (relyingparty::GetRelyingPartyManager()->GetRegistrationURL(offer->url, &registrationUrl)) {
      VARIANT target = VARIANT::FromBstr(Widen(registrationUrl));
      VARIANT empty;
      VARIANT frame = VARIANT::FromBstr(u"_self");
      VARIANT postData;
      VARIANT headers;
      if (browser->Navigate2(&target, &empty, &frame, &postData, &headers) == S_OK) {
        SetSignInState(NavigationRequested);
      }
    }
    browser.Reset();
  }
  if (table) table->RevokeInterfaceFromGlobal(offer->gitCookie);
  table.Reset();
  if (SUCCEEDED(init)) CoUninitialize();
}

void CIEPlugin::OnOfferAnswer(char answer, std::int32_t cookie) {
  const std::optional<Offer> offer = TakeOffer(cookie);
  if (!offer) return;
  if (answer == '1') {
    // Never again for the site the offer was made for.
    relyingparty::GetRelyingPartyManager()->MarkNeverOffer(offer->url);
    RevokeFromGit({offer->gitCookie});
    return;
  }
  const HRESULT init = CoInitialize(nullptr);
  ComPtr<IGlobalInterfaceTable> table = GlobalInterfaceTable();
  ComPtr<IWebBrowser2> browser = BrowserFromGit(table.Get(), offer->gitCookie);
  if (browser) {
    BSTR location;
    if (SUCCEEDED(browser->get_LocationURL(&location))) {
      relyingparty::GetRelyingPartyManager()->MarkOfferDismissed(Narrow(location));
    }
    browser.Reset();
  }
  if (table) table->RevokeInterfaceFromGlobal(offer->gitCookie);
  table.Reset();
  if (SUCCEEDED(init)) CoUninitialize();
}

void CIEPlugin::OnWindowResize(IHTMLEventObj*) {}

}  // namespace xel::browser
