/*
 * Presents a Chromium tab to an add-on as the browser, document, element and collection objects it
 * expects, each backed by a remote JavaScript object reached over the DevTools protocol.
 * TabContext holds the tab's shared, mutex-guarded state: the current document's loader and
 * address, whether the tab crashed or closed or the page stopped answering, and the isolated world
 * made for the current document. TabBrowser::get_Document first prepares that world, then
 * evaluates the document there and wraps the result. Every later call on a wrapped object goes
 * through CallOn and DocumentCall, which refuse at once when the tab or document can no longer
 * answer and record time-outs, so a hung page then fails fast. Remote objects are released in the
 * page only while their document still stands.
 */
#include "page_objects.h"

#include <utility>

#include "platform/text.h"

namespace xel::chromium {

using namespace platform;

namespace {

// Remote objects live in this group of each page; the page's objects go
// with its document.
constexpr char kObjectGroup[] = "xel";
// The host works in a world of its own in each document, as an add-on's
// content scripts do: it sees the DOM's own methods and properties, whatever
// the page's scripts redefine, while events it dispatches reach the page's
// listeners.
constexpr char kWorldName[] = "xel-browser";
// Names longer than this are not handed out (a page could make the reply
// as large as the connection allows); the call fails instead.
constexpr int kMaxNameLength = 65536;
// The add-on visits every element of a name, one call each: a page with more
// than this many gets a failed call instead of holding its tab for minutes.
constexpr long long kMaxNamedElements = 1000;
// How long one reading of the window's bounds serves the getters.
constexpr std::chrono::milliseconds kBoundsFresh{100};

// Attach adopts a reference without adding one, so this AddRef is the returned pointer's own
// reference; objects here are made with new and first counted this way, as ElementOut and the
// TabBrowser constructor also do.
template <class T>
ComPtr<T> Adopt(T* object) {
  ComPtr<T> p;
  object->AddRef();
  p.Attach(object);
  return p;
}

// A remote object of the page, released when its last holder lets go.
struct Remote {
  // Held so the tab state outlives every remote object, which needs it both for calls and for its
  // final release.
  std::shared_ptr<TabContext> tab;
  std::string document;  // the loader of the document it belongs to
  // The DevTools handle that every call on this object and its release name.
  std::string objectId;
  std::string className;  // "HTMLInputElement", "HTMLFormElement", ...
  Remote(std::shared_ptr<TabContext> t, std::string doc, std::string id, std::string cls)
      : tab(std::move(t)),
        document(std::move(doc)),
        objectId(std::move(id)),
        className(std::move(cls)) {}
  // Nothing is sent once the tab is closed or crashed, the document was replaced, or the page is
  // marked as not answering.
  ~Remote() {
    std::string why;
    if (tab->Usable(document, &why)) {
      tab->devtools->Send("Runtime.releaseObject", {{"objectId", objectId}}, tab->session);
    }
  }
  // byValue asks for a JSON copy of the returned value; callers pass false when they need a handle
  // to an element or list to wrap.
  bool Call(const std::string& function, const Json& arguments, bool byValue, Json* result) const {
    return CallOn(*tab, document, objectId, function, arguments, byValue, result);
  }
};

// A remote object from a result; null for null, undefined or a non-object.
std::shared_ptr<Remote> ToRemote(const std::shared_ptr<TabContext>& tab,
                                 const std::string& document, const Json& result) {
  // A primitive reply such as a string, number or null carries no objectId, so it comes back as
  // nullptr, the same as no object.
  if (!result.is_object()) return nullptr;
  const auto id = result.find("objectId");
  if (id == result.end() || !id->is_string()) return nullptr;
  // A missing className reads as empty, and such an element then offers only the interfaces that
  // need no class.
  return std::make_shared<Remote>(tab, document, id->get<std::string>(),
                                  result.value("className", ""));
}

// Null, numbers and any other non-string read as the empty string.
std::string Text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// One COM object answers for every element interface; QueryInterface grants the specific ones by
// the remote class name, so a wrapped div refuses IHTMLInputElement and IHTMLFormElement.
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
    // IUnknown and IDispatch both resolve to the IHTMLElement base. For the button interface the
    // page is asked for the current type, so that query costs a remote call and an input of type
    // "text" gets E_NOINTERFACE.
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
    // The caller gets its own reference to whichever interface was chosen.
    AddRef();
    return S_OK;
  }
  XEL_NO_DISPATCH

