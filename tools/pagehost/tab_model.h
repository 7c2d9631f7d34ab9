// One tab of a browser host, whatever channel reaches its page: a thread of
// its own (in its own apartment) on which the registered helper objects are
// created through the registry and attached with SetSite, get
// DocumentComplete for every completed top-level document and frame, and
// are detached when the tab closes or the host stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_objects.h"

namespace xel::pagehost {

class TabModel {
 public:
  // `attachHelpers`: create the registered helper objects; `narrate` is
  // told about each event, and `handled` of each top-level document whose
  // DocumentComplete the helpers have returned from (either may be empty;
  // both are called on the tab's thread).
  TabModel(std::shared_ptr<TabContext> context, bool attachHelpers,
           std::function<void(const std::string&)> narrate,
           std::function<void(const std::string& url)> handled = {});
  TabModel(const TabModel&) = delete;
  TabModel& operator=(const TabModel&) = delete;
  ~TabModel();

  // Queues DocumentComplete of the top-level document or of a frame;
  // `document` is the identity of the document that completed.
  void Complete(const std::string& document, const std::string& url, bool top);
  // `closed`: the tab itself went (else the host stops). Work still queued
  // is dropped; the helpers are detached on the tab's thread.
  void Stop(bool closed);
  // The channel of the tab is ready for the helpers' calls.
  void SetUp();
  // Until the helpers are attached and the channel is set up; false when
  // the tab went first or `timeout` passed.
  bool WaitReady(std::chrono::milliseconds timeout);
  // Waits for the next top-level document, after the ones already waited
  // for, whose address begins with `prefix`, and whose DocumentComplete the
  // helpers have handled. Its address, or nothing after `timeout` or when
  // the tab closed.
  std::optional<std::string> WaitForDocument(const std::string& prefix,
                                             std::chrono::milliseconds timeout);
  const std::shared_ptr<TabContext>& Context() const { return context_; }
  size_t HelperCount() const;
  // How many frames' DocumentComplete were fired.
  size_t FrameCompletions() const;
  // Whether the tab's thread has detached the helpers (after the tab closed).
  bool HelpersDetached() const;
  // The tab's browser object, as the helpers got it (null once detached);
  // its event connection point may be used from any thread.
  platform::ComPtr<TabBrowser> Browser() const;

 private:
  void Post(std::function<void()> work);
  void Run();
  void Completed(const std::string& document, const std::string& url, bool top);
  void Narrate(const std::string& line) const;

  std::shared_ptr<TabContext> context_;
  const bool attachHelpers_;
  const std::function<void(const std::string&)> narrate_;
  const std::function<void(const std::string&)> handled_;
  // Set and reset on the tab's thread under mutex_; read there freely.
  platform::ComPtr<TabBrowser> browser_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  bool closedItself_ = false;
  bool detached_ = false;
  bool attached_ = false;  // the helpers got SetSite
  bool setUp_ = false;     // the channel is ready
  // Documents whose DocumentComplete the helpers handled, in order.
  std::vector<std::string> completed_;
  size_t consumed_ = 0;
  size_t frameCompletions_ = 0;
  size_t helpers_ = 0;
  std::thread thread_;  // last: starts once every member above exists
};

}  // namespace xel::pagehost
