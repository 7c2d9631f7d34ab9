// The browser's interfaces as the add-on sees them: abstract interfaces that
// hosts implement (the Chromium host, the in-memory browser of the tests).
// Only what the add-on uses so far: the tab's browser that a helper object
// is given through SetSite, and the events it listens to.
#pragma once

#include "platform/com.h"

namespace xel::platform {

// The tab's browser. Besides IDispatch it answers IConnectionPointContainer
// with a connection point for DWebBrowserEvents2.
struct IWebBrowser2 : IDispatch {
  static constexpr IID kIid = MakeGuid("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E");

 protected:
  ~IWebBrowser2() = default;
};

// The event object handed to the page window's events.
struct IHTMLEventObj : IDispatch {
  static constexpr IID kIid = MakeGuid("3050F32D-98B5-11CF-BB82-00AA00BDCE0B");

 protected:
  ~IHTMLEventObj() = default;
};

inline constexpr IID IID_IWebBrowser2 = IWebBrowser2::kIid;
inline constexpr IID IID_IHTMLEventObj = IHTMLEventObj::kIid;

// The browser's event interface, and the page window's.
inline constexpr IID DIID_DWebBrowserEvents2 = MakeGuid("34A715A0-6587-11D0-924A-0020AFC7AC4D");
inline constexpr IID DIID_HTMLWindowEvents2 = MakeGuid("3050F625-98B5-11CF-BB82-00AA00BDCE0B");

// DocumentComplete(IDispatch* pDisp, VARIANT* URL) of DWebBrowserEvents2.
inline constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;
// onresize(IHTMLEventObj* pEvtObj) of HTMLWindowEvents2.
inline constexpr DISPID DISPID_HTMLWINDOWEVENTS2_ONRESIZE = 1016;

}  // namespace xel::platform