  // The DOM's own functions, called on the element: a form's controls are
  // properties of the form ("click", "getAttribute", ...), and a page's
  // markup alone could otherwise stand in for them.
  HRESULT click() override { return Run("function(){HTMLElement.prototype.click.call(this)}"); }
  // As a person's typing: the value, then the events page scripts listen for.
  HRESULT put_value(const BSTR& value) override {
    // The value travels as a protocol argument, not spliced into the function text, so quotes in
    // it need no escaping. Both events bubble, so listeners on the form or document also see them.
    return Run(
        "function(v){this.value=v;"
        "const d=EventTarget.prototype.dispatchEvent;"
        "d.call(this,new Event('input',{bubbles:true}));"
        "d.call(this,new Event('change',{bubbles:true}))}",
        Json::array({{{"value", Narrow(value)}}}));
  }
  // The attribute, so that a form's control named "name" does not stand in.
  HRESULT get_name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    Json result;
    // The page gets the limit m and answers null for a longer name, which then fails the is_string
    // check; a missing attribute reads as "". Example: a 70000-character name gives null and
    // E_FAIL, a 10-character one is returned.
    if (!remote_->Call("function(m){const n=Element.prototype.getAttribute.call(this,'name');"
                       "return n===null?'':n.length>m?null:n}",
                       Json::array({{{"value", kMaxNameLength}}}), true, &result) ||
        !result.value("value", Json()).is_string()) {
      return E_FAIL;
    }
    *name = Widen(Text(result.value("value", Json())));
    return S_OK;
  }
  HRESULT put_type(const BSTR& type) override {
    // Plain assignment through the element's property; like the setters below, it reports only
    // whether the call ran.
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
  // Both nodes must belong to the same tab and the same document, because an objectId only means
  // something there; otherwise E_INVALIDARG with nothing sent.
  HRESULT appendChild(IHTMLDOMNode* child, IHTMLDOMNode** added) override {
    // Cleared first so a failing call never leaves a stale pointer behind.
    if (added) *added = nullptr;
    if (child == nullptr) return E_INVALIDARG;
    // Every node this host hands out is an ElementObj.
    auto* node = static_cast<ElementObj*>(child);
    if (node->remote_->tab != remote_->tab || node->remote_->document != remote_->document) {
      return E_INVALIDARG;
    }
    // The child goes as an objectId argument, so the page receives the node itself rather than a
    // copy of its value.
    if (FAILED(Run("function(c){Node.prototype.appendChild.call(this,c)}",
                   Json::array({{{"objectId", node->ObjectId()}}})))) {
      return E_FAIL;
    }
    // As the DOM's appendChild returns the node it appended, added is the same child with a
    // reference of its own.
    if (added) {
      *added = child;
      child->AddRef();
    }
    return S_OK;
  }

 private:
  // Private, so code outside the class cannot delete it directly.
  ~ElementObj() = default;
  // For calls whose result is not needed: a transport failure or an exception thrown in the page
  // both map to E_FAIL.
  HRESULT Run(const char* function, const Json& arguments = Json::array()) {
    Json result;
    return remote_->Call(function, arguments, true, &result) ? S_OK : E_FAIL;
  }
  // A failed call counts as not a button. Example: type "reset" gives true, "checkbox" false.
  bool IsButton() {
    Json result;
    if (!remote_->Call("function(){return this.type}", Json::array(), true, &result)) {
      return false;
    }
    const std::string type = Text(result.value("value", Json()));
    return type == "submit" || type == "button" || type == "reset";
  }

  RefCount refs_;
  std::shared_ptr<Remote> remote_;
};

// Hands out the element of a remote result (null when there is none).
HRESULT ElementOut(const Remote& from, const Json& result, IHTMLElement** out) {
  *out = nullptr;
  // A non-object result such as null yields S_OK with *out null, so callers tell "not found" from
  // failure by the pointer, not by the HRESULT.
  if (std::shared_ptr<Remote> remote = ToRemote(from.tab, from.document, result)) {
    *out = new ElementObj(std::move(remote));
    (*out)->AddRef();
  }
  return S_OK;
}

// A fixed-length view of a remote array: the length is taken once when the collection is made, so
// elements the page adds later are not counted.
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
    // Only integer indexes are taken; a string name gives E_INVALIDARG.
    if (name.vt != VT_I4) return E_INVALIDARG;
    // An index out of range is not an error: S_OK with a null element. Example: with length 3,
    // index 3 gives null.
    if (name.lVal < 0 || name.lVal >= length_) return S_OK;
    Json result;
    // byValue is false so an element comes back as a handle; a missing entry gives null and thus a
    // null element.
    if (!remote_->Call("function(i){return this[i]||null}", Json::array({{{"value", name.lVal}}}),
                       false, &result)) {
      return E_FAIL;
    }
    IHTMLElement* found = nullptr;
    // ElementOut always succeeds here, so its result is not checked.
    ElementOut(*remote_, result, &found);
    *element = found;
    return S_OK;
  }

 private:
  ~CollectionObj() = default;
  RefCount refs_;
  std::shared_ptr<Remote> remote_;
  LONG length_;
};

