#include "page_objects.h"

#include <utility>

#include "platform/text.h"

namespace xel::chromium {

using namespace platform;

namespace {

// Remote objects live in this group of each page; the page's objects go
// with its document.
constexpr char kObjectGroup[] = "xel";

template <class T>
ComPtr<T> Adopt(T* object) {
  ComPtr<T> p;
  object->AddRef();
  p.Attach(object);
  return p;
}

#define XEL_NO_DISPATCH                                                                           \
  HRESULT GetTypeInfoCount(UINT* count) override {                                                \
    if (count) *count = 0;                                                                        \
    return S_OK;                                                                                  \
  }                                                                                               \
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                     \
  HRESULT GetIDsOfNames(REFIID, const char16_t**, UINT, LCID, DISPID*) override {                 \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
    return DISP_E_MEMBERNOTFOUND;                                                                 \
  }                                                                                               \
  ULONG AddRef() override { return refs_.Add(); }                                                 \
  ULONG Release() override {                                                                      \
    const ULONG left = refs_.Drop();                                                              \
    if (left == 0) delete this;                                                                   \
    return left;                                                                                  \
  }

// A remote object of the page, released when its last holder lets go.
struct Remote {
  std::shared_ptr<TabContext> tab;
  std::string objectId;
  std::string className;  // "HTMLInputElement", "HTMLFormElement", ...
  Remote(std::shared_ptr<TabContext> t, std::string id, std::string cls)
      : tab(std::move(t)), objectId(std::move(id)), className(std::move(cls)) {}
  ~Remote() {
    tab->devtools->Send("Runtime.releaseObject", {{"objectId", objectId}}, tab->session);
  }
};

// A remote object from a result; null for null, undefined or a non-object.
std::shared_ptr<Remote> ToRemote(const std::shared_ptr<TabContext>& tab, const Json& result) {
  if (!result.is_object()) return nullptr;
  const auto id = result.find("objectId");
  if (id == result.end() || !id->is_string()) return nullptr;
  return std::make_shared<Remote>(tab, id->get<std::string>(), result.value("className", ""));
}

std::string Text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

class ElementObj final : public IHTMLElement,
                         public IHTMLInputElement,
                         public IHTMLInputButtonElement,
                         public IHTMLFormElement,
                         public IHTMLDOMNode {
 public:
  explicit ElementObj(std::shared_ptr<Remote> remote) : remote_(std::move(remote)) {}
  const std::string& ObjectId() const { return remote_->objectId; }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const std::string& cls = remote_->className;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) {
      *object = static_cast<IHTMLElement*>(this);
    } else if (riid == IID_IHTMLInputElement && cls == "HTMLInputElement") {
      *object = static_cast<IHTMLInputElement*>(this);
    } else if (riid == IID_IHTMLInputButtonElement && cls == "HTMLInputElement" && IsButton()) {
      *object = static_cast<IHTMLInputButtonElement*>(this);
    } else if (riid == IID_IHTMLFormElement && cls == "HTMLFormElement") {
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

  HRESULT click() override { return Run("function(){this.click()}"); }
  // As a person's typing: the value, then the events page scripts listen for.
  HRESULT put_value(const BSTR& value) override {
    return Run(
        "function(v){this.value=v;"
        "this.dispatchEvent(new Event('input',{bubbles:true}));"
        "this.dispatchEvent(new Event('change',{bubbles:true}))}",
        Json::array({{{"value", Narrow(value)}}}));
  }
  // The attribute, so that a form's control named "name" does not stand in.
  HRESULT get_name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    Json result;
    if (!CallOn(*remote_->tab, ObjectId(), "function(){return this.getAttribute('name')||''}",
                Json::array(), true, &result)) {
      return E_FAIL;
    }
    *name = Widen(Text(result.value("value", Json())));
    return S_OK;
  }
  HRESULT put_type(const BSTR& type) override {
    return Run("function(v){this.type=v}", Json::array({{{"value", Narrow(type)}}}));
  }
  HRESULT put_name(const BSTR& name) override {
    return Run("function(v){this.name=v}", Json::array({{{"value", Narrow(name)}}}));
  }
  HRESULT put_id(const BSTR& id) override {
    return Run("function(v){this.id=v}", Json::array({{{"value", Narrow(id)}}}));
  }
  // The DOM's own submit (a control named "submit" cannot shadow it): no
  // submit handlers, no validation.
  HRESULT submit() override {
    return Run("function(){HTMLFormElement.prototype.submit.call(this)}");
  }
  HRESULT appendChild(IHTMLDOMNode* child, IHTMLDOMNode** added) override {
    if (added) *added = nullptr;
    if (child == nullptr) return E_INVALIDARG;
    // Every node this host hands out is an ElementObj.
    auto* node = static_cast<ElementObj*>(child);
    if (node->remote_->tab != remote_->tab) return E_INVALIDARG;
    if (FAILED(Run("function(c){this.appendChild(c)}",
                   Json::array({{{"objectId", node->ObjectId()}}})))) {
      return E_FAIL;
    }
    if (added) {
      *added = child;
      child->AddRef();
    }
    return S_OK;
  }

