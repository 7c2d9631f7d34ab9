#include "page_objects.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <utility>
#include <vector>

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
// How many elements of a name come with the lookup, with their names.
constexpr long long kNamedAhead = 16;
// How many other controls of its form a lookup by ID answers ahead.
constexpr long long kMaxRelatedControls = 16;
// How many lookups by ID a document object keeps.
constexpr size_t kMaxKeptLookups = 64;
// The largest coordinate a window's bounds may have.
constexpr long long kMaxCoordinate = 1000000;

template <class T>
ComPtr<T> Adopt(T* object) {
  ComPtr<T> p;
  object->AddRef();
  p.Attach(object);
  return p;
}

// The handle that names the document itself in every document's table:
// handing the document out needs no call.
constexpr long long kDocumentHandle = 0;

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
    if (owned && handle != kDocumentHandle && tab->Usable(document, &why)) {
      tab->channel->Release(document, Json::array({handle}));
    }
  }
  bool owned = true;  // let go of on destruction (else by whoever let go of it)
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
  // `checkId`: the ID whose lookup answered the element ahead (its
  // operations first make sure the lookup still finds it); `name`: its name
  // as answered ahead, for the first get_name.
  explicit ElementObj(std::shared_ptr<Handle> handle, std::string checkId = {},
                      std::optional<std::string> name = {})
      : handle_(std::move(handle)), checkId_(std::move(checkId)), name_(std::move(name)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const std::shared_ptr<Handle> handle = Current();
    const std::string& kind = handle->kind;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) {
      *object = static_cast<IHTMLElement*>(this);
    } else if (riid == IID_IHTMLInputElement && kind == "input") {
      *object = static_cast<IHTMLInputElement*>(this);
    } else if (riid == IID_IHTMLInputButtonElement && kind == "input" && handle->button) {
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
    std::optional<std::string> ahead;
    {
      std::lock_guard lock(mutex_);
      ahead = std::exchange(name_, std::nullopt);
    }
    if (ahead) {
      *name = Widen(*ahead);
      return S_OK;
    }
    const CallResult r = Call("getAttribute", Json::array({"name", kMaxNameLength}));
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
    const std::shared_ptr<Handle> node = static_cast<ElementObj*>(child)->Current();
    const std::shared_ptr<Handle> self = Current();
    if (node->tab != self->tab || node->document != self->document) return E_INVALIDARG;
    if (FAILED(Run("append", Json::array({node->handle})))) return E_FAIL;
    if (added) {
      *added = child;
      child->AddRef();
    }
    return S_OK;
  }

 private:
  ~ElementObj() = default;
  std::shared_ptr<Handle> Current() const {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  // The operation on this element. One answered ahead goes through
  // "checked"; when its lookup finds another element by now, the element
  // is looked up again and, if it is of the same kind, becomes this one:
  // the operation goes to what a lookup made now finds, as if it had been
  // made now.
  CallResult Call(const std::string& operation, Json arguments = Json::array()) {
    std::shared_ptr<Handle> handle;
    std::string id;
    {
      std::lock_guard lock(mutex_);
      handle = handle_;
      id = checkId_;
    }
    if (id.empty()) return handle->Call(operation, std::move(arguments));
    const CallResult r =
        handle->tab->Operate(handle->document, "checked",
                             Json::array({kDocumentHandle, id, handle->handle, handle->kind,
                                          handle->button, operation, arguments}));
    if (!r.ok) return r;
    if (!r.result.is_object()) return {false, {}, "the operation failed"};
    if (!r.result.contains("stale")) return {true, r.result.value("v", Json()), {}};
    const CallResult found =
        handle->tab->Operate(handle->document, "byId", Json::array({kDocumentHandle, id}));
    if (!found.ok) return found;
    std::shared_ptr<Handle> fresh = ToElement(handle->tab, handle->document, found.result);
    if (!fresh) return {false, {}, "the element is gone"};
    if (fresh->kind != handle->kind || fresh->button != handle->button) {
      // Another kind of element: a lookup now would not have given the
      // interfaces the add-on holds, only what every element does.
      if (operation != "click") return {false, {}, "the element is another kind"};
      return fresh->Call(operation, std::move(arguments));
    }
    {
      std::lock_guard lock(mutex_);
      handle_ = fresh;
      checkId_.clear();
    }
    return fresh->Call(operation, std::move(arguments));
  }
  HRESULT Run(const char* operation, Json arguments = Json::array()) {
    return Call(operation, std::move(arguments)).ok ? S_OK : E_FAIL;
  }
  HRESULT Set(const char* property, const BSTR& value) {
    return Run("setProperty", Json::array({property, Narrow(value)}));
  }

  RefCount refs_;
  mutable std::mutex mutex_;
  std::shared_ptr<Handle> handle_;
  std::string checkId_;
  std::optional<std::string> name_;
};

