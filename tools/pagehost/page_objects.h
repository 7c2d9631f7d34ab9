// The browser's interfaces for the add-on, carried out in a tab through its
// page channel. Documents, elements and collections are handles of the
// named DOM operations in the tab's top document; a method is at most one
// operation with a time-out, and any failure (a page that navigated away, a
// closed or crashed tab, a page that does not answer, an operation that
// failed in the page) answers E_FAIL. What the host knows already costs no
// call: the document's address and the document itself, the window's
// bounds until the browser says they changed, and what a lookup answered
// ahead (the other controls of a found element's form by their IDs, the
// handles and names of elements found by name).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "page_channel.h"
#include "platform/browser.h"
#include "platform/com.h"
#include "platform/com_events.h"

namespace xel::pagehost {

// An address as the host's log and narrative show it: scheme://host/path,
// without the user's name and password, the query or the fragment (they
// may hold tokens, or a code a form sent with GET), and at most 2,000
// characters of it. An address without a host shows its scheme and what
// follows up to a query or fragment, data: and javascript: addresses
// their scheme only.
std::string LoggedAddress(const std::string& url);

// What the objects of one tab share: the channel, and the state of the
// tab's top-level document as the host learns it. Safe from any thread.
struct TabContext {
  std::shared_ptr<PageChannel> channel;
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
  // The host's narrative (may be empty).
  std::function<void(const std::string&)> narrate;

  // The top-level document's address (fragment included) and identity.
  std::string Url() const;
  std::string Document() const;
  void SetUrl(std::string url);
  // A new top-level document committed (or came back from the cache).
  void Committed(std::string document, std::string url);
  // The document found when the tab was attached, unless one committed
  // since.
  void CommitInitial(std::string document, std::string url);
  // The window's bounds ({"left","top","width","height"}) as last read or
  // reported, kept until the browser says they changed.
  std::optional<Json> Bounds() const;
  // `bounds` unless they were forgotten since `generation` (the value of
  // BoundsGeneration before they were asked for); an object of four
  // integers only.
  void SetBounds(Json bounds, unsigned long long generation);
  void SetBounds(Json bounds) { SetBounds(std::move(bounds), BoundsGeneration()); }
  void ForgetBounds();
  unsigned long long BoundsGeneration() const;
  void SetCrashed();
  void SetClosed();
  bool Closed() const;
  // A call on `document` timed out: the page does not answer (an endless
  // script), so further calls on it fail at once.
  void SetUnresponsive(const std::string& document);
  // Whether calls on `document` (the current one when empty) can be made;
  // `why` says why not.
  bool Usable(const std::string& document, std::string* why) const;
  // Before the tab goes elsewhere: a page whose script never returned is
  // stopped where the channel can, or it would hold its renderer (and a
  // page of the same site would never load).
  void EndHungScript();
  // The named operation on `document` (the current one when empty): refused
  // at once when the tab or the document cannot answer; a time-out marks
  // the document as not answering.
  CallResult Operate(const std::string& document, const std::string& operation,
                     const Json& arguments);

 private:
  mutable std::mutex mutex_;
  std::string url_;
  std::string document_;
  std::string unresponsive_;
  std::optional<Json> bounds_;
  unsigned long long boundsGeneration_ = 0;
  bool crashed_ = false;
  bool closed_ = false;
};

class TabBrowser final : public platform::IWebBrowser2, public platform::IConnectionPointContainer {
 public:
  static platform::ComPtr<TabBrowser> Make(std::shared_ptr<TabContext> tab);

  // DocumentComplete for the top-level document `document` (pDisp is this
  // browser) or for a frame (pDisp is another object). While the helpers
  // handle a top document's event on this thread, get_LocationURL answers
  // that document's address as it completed and get_Document that document
  // only: it fails once the tab has gone on to another one, so what the
  // helpers read and what they fill are always the same document.
  platform::HRESULT FireDocumentComplete(const std::string& document, const std::string& url);
  platform::HRESULT FireFrameComplete(const std::string& url);
  const std::shared_ptr<TabContext>& Tab() const { return tab_; }

  platform::HRESULT QueryInterface(platform::REFIID riid, void** object) override;
  platform::ULONG AddRef() override { return refs_.Add(); }
  platform::ULONG Release() override;
  platform::HRESULT GetTypeInfoCount(platform::UINT* count) override;
  platform::HRESULT GetTypeInfo(platform::UINT, platform::LCID, platform::ITypeInfo**) override;
  platform::HRESULT GetIDsOfNames(platform::REFIID, const char16_t**, platform::UINT,
                                  platform::LCID, platform::DISPID*) override;
  platform::HRESULT Invoke(platform::DISPID, platform::REFIID, platform::LCID, platform::WORD,
                           platform::DISPPARAMS*, platform::VARIANT*, platform::EXCEPINFO*,
                           platform::UINT*) override;
  platform::HRESULT get_LocationURL(platform::BSTR* url) override;
  platform::HRESULT get_Left(platform::LONG* left) override;
  platform::HRESULT get_Top(platform::LONG* top) override;
  platform::HRESULT get_Width(platform::LONG* width) override;
  platform::HRESULT get_Height(platform::LONG* height) override;
  platform::HRESULT get_Document(platform::IDispatch** document) override;
  platform::HRESULT Navigate2(platform::VARIANT* url, platform::VARIANT* flags,
                              platform::VARIANT* targetFrameName, platform::VARIANT* postData,
                              platform::VARIANT* headers) override;
  platform::HRESULT FindConnectionPoint(platform::REFIID riid,
                                        platform::IConnectionPoint** point) override;

 private:
  explicit TabBrowser(std::shared_ptr<TabContext> tab);
  ~TabBrowser() = default;
  platform::HRESULT Bounds(const char* field, platform::LONG* value);
  // The document whose DocumentComplete this thread is handling, if any.
  bool Completing(std::string* document, std::string* url);

  // The top document being completed, and on which thread.
  struct Completion {
    std::thread::id thread;
    std::string document;
    std::string url;
  };

  platform::RefCount refs_;
  std::shared_ptr<TabContext> tab_;
  platform::ComPtr<platform::ConnectionPoint> events_;
  std::mutex completionMutex_;
  std::optional<Completion> completion_;
};

}  // namespace xel::pagehost