// Wraps the document evaluated in the isolated world; every element it hands out shares the
// document's tab and loader, which appendChild relies on.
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
    // The element is created in the document but not attached until appendChild puts it somewhere.
    return Element("function(t){return Document.prototype.createElement.call(this,t)}",
                   Json::array({{{"value", Narrow(tag)}}}), element);
  }
  HRESULT get_body(IHTMLElement** body) override {
    // The body getter comes from Document.prototype, so a form or image named "body" on the
    // document cannot answer instead.
    return Element(
        "function(){return Object.getOwnPropertyDescriptor(Document.prototype,'body')"
        ".get.call(this)}",
        Json::array(), body);
  }
  HRESULT getElementById(const BSTR& id, IHTMLElement** element) override {
    // An empty id is answered with null without searching.
    return Element("function(i){return i?Document.prototype.getElementById.call(this,i):null}",
                   Json::array({{{"value", Narrow(id)}}}), element);
  }
  // Names compare without regard to case, as the add-on's lists expect.
  HRESULT getElementsByName(const BSTR& name, IHTMLElementCollection** elements) override {
    if (elements == nullptr) return E_POINTER;
    *elements = nullptr;
    Json result;
    // Both sides are lowercased before comparing, and an empty name gives an empty array. Every
    // element with a name attribute is visited, and the array stays in the page as a handle.
    if (!remote_->Call("function(n){n=n.toLowerCase();if(!n)return [];"
                       "const a=Element.prototype.getAttribute;"
                       "return Array.from(Document.prototype.querySelectorAll.call(this,'[name]'))"
                       ".filter(e=>a.call(e,'name').toLowerCase()===n)}",
                       Json::array({{{"value", Narrow(name)}}}), false, &result)) {
      return E_FAIL;
    }
    std::shared_ptr<Remote> list = ToRemote(remote_->tab, remote_->document, result);
    if (!list) return E_FAIL;
    Json length;
    // A second call reads the array's length, which must come back as an integer.
    if (!list->Call("function(){return this.length}", Json::array(), true, &length) ||
        !length.value("value", Json()).is_number_integer()) {
      return E_FAIL;
    }
    const long long count = length["value"].get<long long>();
    // Example: 1001 matches fail the call, while 1000 are wrapped; the bound also keeps the cast
    // to LONG in range.
    if (count < 0 || count > kMaxNamedElements) return E_FAIL;
    *elements = new CollectionObj(std::move(list), static_cast<LONG>(count));
    (*elements)->AddRef();
    return S_OK;
  }

 private:
  ~DocumentObj() = default;
  // Shared path for the element getters: a null result becomes S_OK with a null element, a failed
  // call E_FAIL.
  HRESULT Element(const char* function, const Json& arguments, IHTMLElement** element) {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    Json result;
    if (!remote_->Call(function, arguments, false, &result)) return E_FAIL;
    return ElementOut(*remote_, result, element);
  }
  RefCount refs_;
  std::shared_ptr<Remote> remote_;
};