// Lets go of the handles only `kept` holds, in one message.
void ReleaseUnused(const std::vector<std::shared_ptr<Handle>>& kept) {
  Json unused = Json::array();
  for (const auto& handle : kept) {
    if (handle && handle.use_count() == 1) {
      handle->owned = false;
      unused.push_back(handle->handle);
    }
  }
  std::string why;
  if (!unused.empty() && kept.front()->tab->Usable(kept.front()->document, &why)) {
    kept.front()->tab->channel->Release(kept.front()->document, unused);
  }
}

// Hands out the element of an operation's answer (null when there is none).
HRESULT ElementOut(const Handle& from, const Json& result, IHTMLElement** out) {
  *out = nullptr;
  if (std::shared_ptr<Handle> handle = ToElement(from.tab, from.document, result)) {
    *out = new ElementObj(std::move(handle));
    (*out)->AddRef();
  }
  return S_OK;
}

// Elements of a name answered ahead with the lookup, and their names.
struct NamedAhead {
  std::shared_ptr<Handle> handle;
  std::optional<std::string> name;
};

class CollectionObj final : public IHTMLElementCollection {
 public:
  CollectionObj(std::shared_ptr<Handle> handle, LONG length, std::vector<NamedAhead> ahead)
      : handle_(std::move(handle)), length_(length), ahead_(std::move(ahead)) {}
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
    if (static_cast<size_t>(name.lVal) < ahead_.size()) {
      const NamedAhead& known = ahead_[static_cast<size_t>(name.lVal)];
      IHTMLElement* found = new ElementObj(known.handle, {}, known.name);
      found->AddRef();
      *element = found;
      return S_OK;
    }
    const CallResult r = handle_->Call("item", Json::array({name.lVal}));
    if (!r.ok) return E_FAIL;
    IHTMLElement* found = nullptr;
    ElementOut(*handle_, r.result, &found);
    *element = found;
    return S_OK;
  }

 private:
  ~CollectionObj() {
    std::vector<std::shared_ptr<Handle>> kept;
    for (const NamedAhead& item : ahead_) kept.push_back(item.handle);
    ahead_.clear();
    ReleaseUnused(kept);
  }
  RefCount refs_;
  std::shared_ptr<Handle> handle_;
  LONG length_;
  std::vector<NamedAhead> ahead_;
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
  // An element found before (or answered ahead with one) is handed out at
  // once; its first operation makes sure the lookup still finds it.
  HRESULT getElementById(const BSTR& id, IHTMLElement** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    const std::string wanted = Narrow(id);
    std::string why;
    if (!handle_->tab->Usable(handle_->document, &why)) return E_FAIL;
    if (std::shared_ptr<Handle> known = Ahead(wanted)) {
      *element = new ElementObj(std::move(known), wanted);
      (*element)->AddRef();
      return S_OK;
    }
    const CallResult r = handle_->Call("byId", Json::array({wanted, kMaxRelatedControls}));
    if (!r.ok) return E_FAIL;
    std::shared_ptr<Handle> found = ToElement(handle_->tab, handle_->document, r.result);
    if (!found) return S_OK;
    Keep(wanted, found);
    if (const auto related = r.result.find("related");
        related != r.result.end() && related->is_array()) {
      for (const Json& control : *related) {
        if (!control.is_object() || !control.value("id", Json()).is_string()) continue;
        if (std::shared_ptr<Handle> h = ToElement(handle_->tab, handle_->document, control)) {
          Keep(control["id"].get<std::string>(), std::move(h));
        }
      }
    }
    *element = new ElementObj(std::move(found));
    (*element)->AddRef();
    return S_OK;
  }
  // Names compare without regard to case, as the add-on's lists expect.
  HRESULT getElementsByName(const BSTR& name, IHTMLElementCollection** elements) override {
    if (elements == nullptr) return E_POINTER;
    *elements = nullptr;
    const CallResult r =
        handle_->Call("byName", Json::array({Narrow(name), kMaxNamedElements, kNamedAhead}));
    if (!r.ok || !r.result.is_object() || !r.result.value("h", Json()).is_number_integer() ||
        !r.result.value("length", Json()).is_number_integer()) {
      return E_FAIL;
    }
    auto list =
        std::make_shared<Handle>(handle_->tab, handle_->document, r.result["h"].get<long long>());
    const long long count = r.result["length"].get<long long>();
    if (count < 0 || count > kMaxNamedElements) return E_FAIL;
    std::vector<NamedAhead> ahead;
    if (const auto items = r.result.find("items"); items != r.result.end() && items->is_array()) {
      for (const Json& item : *items) {
        std::shared_ptr<Handle> h = ToElement(handle_->tab, handle_->document, item);
        // Only the first ones, in order, and each with a name or none.
        if (!h || ahead.size() >= static_cast<size_t>(count)) break;
        const Json itemName = item.value("name", Json());
        if (!itemName.is_string() && !itemName.is_null()) break;
        if (itemName.is_string() &&
            itemName.get_ref<const std::string&>().size() > static_cast<size_t>(kMaxNameLength)) {
          break;
        }
        ahead.push_back({std::move(h), itemName.is_string()
                                           ? std::optional<std::string>(itemName.get<std::string>())
                                           : std::optional<std::string>(std::string())});
      }
    }
    *elements = new CollectionObj(std::move(list), static_cast<LONG>(count), std::move(ahead));
    (*elements)->AddRef();
    return S_OK;
  }

 private:
  ~DocumentObj() {
    std::vector<std::shared_ptr<Handle>> kept;
    for (auto& [id, handle] : ahead_) kept.push_back(std::move(handle));
    ahead_.clear();
    ReleaseUnused(kept);
  }
  HRESULT Element(const char* operation, Json arguments, IHTMLElement** element) {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    const CallResult r = handle_->Call(operation, std::move(arguments));
    if (!r.ok) return E_FAIL;
    return ElementOut(*handle_, r.result, element);
  }
  std::shared_ptr<Handle> Ahead(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = ahead_.find(id);
    return it == ahead_.end() ? nullptr : it->second;
  }
  // Keeps the element a lookup of `id` found, unless one is kept already
  // or the table is full (the handle is then let go of).
  void Keep(const std::string& id, std::shared_ptr<Handle> handle) {
    std::lock_guard lock(mutex_);
    if (ahead_.size() < kMaxKeptLookups) ahead_.emplace(id, std::move(handle));
  }

  RefCount refs_;
  std::shared_ptr<Handle> handle_;
  // Elements by the ID that finds them, for this document object's life
  // (one DocumentComplete of the add-on).
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Handle>> ahead_;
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