 private:
  ~ElementObj() = default;
  HRESULT Run(const char* function, const Json& arguments = Json::array()) {
    Json result;
    return CallOn(*remote_->tab, ObjectId(), function, arguments, true, &result) ? S_OK : E_FAIL;
  }
  bool IsButton() {
    Json result;
    if (!CallOn(*remote_->tab, ObjectId(), "function(){return this.type}", Json::array(), true,
                &result)) {
      return false;
    }
    const std::string type = Text(result.value("value", Json()));
    return type == "submit" || type == "button" || type == "reset";
  }

  RefCount refs_;
  std::shared_ptr<Remote> remote_;
};

// Hands out the element of a remote result (null when there is none).
HRESULT ElementOut(const std::shared_ptr<TabContext>& tab, const Json& result, IHTMLElement** out) {
  *out = nullptr;
  if (std::shared_ptr<Remote> remote = ToRemote(tab, result)) {
    *out = new ElementObj(std::move(remote));
    (*out)->AddRef();
  }
  return S_OK;
}

class CollectionObj final : public IHTMLElementCollection {
 public:
  CollectionObj(std::shared_ptr<Remote> remote, LONG length)
      : remote_(std::move(remote)), length_(length) {}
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
    Json result;
    if (!CallOn(*remote_->tab, remote_->objectId, "function(i){return this[i]||null}",
                Json::array({{{"value", name.lVal}}}), false, &result)) {
      return E_FAIL;
    }
    IHTMLElement* found = nullptr;
    ElementOut(remote_->tab, result, &found);
    *element = found;
    return S_OK;
  }

 private:
  ~CollectionObj() = default;
  RefCount refs_;
  std::shared_ptr<Remote> remote_;
  LONG length_;
};

class DocumentObj final : public IHTMLDocument2, public IHTMLDocument3 {
 public:
  explicit DocumentObj(std::shared_ptr<Remote> remote) : remote_(std::move(remote)) {}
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
    return Element("function(t){return this.createElement(t)}",
                   Json::array({{{"value", Narrow(tag)}}}), element);
  }
  HRESULT get_body(IHTMLElement** body) override {
    return Element("function(){return this.body}", Json::array(), body);
  }
  HRESULT getElementById(const BSTR& id, IHTMLElement** element) override {
    return Element("function(i){return i?this.getElementById(i):null}",
                   Json::array({{{"value", Narrow(id)}}}), element);
  }
  // Names compare without regard to case, as the add-on's lists expect.
  HRESULT getElementsByName(const BSTR& name, IHTMLElementCollection** elements) override {
    if (elements == nullptr) return E_POINTER;
    *elements = nullptr;
    Json result;
    if (!CallOn(*remote_->tab, remote_->objectId,
                "function(n){n=n.toLowerCase();if(!n)return [];"
                "return Array.from(this.querySelectorAll('[name]'))"
                ".filter(e=>e.getAttribute('name').toLowerCase()===n)}",
                Json::array({{{"value", Narrow(name)}}}), false, &result)) {
      return E_FAIL;
    }
    std::shared_ptr<Remote> list = ToRemote(remote_->tab, result);
    if (!list) return E_FAIL;
    Json length;
    if (!CallOn(*remote_->tab, list->objectId, "function(){return this.length}", Json::array(),
                true, &length) ||
        !length.value("value", Json()).is_number_integer()) {
      return E_FAIL;
    }
    const long long count = length["value"].get<long long>();
    if (count < 0 || count > 1000000) return E_FAIL;
    *elements = new CollectionObj(std::move(list), static_cast<LONG>(count));
    (*elements)->AddRef();
    return S_OK;
  }

 private:
  ~DocumentObj() = default;
  HRESULT Element(const char* function, const Json& arguments, IHTMLElement** element) {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    Json result;
    if (!CallOn(*remote_->tab, remote_->objectId, function, arguments, false, &result)) {
      return E_FAIL;
    }
    return ElementOut(remote_->tab, result, element);
  }
  RefCount refs_;
  std::shared_ptr<Remote> remote_;
};

