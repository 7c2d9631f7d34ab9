/*
 * Runs one tab on a thread of its own, which makes the browser object, attaches the helpers and
 * then runs queued work until stopped. Complete queues a call of Completed for that thread, and
 * Completed records top-level addresses that WaitForDocument hands out in order. Every shared
 * field sits under mutex_, and each change is announced to all waiters on changed_; detached_, set
 * last by the thread, releases every wait.
 */
#include "tab_model.h"

#include "bholoader/helper_objects.h"
#include "platform/com.h"
#include "platform/text.h"

namespace xel::pagehost {

TabModel::TabModel(std::shared_ptr<TabContext> context, bool attachHelpers,
                   std::function<void(const std::string&)> narrate,
                   std::function<void(const std::string& url)> handled)
    : context_(std::move(context)),
      attachHelpers_(attachHelpers),
      narrate_(std::move(narrate)),
      handled_(std::move(handled)),
      thread_(&TabModel::Run, this) {}

// Stop(false) leaves the closing line unsaid; the join waits until the thread has detached the
// helpers and left its apartment, before any member it uses is destroyed.
TabModel::~TabModel() {
  Stop(false);
  if (thread_.joinable()) thread_.join();
}

void TabModel::Stop(bool closed) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (closed) closedItself_ = true;
  }
  changed_.notify_all();
}

void TabModel::SetUp() {
  {
    std::lock_guard lock(mutex_);
    setUp_ = true;
  }
  changed_.notify_all();
}

// The predicate also holds once detached_ is set, so a tab that goes before it is ready wakes the
// waiter at once, and the trailing !detached_ turns that wake, like a time-out, into false.
bool TabModel::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return (attached_ && setUp_) || detached_; }) &&
         !detached_;
}

void TabModel::Narrate(const std::string& line) const {
  if (narrate_) narrate_(line);
}

void TabModel::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

// The strings are captured by copy, as the caller's may be gone when the thread runs the work;
// this stays valid because the destructor joins the thread first.
void TabModel::Complete(const std::string& document, const std::string& url, bool top) {
  Post([this, document, url, top] { Completed(document, url, top); });
}

// The tab's thread: the helpers live and get their events here.
void TabModel::Run() {
  platform::CoInitialize(nullptr);
  {
    {
      std::lock_guard lock(mutex_);
      browser_ = TabBrowser::Make(context_);
    }
    // The inner block ends before CoUninitialize, so the helpers object is destroyed while COM is
    // still initialized on this thread.
    bholoader::TabHelperObjects helpers;
    if (attachHelpers_) {
      helpers.Attach(static_cast<platform::IWebBrowser2*>(browser_.Get()));
      for (const auto& failure : helpers.Failures()) {
        Narrate("helper object " + platform::Narrow(failure.keyName) +
                " not attached: " + platform::HResultText(failure.hr));
      }
    }
    Narrate("tab opened, " + std::to_string(helpers.Count()) + " helper object" +
            (helpers.Count() == 1 ? "" : "s") + " attached");
    {
      std::lock_guard lock(mutex_);
      helpers_ = helpers.Count();
      attached_ = true;
    }
    changed_.notify_all();
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        // Work still queued when the tab goes would only meet a closed tab.
        if (stopping_) break;
        work = std::move(work_.front());
        work_.pop_front();
      }
      // Run unlocked, since Completed takes mutex_ itself and other threads may post or wait
      // meanwhile.
      work();
    }
    helpers.Detach();
    bool closed;
    {
      std::lock_guard lock(mutex_);
      browser_.Reset();
      work_.clear();
      detached_ = true;
      closed = closedItself_;
    }
    changed_.notify_all();
    if (closed) Narrate("tab closed, its helper objects detached");
  }
  platform::CoUninitialize();
}

// The helpers get DocumentComplete and handled_ is called before the address enters completed_, so
// WaitForDocument only returns documents already handled.
void TabModel::Completed(const std::string& document, const std::string& url, bool top) {
  // Narrative lines name the address without what may hold a secret.
  const std::string shown = LoggedAddress(url);
  if (top) {
    Narrate("page loaded: " + shown);
    browser_->FireDocumentComplete(document, url);
    if (handled_) handled_(shown);
  } else {
    Narrate("frame loaded: " + shown);
    browser_->FireFrameComplete(url);
  }
  {
    std::lock_guard lock(mutex_);
    if (top) {
      // Only documents nobody has waited for yet are kept, and at most the
      // latest 1,000 of them (a tab a person uses for hours).
      completed_.erase(completed_.begin(),
                       completed_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
      constexpr size_t kKeptDocuments = 1000;
      // Example: with 5 addresses of which 3 were consumed, the erase above leaves 2 and consumed_
      // restarts at 0; with 1,000 unconsumed, this keeps the last 999 and the push makes 1,000
      // again.
      if (completed_.size() >= kKeptDocuments) {
        completed_.erase(completed_.begin(), completed_.end() - (kKeptDocuments - 1));
      }
      completed_.push_back(url);
    } else {
      ++frameCompletions_;
    }
  }
  changed_.notify_all();
}

// The predicate runs on every wake and moves consumed_ past each address it looks at, matching or
// not, so skipped ones are never offered again. Example: [a, b1] with prefix "b" returns b1 and
// leaves consumed_ at 2. Once detached, nothing is returned, even for an address already recorded.
std::optional<std::string> TabModel::WaitForDocument(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    if (detached_) return true;
    for (; consumed_ < completed_.size(); ++consumed_) {
      if (completed_[consumed_].starts_with(prefix)) {
        found = completed_[consumed_++];
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t TabModel::HelperCount() const {
  std::lock_guard lock(mutex_);
  return helpers_;
}

size_t TabModel::FrameCompletions() const {
  std::lock_guard lock(mutex_);
  return frameCompletions_;
}

platform::ComPtr<TabBrowser> TabModel::Browser() const {
  std::lock_guard lock(mutex_);
  return browser_;
}

bool TabModel::HelpersDetached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

}  // namespace xel::pagehost
