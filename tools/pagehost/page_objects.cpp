#include "page_objects.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/text.h"

namespace xel::pagehost {

using namespace platform;

namespace {

// Names longer than this are not handed out (a page could make the reply
// as large as the channel allows); the call fails instead.
constexpr int kMaxNameLength = 65536;
// The add-on visits every element of a name, one call each: a page with more
// than this many gets a failed call instead of holding its tab for minutes.
constexpr long long kMaxNamedElements = 1000;
// How long one reading of the window's bounds serves the getters.
constexpr std::chrono::milliseconds kBoundsFresh{100};

template <class T>
ComPtr<T> Adopt(T* object) {
  ComPtr<T> p;
  object->AddRef();
  p.Attach(object);
  return p;
}

// A handle of the named operations in one document, let go when its last
// holder lets go.
struct Handle {
  std::shared_ptr<TabContext> tab;
  std::string document;
  long long handle = 0;
  std::string kind;  // "input", "form", "element" or "" for a collection
  bool button = false;
  Handle(std::shared_ptr<TabContext> t, std::string doc, long long h)
      : tab(std::move(t)), document(std::move(doc)), handle(h) {}
  ~Handle() {
    std::string why;
    if (tab->Usable(document, &why)) tab->channel->Release(document, Json::array({handle}));
  }
  // The operation with this handle as its first argument.
  CallResult Call(const std::string& operation, Json arguments = Json::array()) const {
    arguments.insert(arguments.begin(), handle);
    return tab->Operate(document, operation, arguments);
  }
};

// The handle of an element as the operations answer it; null for null or
// anything that is not an element's answer.
std::shared_ptr<Handle> ToElement(const std::shared_ptr<TabContext>& tab,
                                  const std::string& document, const Json& result) {
  if (!result.is_object()) return nullptr;
  const auto h = result.find("h");
  const auto kind = result.find("kind");
  if (h == result.end() || !h->is_number_integer() || kind == result.end() || !kind->is_string()) {
    return nullptr;
  }
  auto handle = std::make_shared<Handle>(tab, document, h->get<long long>());
  handle->kind = kind->get<std::string>();
  handle->button = result.value("button", Json()).is_boolean() && result["button"].get<bool>();
  return handle;
}

class ElementObj final : public IHTMLElement,
                         public IHTMLInputElement,
                         public IHTMLInputButtonElement,
                         public IHTMLFormElement,
                         public IHTMLDOMNode {
 public:
  explicit ElementObj(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const std::string& kind = handle_->kind;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) {
      *object = static_cast<IHTMLElement*>(this);
    } else if (riid == IID_IHTMLInputElement && kind == "input") {
      *object = static_cast<IHTMLInputElement*>(this);
    } else if (riid == IID_IHTMLInputButtonElement && kind == "input" && handle_->button) {
      *object = static_cast<IHTMLInputButtonElement*>(this);
    } else if (riid == IID_IHTMLFormElement && kind == "form") {
      *object = static_cast<IHTMLFormElement*>(this);
    } else if (riid == IID_IHTMLDOMNode) {
      *object = static_cast<IHTMLDOMNode*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  XEL_NO_DISPATCH

  HRESULT click() override { return Run("click"); }
  // As a person's typing: the value, then the events page scripts listen for.
  HRESULT put_value(const BSTR& value) override {
    return Run("setValue", Json::array({Narrow(value)}));
  }
  // The attribute, so that a form's control named "name" does not stand in.
  HRESULT get_name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    const CallResult r = handle_->Call("getAttribute", Json::array({"name", kMaxNameLength}));
    if (!r.ok || !(r.result.is_string() || r.result.is_null())) return E_FAIL;
    *name = r.result.is_string() ? Widen(r.result.get<std::string>()) : BSTR();
    return S_OK;
  }
  HRESULT put_type(const BSTR& type) override { return Set("type", type); }
  HRESULT put_name(const BSTR& name) override { return Set("name", name); }
  HRESULT put_id(const BSTR& id) override { return Set("id", id); }
  HRESULT submit() override { return Run("submit"); }
  HRESULT appendChild(IHTMLDOMNode* child, IHTMLDOMNode** added) override {
    if (added) *added = nullptr;
    if (child == nullptr) return E_INVALIDARG;
    // Every node this host hands out is an ElementObj.
    auto* node = static_cast<ElementObj*>(child);
    if (node->handle_->tab != handle_->tab || node->handle_->document != handle_->document) {
      return E_INVALIDARG;
    }
    if (FAILED(Run("append", Json::array({node->handle_->handle})))) return E_FAIL;
    if (added) {
      *added = child;
      child->AddRef();
    }
    return S_OK;
  }

 private:
  ~ElementObj() = default;
  HRESULT Run(const char* operation, Json arguments = Json::array()) {
    return handle_->Call(operation, std::move(arguments)).ok ? S_OK : E_FAIL;
  }
  HRESULT Set(const char* property, const BSTR& value) {
    return Run("setProperty", Json::array({property, Narrow(value)}));
  }

  RefCount refs_;
  std::shared_ptr<Handle> handle_;
};

// Hands out the element of an operation's answer (null when there is none).
HRESULT ElementOut(const Handle& from, const Json& result, IHTMLElement** out) {
  *out = nullptr;
  if (std::shared_ptr<Handle> handle = ToElement(from.tab, from.document, result)) {
    *out = new ElementObj(std::move(handle));
    (*out)->AddRef();
  }
  return S_OK;
}

class CollectionObj final : public IHTMLElementCollection {
 public:
  CollectionObj(std::shared_ptr<Handle> handle, LONG length)
      : handle_(std::move(handle)), length_(length) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElementCollection) {
      *object = static_cast<IHTMLElementCollection*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  XEL_NO_DISPATCH
  HRESULT get_length(LONG* length) override {
    if (length == nullptr) return E_POINTER;
    *length = length_;
    return S_OK;
  }
  HRESULT item(VARIANT name, VARIANT, IDispatch** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (name.vt != VT_I4) return E_INVALIDARG;
    if (name.lVal < 0 || name.lVal >= length_) return S_OK;
    const CallResult r = handle_->Call("item", Json::array({name.lVal}));
    if (!r.ok) return E_FAIL;
    IHTMLElement* found = nullptr;
    ElementOut(*handle_, r.result, &found);
    *element = found;
    return S_OK;
  }

 private:
  ~CollectionObj() = default;
  RefCount refs_;
  std::shared_ptr<Handle> handle_;
  LONG length_;
};

class DocumentObj final : public IHTMLDocument2, public IHTMLDocument3 {
 public:
  explicit DocumentObj(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLDocument2) {
      *object = static_cast<IHTMLDocument2*>(this);
    } else if (riid == IID_IHTMLDocument3) {
      *object = static_cast<IHTMLDocument3*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  XEL_NO_DISPATCH
  HRESULT createElement(const BSTR& tag, IHTMLElement** element) override {
    return Element("create", Json::array({Narrow(tag)}), element);
  }
  HRESULT get_body(IHTMLElement** body) override { return Element("body", Json::array(), body); }
  HRESULT getElementById(const BSTR& id, IHTMLElement** element) override {
    return Element("byId", Json::array({Narrow(id)}), element);
  }
  // Names compare without regard to case, as the add-on's lists expect.
  HRESULT getElementsByName(const BSTR& name, IHTMLElementCollection** elements) override {
    if (elements == nullptr) return E_POINTER;
    *elements = nullptr;
    const CallResult r = handle_->Call("byName", Json::array({Narrow(name), kMaxNamedElements}));
    if (!r.ok || !r.result.is_object() || !r.result.value("h", Json()).is_number_integer() ||
        !r.result.value("length", Json()).is_number_integer()) {
      return E_FAIL;
    }
    auto list =
        std::make_shared<Handle>(handle_->tab, handle_->document, r.result["h"].get<long long>());
    const long long count = r.result["length"].get<long long>();
    if (count < 0 || count > kMaxNamedElements) return E_FAIL;
    *elements = new CollectionObj(std::move(list), static_cast<LONG>(count));
    (*elements)->AddRef();
    return S_OK;
  }

 private:
  ~DocumentObj() = default;
  HRESULT Element(const char* operation, Json arguments, IHTMLElement** element) {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    const CallResult r = handle_->Call(operation, std::move(arguments));
    if (!r.ok) return E_FAIL;
    return ElementOut(*handle_, r.result, element);
  }
  RefCount refs_;
  std::shared_ptr<Handle> handle_;
};

// A frame's own browser object, as DocumentComplete hands it for a frame:
// not the tab's browser, with the frame's address. The rest of a frame's
// browser is not offered.
class FrameObj final : public IWebBrowser2 {
 public:
  explicit FrameObj(std::string url) : url_(std::move(url)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebBrowser2) {
      *object = static_cast<IWebBrowser2*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  XEL_NO_DISPATCH
  HRESULT get_LocationURL(BSTR* url) override {
    if (url == nullptr) return E_POINTER;
    *url = Widen(url_);
    return S_OK;
  }
  HRESULT get_Left(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Top(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Width(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Height(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Document(IDispatch** document) override {
    if (document) *document = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Navigate2(VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }

 private:
  ~FrameObj() = default;
  RefCount refs_;
  std::string url_;
};

}  // namespace

std::string LoggedAddress(const std::string& url) {
  constexpr size_t kShown = 2000;
  const size_t colon = url.find(':');
  const size_t end = url.find_first_of("?#");
  std::string shown;
  if (colon == std::string::npos || colon > end) {
    shown = "(no address)";
  } else if (url.compare(colon, 3, "://") == 0) {
    const size_t hostStart = colon + 3;
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.rfind('@', hostEnd - 1);
    const size_t from = at != std::string::npos && at >= hostStart ? at + 1 : hostStart;
    shown = url.substr(0, hostStart) + url.substr(from, hostEnd - from) +
            url.substr(hostEnd, std::min(end, url.size()) - std::min(hostEnd, url.size()));
  } else {
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    shown = scheme == "data" || scheme == "javascript" || scheme == "blob" ? scheme + ":"
                                                                           : url.substr(0, end);
  }
  return shown.size() > kShown ? shown.substr(0, kShown) + "..." : shown;
}

std::string TabContext::Url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::string TabContext::Document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void TabContext::SetUrl(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

void TabContext::Committed(std::string document, std::string url) {
  std::lock_guard lock(mutex_);
  document_ = std::move(document);
  url_ = std::move(url);
  crashed_ = false;
}

void TabContext::CommitInitial(std::string document, std::string url) {
  std::lock_guard lock(mutex_);
  if (!document_.empty()) return;
  document_ = std::move(document);
  url_ = std::move(url);
}

void TabContext::SetCrashed() {
  std::lock_guard lock(mutex_);
  crashed_ = true;
}

void TabContext::SetClosed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TabContext::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void TabContext::SetUnresponsive(const std::string& document) {
  std::lock_guard lock(mutex_);
  if (!document.empty()) unresponsive_ = document;
}

bool TabContext::Usable(const std::string& document, std::string* why) const {
  std::lock_guard lock(mutex_);
  if (closed_) {
    *why = "the tab is closed";
  } else if (crashed_) {
    *why = "the tab crashed";
  } else if (!document.empty() && document != document_) {
    *why = "the document is gone";
  } else if (!unresponsive_.empty() && unresponsive_ == (document.empty() ? document_ : document)) {
    *why = "the page does not answer";
  } else {
    return true;
  }
  return false;
}

void TabContext::EndHungScript() {
  bool hung;
  {
    std::lock_guard lock(mutex_);
    hung = !unresponsive_.empty() && unresponsive_ == document_ && !closed_;
  }
  if (hung) channel->EndHungScript(timeout);
}

CallResult TabContext::Operate(const std::string& document, const std::string& operation,
                               const Json& arguments) {
  const std::string which = document.empty() ? Document() : document;
  std::string why;
  if (!Usable(which, &why)) return {false, {}, why};
  CallResult reply = channel->Operate(which, operation, arguments, timeout);
  if (!reply.ok && reply.error.ends_with("timed out")) SetUnresponsive(which);
  return reply;
}

ComPtr<TabBrowser> TabBrowser::Make(std::shared_ptr<TabContext> tab) {
  return Adopt(new TabBrowser(std::move(tab)));
}

TabBrowser::TabBrowser(std::shared_ptr<TabContext> tab) : tab_(std::move(tab)) {
  events_.Attach(new ConnectionPoint(DIID_DWebBrowserEvents2));
  events_->AddRef();
}

HRESULT TabBrowser::FireDocumentComplete(const std::string& document, const std::string& url) {
  {
    std::lock_guard lock(completionMutex_);
    completion_ = Completion{std::this_thread::get_id(), document, url};
  }
  VARIANT text = VARIANT::FromBstr(Widen(url));
  const HRESULT hr = events_->Fire(
      DISPID_DOCUMENTCOMPLETE,
      {VARIANT::FromDispatch(static_cast<IWebBrowser2*>(this)), VARIANT::RefToVariant(&text)});
  {
    std::lock_guard lock(completionMutex_);
    completion_.reset();
  }
  return hr;
}

bool TabBrowser::Completing(std::string* document, std::string* url) {
  std::lock_guard lock(completionMutex_);
  if (!completion_ || completion_->thread != std::this_thread::get_id()) return false;
  *document = completion_->document;
  *url = completion_->url;
  return true;
}

HRESULT TabBrowser::FireFrameComplete(const std::string& url) {
  ComPtr<FrameObj> frame = Adopt(new FrameObj(url));
  VARIANT text = VARIANT::FromBstr(Widen(url));
  return events_->Fire(DISPID_DOCUMENTCOMPLETE,
                       {VARIANT::FromDispatch(frame.Get()), VARIANT::RefToVariant(&text)});
}

HRESULT TabBrowser::QueryInterface(REFIID riid, void** object) {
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

ULONG TabBrowser::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

HRESULT TabBrowser::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}
HRESULT TabBrowser::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT TabBrowser::GetIDsOfNames(REFIID, const char16_t**, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
HRESULT TabBrowser::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT TabBrowser::get_LocationURL(BSTR* url) {
  if (url == nullptr) return E_POINTER;
  std::string document, completed;
  *url = Widen(Completing(&document, &completed) ? completed : tab_->Url());
  return S_OK;
}

HRESULT TabBrowser::Bounds(const char* field, LONG* value) {
  if (value == nullptr) return E_POINTER;
  if (tab_->Closed()) return E_FAIL;
  Json bounds;
  {
    std::lock_guard lock(boundsMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - boundsRead_ > kBoundsFresh) {
      CallResult reply = tab_->channel->WindowBounds(tab_->timeout);
      if (!reply.ok) return E_FAIL;
      bounds_ = std::move(reply.result);
      boundsRead_ = now;
    }
    bounds = bounds_;
  }
  if (!bounds.is_object() || !bounds.value(field, Json()).is_number_integer()) return E_FAIL;
  const long long v = bounds[field].get<long long>();
  if (v < -1000000 || v > 1000000) return E_FAIL;
  *value = static_cast<LONG>(v);
  return S_OK;
}

HRESULT TabBrowser::get_Left(LONG* left) { return Bounds("left", left); }
HRESULT TabBrowser::get_Top(LONG* top) { return Bounds("top", top); }
HRESULT TabBrowser::get_Width(LONG* width) { return Bounds("width", width); }
HRESULT TabBrowser::get_Height(LONG* height) { return Bounds("height", height); }

HRESULT TabBrowser::get_Document(IDispatch** document) {
  if (document == nullptr) return E_POINTER;
  *document = nullptr;
  // In a DocumentComplete, the completed document or nothing: the tab may
  // have been steered to another one since the helpers read its address.
  std::string current, completed;
  if (!Completing(&current, &completed)) {
    current = tab_->Document();
  } else if (current.empty()) {
    return E_FAIL;
  }
  const CallResult r = tab_->Operate(current, "document", Json::array());
  if (!r.ok || !r.result.is_number_integer()) return E_FAIL;
  auto handle = std::make_shared<Handle>(tab_, current, r.result.get<long long>());
  *document = static_cast<IHTMLDocument2*>(new DocumentObj(std::move(handle)));
  (*document)->AddRef();
  return S_OK;
}

HRESULT TabBrowser::Navigate2(VARIANT* url, VARIANT*, VARIANT* targetFrameName, VARIANT*,
                              VARIANT*) {
  if (url == nullptr || url->vt != VT_BSTR) return E_INVALIDARG;
  if (tab_->Closed()) return E_FAIL;
  if (targetFrameName != nullptr && targetFrameName->vt == VT_BSTR &&
      !targetFrameName->bstrVal.empty() && targetFrameName->bstrVal != u"_self") {
    return E_INVALIDARG;
  }
  const std::string address = Narrow(url->bstrVal);
  if (tab_->narrate) tab_->narrate("a helper object takes the tab to " + LoggedAddress(address));
  tab_->EndHungScript();
  return tab_->channel->Navigate(address, tab_->timeout).ok ? S_OK : E_FAIL;
}

HRESULT TabBrowser::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
  *point = events_.Get();
  (*point)->AddRef();
  return S_OK;
}

}  // namespace xel::pagehost
