/*
 * Implements InMemoryBrowser, a test browser whose current page is a list of PageElement records
 * exposed through COM-style document, element and collection objects. Load swaps in a new Page,
 * but the Shared lock and the sets of failing and delayed calls carry over from page to page.
 * Every DOM method asks Shared::Fails first, so a test can make any named call return E_FAIL or
 * wait. Wrappers hold their Page and PageElement by shared pointer, so they keep acting on the
 * page they came from after a later Load. FireDocumentComplete sends DocumentComplete with the
 * browser itself as the object; FireFrameComplete sends it with a separate frame object.
 */
#include "in_memory_browser.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace xel::test {

using namespace platform;

namespace {

// Lowers ASCII letters only; tag, type and name comparisons go through it so that case does not
// matter.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// What a browser and its pages share: the lock and the calls made to fail.
struct Shared {
  // Guards every page's PageElement fields and the sets below; the browser's own fields use its
  // separate mutex_.
  std::mutex mutex;
  std::set<std::string> failing;
  std::set<std::string> delayed;
  std::chrono::microseconds delay{0};
  // Every DOM call asks first; a delayed call waits here, outside the lock.
  bool Fails(const char* method) {
    std::chrono::microseconds wait{0};
    bool fails = false;
    {
      std::lock_guard lock(mutex);
      fails = failing.count(method) != 0;
      if (delayed.count(method) != 0) wait = delay;
    }
    // Sleeping after the lock is released lets other threads keep using the page while one call
    // waits; a call that is both delayed and failing waits first and then fails.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    return fails;
  }
};

struct InMemoryBrowser::Page {
  std::shared_ptr<Shared> shared;
  std::string url;
  // Lookups by id and name scan this list in this order, and appendChild adds to its end.
  std::vector<std::shared_ptr<PageElement>> elements;  // document order
};

namespace {

// AddRef followed by Attach leaves the ComPtr holding one reference, which it releases.
template <class T>
ComPtr<T> Adopt(T* object) {
  ComPtr<T> p;
  object->AddRef();
  p.Attach(object);
  return p;
}

using Page = InMemoryBrowser::Page;

class ElementObj final : public IHTMLElement,
                         public IHTMLInputElement,
                         public IHTMLInputButtonElement,
                         public IHTMLFormElement,
                         public IHTMLDOMNode {
 public:
  ElementObj(std::shared_ptr<Page> page, std::shared_ptr<PageElement> element, bool body = false)
      : page_(std::move(page)), element_(std::move(element)), body_(body) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The answer depends on the tag and type at query time, so put_type changes later queries.
    // Input answers IHTMLInputElement, and an input of type submit, button or reset also answers
    // IHTMLInputButtonElement. Form answers IHTMLFormElement, and every element answers
    // IHTMLDOMNode.
    const std::string tag = Lower(element_->tag);
    const std::string type = Lower(element_->type);
    const bool input = tag == "input";
    const bool inputButton = input && (type == "submit" || type == "button" || type == "reset");
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) {
      *object = static_cast<IHTMLElement*>(this);
    } else if (riid == IID_IHTMLInputElement && input) {
      *object = static_cast<IHTMLInputElement*>(this);
    } else if (riid == IID_IHTMLInputButtonElement && inputButton) {
      *object = static_cast<IHTMLInputButtonElement*>(this);
    } else if (riid == IID_IHTMLFormElement && tag == "form") {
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

  HRESULT click() override {
    // Each DOM method first asks Fails under its own name and then changes the record under the
    // shared lock; the counters let tests see how often an element was clicked, written or
    // submitted.
    if (page_->shared->Fails("click")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    ++element_->clicks;
    return S_OK;
  }
  HRESULT put_value(const BSTR& value) override {
    if (page_->shared->Fails("put_value")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    // valueWrites counts every successful write, even one that stores the same value again.
    element_->value = NarrowBytes(value);
    ++element_->valueWrites;
    return S_OK;
  }
  HRESULT get_name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    if (page_->shared->Fails("get_name")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    *name = WidenBytes(element_->name);
    return S_OK;
  }
  HRESULT put_type(const BSTR& type) override {
    if (page_->shared->Fails("put_type")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    element_->type = NarrowBytes(type);
    return S_OK;
  }
  HRESULT put_name(const BSTR& name) override {
    if (page_->shared->Fails("put_name")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    element_->name = NarrowBytes(name);
    return S_OK;
  }
  HRESULT put_id(const BSTR& id) override {
    if (page_->shared->Fails("put_id")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    element_->id = NarrowBytes(id);
    return S_OK;
  }
  HRESULT submit() override {
    if (page_->shared->Fails("submit")) return E_FAIL;
    std::lock_guard lock(page_->shared->mutex);
    ++element_->submits;
    return S_OK;
  }
  HRESULT appendChild(IHTMLDOMNode* child, IHTMLDOMNode** added) override {
    if (added) *added = nullptr;
    if (child == nullptr) return E_INVALIDARG;
    if (page_->shared->Fails("appendChild")) return E_FAIL;
    if (!body_) return E_NOTIMPL;  // only the body takes children here
    // Every node of this browser is an ElementObj.
    auto* node = static_cast<ElementObj*>(child);
    {
      // The child's record goes to the end of the current page's list, so an element from
      // createElement becomes visible to getElementById and getElementsByName only from here on. A
      // child appended twice appears twice.
      std::lock_guard lock(page_->shared->mutex);
      page_->elements.push_back(node->element_);
    }
    if (added) {
      *added = child;
      // The caller gets the same node back with its own reference.
      child->AddRef();
    }
    return S_OK;
  }

 private:
  ~ElementObj() = default;
  RefCount refs_;
  std::shared_ptr<Page> page_;
  std::shared_ptr<PageElement> element_;
  // True only for objects made by get_Document's body getter; it decides whether appendChild takes
  // children.
  bool body_;
};

class CollectionObj final : public IHTMLElementCollection {
 public:
  // Holds the matches found when getElementsByName ran: later appends do not change the length,
  // but edits to those records show through.
  CollectionObj(std::shared_ptr<Page> page, std::vector<std::shared_ptr<PageElement>> items)
      : page_(std::move(page)), items_(std::move(items)) {}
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
    if (page_->shared->Fails("get_length")) return E_FAIL;
    *length = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT item(VARIANT name, VARIANT, IDispatch** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (page_->shared->Fails("item")) return E_FAIL;
    if (name.vt != VT_I4) return E_INVALIDARG;
    // An index outside the list succeeds with a null element, and only a non-VT_I4 index is an
    // error. Each call makes a new wrapper, so two calls for one index give different objects.
    if (name.lVal < 0 || static_cast<std::size_t>(name.lVal) >= items_.size()) return S_OK;
    *element = static_cast<IHTMLElement*>(new ElementObj(page_, items_[name.lVal]));
    (*element)->AddRef();
    return S_OK;
  }

 private:
  ~CollectionObj() = default;
  RefCount refs_;
  std::shared_ptr<Page> page_;
  std::vector<std::shared_ptr<PageElement>> items_;
};

class DocumentObj final : public IHTMLDocument2, public IHTMLDocument3 {
 public:
  // Each document object makes its own body record, which is not in the page's list; separate
  // get_Document calls give separate bodies, yet children appended to either land in the same
  // page.
  explicit DocumentObj(std::shared_ptr<Page> page)
      : page_(std::move(page)), body_(std::make_shared<PageElement>()) {
    body_->tag = "body";
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLDocument2) {
      *object = static_cast<IHTMLDocument2*>(this);
    } else if (riid == IID_IHTMLDocument3) {
      // A failing IHTMLDocument3 shows up as a missing interface rather than as E_FAIL.
      if (page_->shared->Fails("IHTMLDocument3")) return E_NOINTERFACE;
      *object = static_cast<IHTMLDocument3*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  XEL_NO_DISPATCH
  HRESULT createElement(const BSTR& tag, IHTMLElement** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (page_->shared->Fails("createElement")) return E_FAIL;
    auto made = std::make_shared<PageElement>();
    // The tag is lowered once, here; type, id and name start empty until set through the element.
    made->tag = Lower(NarrowBytes(tag));
    *element = new ElementObj(page_, made);
    (*element)->AddRef();
    return S_OK;
  }
  HRESULT get_body(IHTMLElement** body) override {
    if (body == nullptr) return E_POINTER;
    *body = nullptr;
    if (page_->shared->Fails("get_body")) return E_FAIL;
    *body = new ElementObj(page_, body_, true);
    (*body)->AddRef();
    return S_OK;
  }
  HRESULT getElementById(const BSTR& id, IHTMLElement** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (page_->shared->Fails("getElementById")) return E_FAIL;
    const std::string wanted = NarrowBytes(id);
    std::shared_ptr<PageElement> found;
    {
      std::lock_guard lock(page_->shared->mutex);
      for (const auto& e : page_->elements) {
        // An empty id never matches, even elements with no id; the first match in document order
        // wins, and no match gives S_OK with a null element.
        if (!wanted.empty() && e->id == wanted) {
          found = e;
          break;
        }
      }
    }
    if (found) {
      *element = new ElementObj(page_, found);
      (*element)->AddRef();
    }
    return S_OK;
  }
  HRESULT getElementsByName(const BSTR& name, IHTMLElementCollection** elements) override {
    if (elements == nullptr) return E_POINTER;
    *elements = nullptr;
    if (page_->shared->Fails("getElementsByName")) return E_FAIL;
    // Names compare without case; an empty name gives an empty collection, not every unnamed
    // element.
    const std::string wanted = Lower(NarrowBytes(name));
    std::vector<std::shared_ptr<PageElement>> items;
    {
      std::lock_guard lock(page_->shared->mutex);
      for (const auto& e : page_->elements) {
        if (!wanted.empty() && Lower(e->name) == wanted) items.push_back(e);
      }
    }
    *elements = new CollectionObj(page_, std::move(items));
    (*elements)->AddRef();
    return S_OK;
  }

 private:
  ~DocumentObj() = default;
  RefCount refs_;
  std::shared_ptr<Page> page_;
  std::shared_ptr<PageElement> body_;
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

namespace {

PageElement Make(const char* tag, const std::string& type, const std::string& id,
                 const std::string& name) {
  PageElement element;
  element.tag = tag;
  element.type = type;
  element.id = id;
  element.name = name;
  return element;
}

}  // namespace

// The type is stored as given; QueryInterface lowers it before comparing.
PageElement Input(const std::string& id, const std::string& name, const std::string& type) {
  return Make("input", type, id, name);
}
PageElement SubmitInput(const std::string& id, const std::string& name) {
  return Make("input", "submit", id, name);
}
PageElement ButtonElement(const std::string& id, const std::string& name) {
  // Reports type submit, but with tag button it answers neither input interface.
  return Make("button", "submit", id, name);
}
PageElement Form(const std::string& id, const std::string& name) {
  return Make("form", "", id, name);
}

// The returned ComPtr holds the browser's one reference.
ComPtr<InMemoryBrowser> InMemoryBrowser::Make() { return Adopt(new InMemoryBrowser); }

// The first page is empty with an empty URL; the Shared made here lives on through every later
// Load.
InMemoryBrowser::InMemoryBrowser() : page_(std::make_shared<Page>()) {
  page_->shared = std::make_shared<Shared>();
  events_.Attach(new ConnectionPoint(DIID_DWebBrowserEvents2));
  events_->AddRef();
}

InMemoryBrowser::~InMemoryBrowser() = default;

void InMemoryBrowser::Load(const std::string& url, std::vector<PageElement> elements) {
  auto page = std::make_shared<Page>();
  // Elements are copied into fresh records, so the caller's vector and earlier pages stay
  // independent; only the read of shared and the swap of page_ happen under mutex_.
  std::lock_guard lock(mutex_);
  page->shared = page_->shared;
  page->url = url;
  for (PageElement& e : elements) page->elements.push_back(std::make_shared<PageElement>(e));
  page_ = page;
}

HRESULT InMemoryBrowser::FireDocumentComplete() {
  // The URL argument refers to text, so text must outlive Fire; the event's object is the browser
  // as IWebBrowser2.
  VARIANT text = VARIANT::FromBstr(Widen(Url()));
  return events_->Fire(
      DISPID_DOCUMENTCOMPLETE,
      {VARIANT::FromDispatch(static_cast<IWebBrowser2*>(this)), VARIANT::RefToVariant(&text)});
}

HRESULT InMemoryBrowser::FireDocumentComplete(const char16_t* url) {
  // Switches to a new page at url before firing, so wrappers made earlier keep the old records.
  Load(Narrow(url));
  return FireDocumentComplete();
}

HRESULT InMemoryBrowser::FireFrameComplete() {
  // A new FrameObj on each call, so the object differs from the browser and from earlier frames;
  // the URL sent is still the browser's current one.
  ComPtr<FrameObj> frame = Adopt(new FrameObj);
  VARIANT text = VARIANT::FromBstr(Widen(Url()));
  return events_->Fire(DISPID_DOCUMENTCOMPLETE,
                       {VARIANT::FromDispatch(frame.Get()), VARIANT::RefToVariant(&text)});
}

void InMemoryBrowser::SetGeometry(long left, long top, long width, long height) {
  std::lock_guard lock(mutex_);
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
}

// Replaces the failing set instead of adding to it; an empty set ends all failures, and the
// setting outlives Load.
void InMemoryBrowser::FailCalls(std::set<std::string> methods) {
  std::lock_guard lock(page_->shared->mutex);
  page_->shared->failing = std::move(methods);
}

// The delayed set and delay are replaced together; each named call waits the full delay.
void InMemoryBrowser::DelayCalls(std::set<std::string> methods, std::chrono::microseconds delay) {
  std::lock_guard lock(page_->shared->mutex);
  page_->shared->delayed = std::move(methods);
  page_->shared->delay = delay;
}

bool InMemoryBrowser::Fails(const char* method) const { return page_->shared->Fails(method); }

std::vector<std::string> InMemoryBrowser::Navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

// page_ is copied under mutex_ and the records under the shared lock, so the two locks are never
// held together; the result is a copy by value.
std::vector<PageElement> InMemoryBrowser::Elements() const {
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(mutex_);
    page = page_;
  }
  std::lock_guard lock(page->shared->mutex);
  std::vector<PageElement> out;
  for (const auto& e : page->elements) out.push_back(*e);
  return out;
}

// Gives a default PageElement when nothing matches; an empty id matches the first record that has
// no id.
PageElement InMemoryBrowser::Element(const std::string& id) const {
  for (const PageElement& e : Elements()) {
    if (e.id == id) return e;
  }
  return {};
}

std::string InMemoryBrowser::Url() const {
  std::lock_guard lock(mutex_);
  return page_->url;
}

// Only the browser and connection-point interfaces answer; the document is reached through
// get_Document.
HRESULT InMemoryBrowser::QueryInterface(REFIID riid, void** object) {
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

ULONG InMemoryBrowser::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

HRESULT InMemoryBrowser::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}
HRESULT InMemoryBrowser::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT InMemoryBrowser::GetIDsOfNames(REFIID, const char16_t**, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
HRESULT InMemoryBrowser::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                UINT*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT InMemoryBrowser::get_LocationURL(BSTR* url) {
  if (url == nullptr) return E_POINTER;
  if (Fails("get_LocationURL")) return E_FAIL;
  *url = WidenBytes(Url());
  return S_OK;
}

// One getter per geometry field; its method name, such as "get_Left", is the name FailCalls and
// DelayCalls use.
#define XEL_GEOMETRY(method, field)              \
  HRESULT InMemoryBrowser::method(LONG* value) { \
    if (value == nullptr) return E_POINTER;      \
    if (Fails(#method)) return E_FAIL;           \
    std::lock_guard lock(mutex_);                \
    *value = static_cast<LONG>(field);           \
    return S_OK;                                 \
  }
XEL_GEOMETRY(get_Left, left_)
XEL_GEOMETRY(get_Top, top_)
XEL_GEOMETRY(get_Width, width_)
XEL_GEOMETRY(get_Height, height_)
#undef XEL_GEOMETRY

HRESULT InMemoryBrowser::get_Document(IDispatch** document) {
  if (document == nullptr) return E_POINTER;
  *document = nullptr;
  if (Fails("get_Document")) return E_FAIL;
  // The document is bound to the page current at this moment; a later Load does not move it.
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(mutex_);
    page = page_;
  }
  *document = static_cast<IHTMLDocument2*>(new DocumentObj(page));
  (*document)->AddRef();
  return S_OK;
}

HRESULT InMemoryBrowser::Navigate2(VARIANT* url, VARIANT*, VARIANT* targetFrameName, VARIANT*,
                                   VARIANT*) {
  if (url == nullptr || url->vt != VT_BSTR) return E_INVALIDARG;
  if (Fails("Navigate2")) return E_FAIL;
  // A named target other than _self is refused; a missing or non-string target counts as the same
  // window.
  if (targetFrameName != nullptr && targetFrameName->vt == VT_BSTR &&
      targetFrameName->bstrVal != u"_self") {
    return E_INVALIDARG;
  }
  std::lock_guard lock(mutex_);
  // Navigation is only recorded; page and URL stay the same until a test calls Load or
  // FireDocumentComplete with a URL.
  navigations_.push_back(NarrowBytes(url->bstrVal));
  return S_OK;
}

HRESULT InMemoryBrowser::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  // Only DWebBrowserEvents2 has a connection point; the same point comes back each time with a new
  // reference.
  if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
  *point = events_.Get();
  (*point)->AddRef();
  return S_OK;
}

}  // namespace xel::test