// A frame's own browser object, as DocumentComplete hands it for a frame:
// not the tab's browser, with the frame's address. The rest of a frame's
// browser is not offered.
class FrameObj final : public IWebBrowser2 {
 public:
  // Holds only the frame's address; its getters for bounds, document and navigation answer
  // E_NOTIMPL.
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
    // The out pointer is cleared even though the call is refused, so a caller never reads garbage.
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

std::string TabContext::Url() const {
  // Every field of TabContext is read and written under mutex_, since calls and protocol events
  // can come from different threads.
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

// A new document clears the crash mark, so a crashed tab works again once it loads a page; an
// earlier unresponsive mark names the old loader and no longer matches.
void TabContext::Committed(std::string document, std::string url) {
  std::lock_guard lock(mutex_);
  document_ = std::move(document);
  url_ = std::move(url);
  crashed_ = false;
}

// Fills in the document only when none is known yet, so an initial report never overwrites one
// already committed.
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

// An empty document marks nothing.
void TabContext::SetUnresponsive(const std::string& document) {
  std::lock_guard lock(mutex_);
  if (!document.empty()) unresponsive_ = document;
}

// The checks run in order and the first that applies sets why. An empty document means the current
// one, so the answering check then compares against document_.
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

// State is read under the lock, but the lock is not held across the DevTools call, which can wait
// up to the timeout while other threads need the lock.
void TabContext::EndHungScript() {
  bool hung;
  {
    std::lock_guard lock(mutex_);
    hung = !unresponsive_.empty() && unresponsive_ == document_ && !closed_;
  }
  // Answered once the script is stopped; the navigation goes after it, as a
  // page busy in a script of its own would not let the navigation through.
  if (hung) {
    devtools->Call("Runtime.terminateExecution", Json::object(), session, timeout);
  }
}

// Zero means no world yet; a world made for an earlier document is never handed out for the
// current one.
int TabContext::World(const std::string& document) const {
  std::lock_guard lock(mutex_);
  return document == worldDocument_ ? world_ : 0;
}

// SetWorld({}, 0) forgets the world, so the next PrepareWorld makes a new one.
void TabContext::SetWorld(const std::string& document, int context) {
  std::lock_guard lock(mutex_);
  worldDocument_ = document;
  world_ = context;
}

namespace {

// A call on `document` of the tab: refused at once when the tab or the
// document cannot answer; a time-out marks the document as not answering.
CallResult DocumentCall(TabContext& tab, const std::string& document, const std::string& method,
                        Json params) {
  // Refused calls carry the reason from Usable as their error, without reaching the protocol.
  std::string why;
  if (!tab.Usable(document, &why)) return {false, {}, why};
  CallResult reply = tab.devtools->Call(method, std::move(params), tab.session, tab.timeout,
                                        document.empty() ? tab.Document() : document);
  // The document marked is the one given, so a call made with an empty document marks nothing.
  if (!reply.ok && reply.error.ends_with("timed out")) tab.SetUnresponsive(document);
  return reply;
}

}  // namespace

// Fails on a transport error, a reply that is not an object, or an exception thrown in the
// function; on success result holds the protocol's RemoteObject, with the value for by-value calls
// and an objectId otherwise.
bool CallOn(TabContext& tab, const std::string& document, const std::string& objectId,
            const std::string& function, const Json& arguments, bool byValue, Json* result) {
  CallResult reply = DocumentCall(tab, document, "Runtime.callFunctionOn",
                                  {{"objectId", objectId},
                                   {"functionDeclaration", function},
                                   {"arguments", arguments},
                                   {"returnByValue", byValue},
                                   {"objectGroup", kObjectGroup}});
  if (!reply.ok || !reply.result.is_object() || reply.result.contains("exceptionDetails")) {
    return false;
  }
  const auto value = reply.result.find("result");
  if (value == reply.result.end() || !value->is_object()) return false;
  *result = std::move(*value);
  return true;
}

// The returned pointer holds the only reference at first; Release deletes the browser when the
// count drops to zero.
ComPtr<TabBrowser> TabBrowser::Make(std::shared_ptr<TabContext> tab) {
  return Adopt(new TabBrowser(std::move(tab)));
}

// events_ holds the connection point's reference, given here as Adopt does.
TabBrowser::TabBrowser(std::shared_ptr<TabContext> tab) : tab_(std::move(tab)) {
  events_.Attach(new ConnectionPoint(DIID_DWebBrowserEvents2));
  events_->AddRef();
}

// Passes the browser itself as the event's object, so listeners tell the top document apart from
// frames, for which FireFrameComplete passes a FrameObj.
HRESULT TabBrowser::FireDocumentComplete(const std::string& url) {
  VARIANT text = VARIANT::FromBstr(Widen(url));
  return events_->Fire(
      DISPID_DOCUMENTCOMPLETE,
      {VARIANT::FromDispatch(static_cast<IWebBrowser2*>(this)), VARIANT::RefToVariant(&text)});
}

HRESULT TabBrowser::FireFrameComplete(const std::string& url) {
  // The frame object is held while the event fires and released afterwards unless a listener keeps
  // a reference.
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

// left is a local copy, so returning it after delete reads no member.
ULONG TabBrowser::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

// No type information is offered and Invoke finds no member, so the browser works only through
// direct interface calls.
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

// Cache shared by the four getters: one reply serves calls within kBoundsFresh. Example: get_Left
// at 0 ms asks the browser, get_Top at 40 ms reuses the reply, a call at 150 ms asks again. The
// lock is held across the request, so concurrent getters wait for one reply rather than each
// sending one.
HRESULT TabBrowser::Bounds(const char* field, LONG* value) {
  if (value == nullptr) return E_POINTER;
  if (tab_->Closed()) return E_FAIL;
  Json bounds;
  {
    std::lock_guard lock(boundsMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - boundsRead_ > kBoundsFresh) {
      CallResult reply = tab_->devtools->Call("Browser.getWindowForTarget",
                                              {{"targetId", tab_->targetId}}, {}, tab_->timeout);
      // On failure the cached bounds and their time stay as they were.
      if (!reply.ok) return E_FAIL;
      bounds_ = reply.result.value("bounds", Json());
      boundsRead_ = now;
    }
    bounds = bounds_;
  }
  if (!bounds.is_object() || !bounds.value(field, Json()).is_number_integer()) return E_FAIL;
  const long long v = bounds[field].get<long long>();
  // Values outside plus or minus a million are refused, which also keeps the cast to LONG in
  // range.
  if (v < -1000000 || v > 1000000) return E_FAIL;
  *value = static_cast<LONG>(v);
  return S_OK;
}

HRESULT TabBrowser::get_Left(LONG* left) { return Bounds("left", left); }
HRESULT TabBrowser::get_Top(LONG* top) { return Bounds("top", top); }
HRESULT TabBrowser::get_Width(LONG* width) { return Bounds("width", width); }
HRESULT TabBrowser::get_Height(LONG* height) { return Bounds("height", height); }

// Reuses the world made for the current document; otherwise asks for a new isolated world and
// records it against that loader. If the document changes between reading it and the call,
// DocumentCall refuses the call because the captured loader no longer matches.
bool TabContext::PrepareWorld(std::string* document, int* context) {
  *document = Document();
  *context = World(*document);
  if (*context != 0) return true;
  CallResult made = DocumentCall(*this, *document, "Page.createIsolatedWorld",
                                 {{"frameId", targetId}, {"worldName", kWorldName}});
  if (!made.ok || !made.result.value("executionContextId", Json()).is_number_integer()) {
    return false;
  }
  *context = made.result["executionContextId"].get<int>();
  SetWorld(*document, *context);
  return true;
}

HRESULT TabBrowser::get_Document(IDispatch** document) {
  if (document == nullptr) return E_POINTER;
  *document = nullptr;
  std::string loader;
  int world = 0;
  if (!tab_->PrepareWorld(&loader, &world)) return E_FAIL;
  CallResult reply = DocumentCall(
      *tab_, loader, "Runtime.evaluate",
      {{"expression", "document"}, {"contextId", world}, {"objectGroup", kObjectGroup}});
  if (!reply.ok || reply.result.contains("exceptionDetails")) {
    // The world went with a document we have not heard of yet.
    tab_->SetWorld({}, 0);
    return E_FAIL;
  }
  // The document is tied to the loader read by PrepareWorld, so it and every element reached from
  // it stop answering once that document is replaced.
  std::shared_ptr<Remote> remote = ToRemote(tab_, loader, reply.result.value("result", Json()));
  if (!remote) return E_FAIL;
  *document = static_cast<IHTMLDocument2*>(new DocumentObj(std::move(remote)));
  (*document)->AddRef();
  return S_OK;
}

// Only the tab's own page is navigated: a target frame name other than empty or "_self" gives
// E_INVALIDARG.
HRESULT TabBrowser::Navigate2(VARIANT* url, VARIANT*, VARIANT* targetFrameName, VARIANT*,
                              VARIANT*) {
  if (url == nullptr || url->vt != VT_BSTR) return E_INVALIDARG;
  if (tab_->Closed()) return E_FAIL;
  if (targetFrameName != nullptr && targetFrameName->vt == VT_BSTR &&
      !targetFrameName->bstrVal.empty() && targetFrameName->bstrVal != u"_self") {
    return E_INVALIDARG;
  }
  const std::string address = Narrow(url->bstrVal);
  if (tab_->narrate) tab_->narrate("a helper object takes the tab to " + address);
  tab_->EndHungScript();
  CallResult reply =
      tab_->devtools->Call("Page.navigate", {{"url", address}}, tab_->session, tab_->timeout);
  // A reply that succeeds but carries errorText means the navigation itself failed, for example on
  // an unreachable host.
  if (!reply.ok || reply.result.contains("errorText")) return E_FAIL;
  return S_OK;
}

HRESULT TabBrowser::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  // DWebBrowserEvents2 is the only event interface offered; anything else gets
  // CONNECT_E_NOCONNECTION.
  if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
  *point = events_.Get();
  (*point)->AddRef();
  return S_OK;
}

}  // namespace xel::chromium