std::optional<Json> TabContext::Bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

void TabContext::SetBounds(Json bounds, unsigned long long generation) {
  if (!bounds.is_object()) return;
  for (const char* field : {"left", "top", "width", "height"}) {
    const auto it = bounds.find(field);
    if (it == bounds.end() || !it->is_number_integer()) return;
    const long long v = it->get<long long>();
    if (v < -kMaxCoordinate || v > kMaxCoordinate) return;
  }
  std::lock_guard lock(mutex_);
  if (generation != boundsGeneration_) return;
  bounds_ = Json{{"left", bounds["left"]},
                 {"top", bounds["top"]},
                 {"width", bounds["width"]},
                 {"height", bounds["height"]}};
}

void TabContext::ForgetBounds() {
  std::lock_guard lock(mutex_);
  bounds_.reset();
  ++boundsGeneration_;
}

unsigned long long TabContext::BoundsGeneration() const {
  std::lock_guard lock(mutex_);
  return boundsGeneration_;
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
  // The bounds the host knows are good until the browser says they
  // changed; only a tab that has none yet asks for them.
  std::optional<Json> bounds = tab_->Bounds();
  if (!bounds) {
    const unsigned long long generation = tab_->BoundsGeneration();
    CallResult reply = tab_->channel->WindowBounds(tab_->timeout);
    if (!reply.ok) return E_FAIL;
    tab_->SetBounds(reply.result, generation);
    bounds = std::move(reply.result);
  }
  if (!bounds->is_object() || !bounds->value(field, Json()).is_number_integer()) return E_FAIL;
  const long long v = (*bounds)[field].get<long long>();
  if (v < -kMaxCoordinate || v > kMaxCoordinate) return E_FAIL;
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
  std::string why;
  if (!tab_->Usable(current, &why)) return E_FAIL;
  auto handle = std::make_shared<Handle>(tab_, current, kDocumentHandle);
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
