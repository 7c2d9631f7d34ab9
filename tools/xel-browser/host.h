// The browser host: one Chromium process driven over the DevTools pipe,
// its tabs, and for every tab the registered helper objects created through
// the registry and attached with SetSite. Each tab's page work runs on a
// thread of its own (in its own apartment): attaching the helpers,
// DocumentComplete for every committed top-level document and frame, and
// detaching when the tab goes.
//
// A top-level document is complete at the "load" lifecycle event of the
// top frame whose loader is the one last committed; a frame's at its own
// frame's "load". The back/forward cache is off, so going back loads anew.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devtools.h"
#include "page_objects.h"

namespace xel::chromium {

struct HostOptions {
  LaunchOptions launch;
  bool attachHelpers = true;  // create the registered helper objects for each tab
  std::chrono::milliseconds callTimeout = kDefaultCallTimeout;
  // Told about each page and each event the host handles (one line).
  std::function<void(const std::string&)> narrate;
};

class Tab {
 public:
  ~Tab();
  // Loads `url` as a person would by typing it.
  bool Navigate(const std::string& url, std::string* error);
  // Waits for the next top-level document, after the ones already waited
  // for, whose address begins with `prefix`, and whose DocumentComplete the
  // helpers have handled. Its address, or nothing after `timeout`.
  std::optional<std::string> WaitForDocument(const std::string& prefix,
                                             std::chrono::milliseconds timeout);
  // Runs `function` (a JavaScript function) in the top document with the
  // JSON arguments; the result by value.
  CallResult Evaluate(const std::string& function, const Json& arguments = Json::array());
  // A PNG of what the tab shows.
  bool Screenshot(const std::string& path, std::string* error);
  std::string Url() const { return context_->Url(); }
  const std::shared_ptr<TabContext>& Context() const { return context_; }
  size_t HelperCount() const;
  // How many frames' DocumentComplete were fired.
  size_t FrameCompletions() const;

 private:
  friend class Host;
  Tab(std::shared_ptr<TabContext> context, const HostOptions& options);
  void Post(std::function<void()> work);
  void Run();
  void OnEvent(const std::string& method, const Json& params);
  void Completed(const std::string& url, bool top);

  std::shared_ptr<TabContext> context_;
  const HostOptions& options_;
  platform::ComPtr<TabBrowser> browser_;  // used on the tab's thread only
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  // Navigation state, kept on the reading thread.
  std::string topFrame_;
  std::string topLoader_;
  std::map<std::string, std::pair<std::string, std::string>> frames_;  // id → loader, URL
  // Documents whose DocumentComplete the helpers handled, in order.
  std::vector<std::string> completed_;
  size_t consumed_ = 0;
  size_t frameCompletions_ = 0;
  size_t helpers_ = 0;
};

class Host {
 public:
  explicit Host(HostOptions options) : options_(std::move(options)) {}
  ~Host() { Stop(); }
  bool Start(std::string* error);
  // The tab Chromium opened at start.
  Tab* FirstTab();
  Tab* NewTab(std::string* error);
  // Detaches every tab's helpers and closes Chromium.
  void Stop();
  DevTools& Connection() { return devtools_; }

 private:
  Tab* Attach(const std::string& targetId, std::string* error);
  void OnEvent(const std::string& method, const Json& params, const std::string& session);

  HostOptions options_;
  DevTools devtools_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Tab>> tabs_;
  std::map<std::string, Tab*> sessions_;
};

}  // namespace xel::chromium
