// The browser's interfaces as the add-on sees them: abstract interfaces that
// hosts implement (the Chromium host, the in-memory browser of the tests),
// with just the methods the add-on calls. Every call answers an HRESULT; a
// host that cannot carry a call out (a page that went away, a time-out)
// answers a failure, which the add-on treats as a fill that did not succeed.
//
// Strings are BSTRs (UTF-16 text). Objects are handed out with a reference
// that the caller releases, as in COM.
#pragma once

#include "platform/com.h"

namespace xel::platform {

struct IHTMLElement;

// The tab's browser. Besides IDispatch it answers IConnectionPointContainer
// with a connection point for DWebBrowserEvents2.
struct IWebBrowser2 : IDispatch {
  static constexpr IID kIid = MakeGuid("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E");
  // The address of the top-level document.
  virtual HRESULT get_LocationURL(BSTR* url) = 0;
  // The window's geometry in screen pixels.
  virtual HRESULT get_Left(LONG* left) = 0;
  virtual HRESULT get_Top(LONG* top) = 0;
  virtual HRESULT get_Width(LONG* width) = 0;
  virtual HRESULT get_Height(LONG* height) = 0;
  // The top-level document (answers IHTMLDocument2 and IHTMLDocument3).
  virtual HRESULT get_Document(IDispatch** document) = 0;
  // Navigates to the VT_BSTR address in `url`; the other arguments may be
  // null or empty variants ("_self" is the only target frame used).
  virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* targetFrameName,
                            VARIANT* postData, VARIANT* headers) = 0;

 protected:
  ~IWebBrowser2() = default;
};

// A list of elements in document order.
struct IHTMLElementCollection : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F21F-98B5-11CF-BB82-00AA00BDCE0B");
  virtual HRESULT get_length(LONG* length) = 0;
  // The element at the VT_I4 index in `name` (`index` is ignored, as the
  // add-on passes the same index in both); null in `element` when there is
  // none.
  virtual HRESULT item(VARIANT name, VARIANT index, IDispatch** element) = 0;

 protected:
  ~IHTMLElementCollection() = default;
};

struct IHTMLDocument2 : IDispatch {
  static constexpr IID kIid = MakeGuid("332C4425-26CB-11D0-B483-00C04FD90119");
  // A new element of `tag` that belongs to no parent yet.
  virtual HRESULT createElement(const BSTR& tag, IHTMLElement** element) = 0;
  virtual HRESULT get_body(IHTMLElement** body) = 0;

 protected:
  ~IHTMLDocument2() = default;
};

struct IHTMLDocument3 : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F485-98B5-11CF-BB82-00AA00BDCE0B");
  // The first element with the ID; S_OK with null when there is none.
  virtual HRESULT getElementById(const BSTR& id, IHTMLElement** element) = 0;
  virtual HRESULT getElementsByName(const BSTR& name, IHTMLElementCollection** elements) = 0;

 protected:
  ~IHTMLDocument3() = default;
};

struct IHTMLElement : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F1FF-98B5-11CF-BB82-00AA00BDCE0B");
  virtual HRESULT click() = 0;

 protected:
  ~IHTMLElement() = default;
};

// An <input> element.
struct IHTMLInputElement : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F5D2-98B5-11CF-BB82-00AA00BDCE0B");
  virtual HRESULT put_value(const BSTR& value) = 0;
  virtual HRESULT get_name(BSTR* name) = 0;
  virtual HRESULT put_type(const BSTR& type) = 0;
  virtual HRESULT put_name(const BSTR& name) = 0;
  virtual HRESULT put_id(const BSTR& id) = 0;

 protected:
  ~IHTMLInputElement() = default;
};

// An <input> of type button, submit or reset.
struct IHTMLInputButtonElement : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F2B2-98B5-11CF-BB82-00AA00BDCE0B");
  virtual HRESULT get_name(BSTR* name) = 0;

 protected:
  ~IHTMLInputButtonElement() = default;
};

struct IHTMLFormElement : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F1F7-98B5-11CF-BB82-00AA00BDCE0B");
  virtual HRESULT submit() = 0;
  virtual HRESULT get_name(BSTR* name) = 0;

 protected:
  ~IHTMLFormElement() = default;
};

struct IHTMLDOMNode : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F5DA-98B5-11CF-BB82-00AA00BDCE0B");
  // Appends `child` as the last child; `added` (may be null) receives it.
  virtual HRESULT appendChild(IHTMLDOMNode* child, IHTMLDOMNode** added) = 0;

 protected:
  ~IHTMLDOMNode() = default;
};

// The event object handed to the page window's events.
struct IHTMLEventObj : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F32D-98B5-11CF-BB82-00AA00BDCE0B");

 protected:
  ~IHTMLEventObj() = default;
};

inline constexpr IID IID_IWebBrowser2 = IWebBrowser2::kIid;
inline constexpr IID IID_IHTMLElementCollection = IHTMLElementCollection::kIid;
inline constexpr IID IID_IHTMLDocument2 = IHTMLDocument2::kIid;
inline constexpr IID IID_IHTMLDocument3 = IHTMLDocument3::kIid;
inline constexpr IID IID_IHTMLElement = IHTMLElement::kIid;
inline constexpr IID IID_IHTMLInputElement = IHTMLInputElement::kIid;
inline constexpr IID IID_IHTMLInputButtonElement = IHTMLInputButtonElement::kIid;
inline constexpr IID IID_IHTMLFormElement = IHTMLFormElement::kIid;
inline constexpr IID IID_IHTMLDOMNode = IHTMLDOMNode::kIid;
inline constexpr IID IID_IHTMLEventObj = IHTMLEventObj::kIid;

// The browser's event interface, and the page window's.
inline constexpr IID DIID_DWebBrowserEvents2 = MakeGuid("34A715A0-6587-11D0-924A-0020AFC7AC4D");
inline constexpr IID DIID_HTMLWindowEvents2 = MakeGuid("3050F625-98B5-11CF-BB82-00AA00BDCE0B");

// DocumentComplete(IDispatch* pDisp, VARIANT* URL) of DWebBrowserEvents2.
inline constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;
// onresize(IHTMLEventObj* pEvtObj) of HTMLWindowEvents2.
inline constexpr DISPID DISPID_HTMLWINDOWEVENTS2_ONRESIZE = 1016;

// IEIsProtectedModeProcess of "ieframe.dll": whether the process runs in
// the browser's low-integrity mode. Looked up through the library layer, so
// a host (or a test) provides it by providing that library; on this
// platform there is none by default.
using IEIsProtectedModeProcessFn = HRESULT (*)(BOOL* protectedMode);
inline constexpr char16_t kProtectedModeLibrary[] = u"ieframe.dll";
inline constexpr char kProtectedModeFunction[] = "IEIsProtectedModeProcess";

}  // namespace xel::platform

// For the classes that implement these interfaces: the IDispatch members
// none of them needs, and reference counting on a member `RefCount refs_`
// (the class is created with new). Used inside the class body, where the
// platform's names are in scope.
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
