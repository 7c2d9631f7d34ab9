// The browser host: one Chromium process driven over the DevTools pipe,
// its tabs, and for every tab the registered helper objects created through
// the registry and attached with SetSite. Each tab's page work runs on a
// thread of its own (in its own apartment): attaching the helpers,
// DocumentComplete for every committed top-level document and frame, and
// detaching when the tab closes.
//
// Every page target is attached as it appears (the first tab, tabs opened
// by the host, by a person or by a page's window.open) and held until its
// session is set up, so no document is missed. Frames in other processes
// come on child sessions of their tab.
//
// A top-level document is complete at the "load" lifecycle event of the
// top frame whose loader is the one last committed, or when it comes back
// from the back/forward cache; a frame's at its own frame's "load".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devtools.h"
#include "devtools_channel.h"
#include "page_objects.h"
#include "tab_model.h"

namespace xel::chromium {

using pagehost::TabBrowser;
using pagehost::TabContext;

struct HostOptions {
  LaunchOptions launch;
  bool attachHelpers = true;  // create the registered helper objects for each tab
  std::chrono::milliseconds callTimeout = kDefaultCallTimeout;
  // Told about each page and each event the host handles (one line each,
  // from any thread).
  std::function<void(const std::string&)> narrate;
  // Called on the reading thread the moment a tab's top-level document is
  // known to be complete, before its DocumentComplete is queued (for
  // measurements; must not wait).
  std::function<void(const std::string& url)> documentLoaded;
};

class Tab {
 public:
  ~Tab();
  // Loads `url` as a person would by typing it.
  bool Navigate(const std::string& url, std::string* error);
  // Waits for the next top-level document, after the ones already waited
  // for, whose address begins with `prefix`, and whose DocumentComplete the
  // helpers have handled. Its address, or nothing after `timeout` or when
  // the tab closed.
  std::optional<std::string> WaitForDocument(const std::string& prefix,
                                             std::chrono::milliseconds timeout) {
    return model_->WaitForDocument(prefix, timeout);
  }
  // Runs `function` (a JavaScript function) in the top document, as the
  // page's own scripts would, with the JSON arguments; the result by value.
  CallResult Evaluate(const std::string& function, const Json& arguments = Json::array());
  // A PNG of what the tab shows.
  bool Screenshot(const std::string& path, std::string* error);
  // Closes the tab as a person would.
  bool Close(std::string* error);
  std::string Url() const { return context_->Url(); }
  const std::string& TargetId() const { return targetId_; }
  const std::shared_ptr<TabContext>& Context() const { return context_; }
  bool Closed() const { return context_->Closed(); }
  size_t HelperCount() const { return model_->HelperCount(); }
  // How many frames' DocumentComplete were fired.
  size_t FrameCompletions() const { return model_->FrameCompletions(); }
  // Whether the tab's thread has detached the helpers (after the tab closed).
  bool HelpersDetached() const { return model_->HelpersDetached(); }
  // The tab's browser object, as the helpers got it (null once detached);
  // its event connection point may be used from any thread.
  platform::ComPtr<TabBrowser> Browser() const { return model_->Browser(); }

 private:
  friend class Host;
  Tab(DevTools* devtools, std::string session, std::string targetId, std::string url,
      const HostOptions& options);
  // `closed`: the tab itself went (else the host stops).
  void Stop(bool closed) { model_->Stop(closed); }
  // On the reading thread. `frameSession`: the event came on a child
  // session of an out-of-process frame.
  void OnEvent(const std::string& method, const Json& params, const std::string& session,
               bool frameSession);
  void Narrate(const std::string& line) const;
  void SetUp() { model_->SetUp(); }
  // Until the helpers are attached and the session is set up.
  bool WaitReady(std::chrono::milliseconds timeout) { return model_->WaitReady(timeout); }

  DevTools* devtools_;
  const std::string session_;   // the flat session of the tab's page target
  const std::string targetId_;  // also the top frame's ID
  std::shared_ptr<DevToolsChannel> channel_;
  std::shared_ptr<TabContext> context_;
  const HostOptions& options_;
  // Navigation state, kept on the reading thread.
  std::map<std::string, std::pair<std::string, std::string>> frames_;  // id → loader, URL
  int dialogs_ = 0;  // dialogs of the current document, to keep the narrative short
  std::unique_ptr<pagehost::TabModel> model_;
};

class Host {
 public:
  explicit Host(HostOptions options) : options_(std::move(options)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { Stop(); }
  bool Start(std::string* error);
  // The tab Chromium opened at start.
  Tab* FirstTab();
  // Opens a new tab (with its helpers) and returns it.
  Tab* NewTab(std::string* error);
  // Waits for a tab whose target is `targetId` to be attached.
  Tab* WaitForTab(const std::string& targetId, std::chrono::milliseconds timeout);
  // The tabs that are open, in the order they appeared.
  std::vector<Tab*> OpenTabs();
  // Detaches every tab's helpers and closes Chromium.
  void Stop();
  DevTools& Connection() { return devtools_; }

 private:
  struct Session {
    Tab* tab = nullptr;
    bool frame = false;  // a child session of an out-of-process frame
  };
  void OnEvent(const std::string& method, const Json& params, const std::string& session);
  void Attached(const Json& params, const std::string& parent);
  void Detached(const Json& params);
  // Session set-up runs on a thread of its own, as the reading thread must
  // never wait for a reply.
  void Later(std::function<void()> work);
  void SetupLoop();
  // `tab` for a page session, null for a frame's.
  void SetUpSession(Tab* tab, const std::string& session, bool frame);

  HostOptions options_;
  DevTools devtools_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Tab>> tabs_;  // closed ones too, until Stop
  std::map<std::string, Session> sessions_;
  bool stopping_ = false;
  // The set-up thread's queue has a lock of its own: tabs queue work from
  // within their event handlers, which run under mutex_.
  std::mutex setupMutex_;
  std::condition_variable setupChanged_;
  std::deque<std::function<void()>> setup_;
  bool setupStopping_ = false;
  std::thread setupThread_;
};

}  // namespace xel::chromium