// A frame's window: an object that is not the tab's browser.
class FrameObj final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  XEL_NO_DISPATCH

 private:
  ~FrameObj() = default;
  RefCount refs_;
};

}  // namespace

bool CallOn(const TabContext& tab, const std::string& objectId, const std::string& function,
            const Json& arguments, bool byValue, Json* result) {
  CallResult reply = tab.devtools->Call("Runtime.callFunctionOn",
                                        {{"objectId", objectId},
                                         {"functionDeclaration", function},
                                         {"arguments", arguments},
                                         {"returnByValue", byValue},
                                         {"objectGroup", kObjectGroup}},
                                        tab.session, tab.timeout);
  if (!reply.ok || !reply.result.is_object() || reply.result.contains("exceptionDetails")) {
    return false;
  }
  const auto value = reply.result.find("result");
  if (value == reply.result.end() || !value->is_object()) return false;
  *result = std::move(*value);
  return true;
}

ComPtr<TabBrowser> TabBrowser::Make(std::shared_ptr<TabContext> tab) {
  return Adopt(new TabBrowser(std::move(tab)));
}

TabBrowser::TabBrowser(std::shared_ptr<TabContext> tab) : tab_(std::move(tab)) {
  events_.Attach(new ConnectionPoint(DIID_DWebBrowserEvents2));
  events_->AddRef();
}

HRESULT TabBrowser::FireDocumentComplete(const std::string& url) {
  VARIANT text = VARIANT::FromBstr(Widen(url));
  return events_->Fire(
      DISPID_DOCUMENTCOMPLETE,
      {VARIANT::FromDispatch(static_cast<IWebBrowser2*>(this)), VARIANT::RefToVariant(&text)});
}

HRESULT TabBrowser::FireFrameComplete(const std::string& url) {
  ComPtr<FrameObj> frame = Adopt(new FrameObj);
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
  *url = Widen(tab_->Url());
  return S_OK;
}

HRESULT TabBrowser::Bounds(const char* field, LONG* value) {
  if (value == nullptr) return E_POINTER;
  CallResult reply = tab_->devtools->Call("Browser.getWindowForTarget",
                                          {{"targetId", tab_->targetId}}, {}, tab_->timeout);
  if (!reply.ok) return E_FAIL;
  const Json bounds = reply.result.value("bounds", Json());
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
  CallResult reply = tab_->devtools->Call(
      "Runtime.evaluate", {{"expression", "document"}, {"objectGroup", kObjectGroup}},
      tab_->session, tab_->timeout);
  if (!reply.ok || reply.result.contains("exceptionDetails")) return E_FAIL;
  std::shared_ptr<Remote> remote = ToRemote(tab_, reply.result.value("result", Json()));
  if (!remote) return E_FAIL;
  *document = static_cast<IHTMLDocument2*>(new DocumentObj(std::move(remote)));
  (*document)->AddRef();
  return S_OK;
}

HRESULT TabBrowser::Navigate2(VARIANT* url, VARIANT*, VARIANT* targetFrameName, VARIANT*,
                              VARIANT*) {
  if (url == nullptr || url->vt != VT_BSTR) return E_INVALIDARG;
  if (targetFrameName != nullptr && targetFrameName->vt == VT_BSTR &&
      !targetFrameName->bstrVal.empty() && targetFrameName->bstrVal != u"_self") {
    return E_INVALIDARG;
  }
  CallResult reply = tab_->devtools->Call("Page.navigate", {{"url", Narrow(url->bstrVal)}},
                                          tab_->session, tab_->timeout);
  if (!reply.ok || reply.result.contains("errorText")) return E_FAIL;
  return S_OK;
}

HRESULT TabBrowser::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
  *point = events_.Get();
  (*point)->AddRef();
  return S_OK;
}

}  // namespace xel::chromium
