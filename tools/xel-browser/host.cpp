#include "host.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bholoader/helper_objects.h"
#include "platform/com.h"
#include "platform/text.h"

namespace xel::chromium {

namespace {

std::string Text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Dialogs narrated per document; a page that opens them endlessly gets
// every one dismissed, but the narrative stays short.
constexpr int kNarratedDialogs = 3;

}  // namespace

Tab::Tab(DevTools* devtools, std::string session, std::string targetId, std::string url,
         const HostOptions& options)
    : devtools_(devtools),
      session_(std::move(session)),
      targetId_(std::move(targetId)),
      channel_(std::make_shared<DevToolsChannel>(devtools_, session_, targetId_)),
      context_(std::make_shared<TabContext>()),
      options_(options) {
  context_->channel = channel_;
  context_->timeout = options.callTimeout;
  context_->narrate = options.narrate;
  context_->SetUrl(std::move(url));
  model_ = std::make_unique<pagehost::TabModel>(context_, options.attachHelpers, options.narrate);
}

Tab::~Tab() { model_.reset(); }

void Tab::Narrate(const std::string& line) const {
  if (options_.narrate) options_.narrate(line);
}

// On the reading thread: keeps the tab's navigation state, answers dialogs
// and queues DocumentComplete on the tab's thread.
void Tab::OnEvent(const std::string& method, const Json& params, const std::string& session,
                  bool frameSession) {
  if (method == "Page.frameNavigated") {
    const auto frameIt = params.find("frame");
    if (frameIt == params.end() || !frameIt->is_object()) return;
    const Json& frame = *frameIt;
    const std::string id = Text(frame, "id");
    const std::string loader = Text(frame, "loaderId");
    const std::string url = Text(frame, "url") + Text(frame, "urlFragment");
    if (!frameSession && id == targetId_) {
      frames_.clear();
      dialogs_ = 0;
      context_->Committed(loader, url);
      // A window a person can move: the protocol reports a new size but
      // not a move, so the bounds are read again for each new document.
      if (!options_.launch.headless) context_->ForgetBounds();
      // Calls still waiting on the old document will never be answered by
      // it (its renderer may be gone): they fail now.
      devtools_->FailOtherDocuments(session, loader, "the page navigated away");
      // A page back from the cache loads nothing: it is complete as it is.
      if (Text(params, "type") == "BackForwardCacheRestore") {
        if (options_.documentLoaded) options_.documentLoaded(url);
        model_->Complete(loader, url, true);
      }
    } else {
      frames_[id] = {loader, url};
    }
  } else if (method == "Page.frameDetached") {
    // A page that keeps adding and removing frames does not grow the table.
    // (A frame swapped into a process of its own lives on, on its child
    // session.)
    if (Text(params, "reason") != "swap") frames_.erase(Text(params, "frameId"));
  } else if (method == "Page.frameResized") {
    if (!frameSession) context_->ForgetBounds();
  } else if (method == "Page.navigatedWithinDocument") {
    if (!frameSession && Text(params, "frameId") == targetId_) {
      context_->SetUrl(Text(params, "url"));
    }
  } else if (method == "Page.lifecycleEvent") {
    if (Text(params, "name") != "load") return;
    const std::string frameId = Text(params, "frameId");
    const std::string loader = Text(params, "loaderId");
    if (!frameSession && frameId == targetId_) {
      if (!loader.empty() && loader == context_->Document()) {
        const std::string url = context_->Url();
        if (options_.documentLoaded) options_.documentLoaded(url);
        model_->Complete(loader, url, true);
      }
    } else if (const auto it = frames_.find(frameId);
               it != frames_.end() && it->second.first == loader) {
      const std::string url = it->second.second;
      model_->Complete(loader, url, false);
    }
  } else if (method == "Page.javascriptDialogOpening") {
    // A dialog would block every call into the page: it is answered at
    // once, as "Cancel" (a page that asks before unloading may go).
    const std::string type = Text(params, "type");
    if (++dialogs_ <= kNarratedDialogs) {
      Narrate("dialog (" + type + ") dismissed" +
              (dialogs_ == kNarratedDialogs ? "; further ones quietly" : ""));
    }
    devtools_->Send("Page.handleJavaScriptDialog", {{"accept", type == "beforeunload"}}, session);
  } else if (method == "Inspector.targetCrashed") {
    if (frameSession) {
      devtools_->FailSession(session, "the frame crashed");
      return;
    }
    Narrate("tab crashed: " + pagehost::LoggedAddress(context_->Url()));
    context_->SetCrashed();
    devtools_->FailSession(session, "the tab crashed");
  }
}

bool Tab::Close(std::string* error) {
  CallResult reply = devtools_->Call("Target.closeTarget", {{"targetId", targetId_}});
  if (!reply.ok) *error = reply.error;
  return reply.ok;
}

bool Tab::Navigate(const std::string& url, std::string* error) {
  context_->EndHungScript();
  CallResult reply = devtools_->Call("Page.navigate", {{"url", url}}, session_, context_->timeout);
  if (!reply.ok) {
    *error = reply.error;
    return false;
  }
  if (reply.result.contains("errorText")) {
    *error = reply.result.value("errorText", std::string("navigation failed"));
    return false;
  }
  return true;
}

CallResult Tab::Evaluate(const std::string& function, const Json& arguments) {
  std::string why;
  if (!context_->Usable({}, &why)) return {false, {}, why};
  CallResult reply =
      devtools_->Call("Runtime.evaluate",
                      // As a person's own doing: a page may open a window from it.
                      {{"expression", "(" + function + ")(..." + Dump(arguments) + ")"},
                       {"returnByValue", true},
                       {"userGesture", true}},
                      session_, context_->timeout, context_->Document());
  if (!reply.ok) return reply;
  if (reply.result.contains("exceptionDetails")) return {false, {}, "the page's script failed"};
  return {true, reply.result.value("result", Json::object()).value("value", Json()), {}};
}

bool Tab::Screenshot(const std::string& path, std::string* error) {
  CallResult reply =
      devtools_->Call("Page.captureScreenshot", {{"format", "png"}}, session_, context_->timeout);
  if (!reply.ok || !reply.result.value("data", Json()).is_string()) {
    *error = reply.ok ? "no image" : reply.error;
    return false;
  }
  const std::string data = reply.result["data"].get<std::string>();
  if (data.size() % 4 != 0 || data.size() > kMaxMessageBytes) {
    *error = "the image is not base64";
    return false;
  }
  std::string png(data.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  if (n < 0) {
    *error = "the image is not base64";
    return false;
  }
  size_t size = static_cast<size_t>(n);
  for (size_t i = data.size(); i > 0 && data[i - 1] == '=' && size > 0; --i) --size;
  png.resize(size);
  // Private to the user: a page may show a credential ID or a code.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < png.size();) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool Host::Start(std::string* error) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  {
    std::lock_guard lock(setupMutex_);
    setupStopping_ = false;
  }
  setupThread_ = std::thread(&Host::SetupLoop, this);
  if (!devtools_.Start(
          options_.launch,
          [this](const std::string& method, const Json& params, const std::string& session) {
            OnEvent(method, params, session);
          },
          error)) {
    return false;
  }
  // Every page target, the open one and all that come, is attached and
  // held until its session is set up.
  CallResult autoAttach =
      devtools_.Call("Target.setAutoAttach", {{"autoAttach", true},
                                              {"waitForDebuggerOnStart", true},
                                              {"flatten", true},
                                              {"filter", Json::array({{{"type", "page"}}})}});
  if (!autoAttach.ok) {
    *error = "Target.setAutoAttach: " + autoAttach.error;
    return false;
  }
  Tab* first = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !tabs_.empty(); })) {
      first = tabs_.front().get();
    }
  }
  if (first == nullptr) return NewTab(error) != nullptr;
  if (!first->WaitReady(std::chrono::seconds(30))) {
    *error = "the first tab was never ready";
    return false;
  }
  return true;
}

Tab* Host::FirstTab() {
  std::lock_guard lock(mutex_);
  for (const auto& tab : tabs_) {
    if (!tab->Closed()) return tab.get();
  }
  return nullptr;
}

std::vector<Tab*> Host::OpenTabs() {
  std::lock_guard lock(mutex_);
  std::vector<Tab*> open;
  for (const auto& tab : tabs_) {
    if (!tab->Closed()) open.push_back(tab.get());
  }
  return open;
}

Tab* Host::NewTab(std::string* error) {
  CallResult made = devtools_.Call("Target.createTarget", {{"url", "about:blank"}});
  if (!made.ok || !made.result.value("targetId", Json()).is_string()) {
    *error = "Target.createTarget: " + (made.ok ? std::string("no target") : made.error);
    return nullptr;
  }
  Tab* tab = WaitForTab(made.result["targetId"].get<std::string>(), std::chrono::seconds(30));
  if (tab == nullptr) *error = "the new tab was never attached";
  return tab;
}

Tab* Host::WaitForTab(const std::string& targetId, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  Tab* found = nullptr;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& tab : tabs_) {
      if (tab->TargetId() == targetId && !tab->Closed()) found = tab.get();
    }
    return found != nullptr || stopping_;
  });
  lock.unlock();
  return found != nullptr && found->WaitReady(timeout) ? found : nullptr;
}

// On the reading thread: routes a tab's events by session.
void Host::OnEvent(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.attachedToTarget") {
    Attached(params, session);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    Detached(params);
    return;
  }
  if (session.empty()) return;
  // Under the lock, so a tab is never destroyed while it takes an event; a
  // tab's handler only queues work and never waits for a reply.
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  it->second.tab->OnEvent(method, params, session, it->second.frame);
}

void Host::Attached(const Json& params, const std::string& parent) {
  const std::string session = Text(params, "sessionId");
  const auto infoIt = params.find("targetInfo");
  if (session.empty() || infoIt == params.end() || !infoIt->is_object()) return;
  const std::string type = Text(*infoIt, "type");
  const std::string targetId = Text(*infoIt, "targetId");
  std::unique_lock lock(mutex_);
  if (!stopping_ && parent.empty() && type == "page") {
    tabs_.push_back(std::unique_ptr<Tab>(
        new Tab(&devtools_, session, targetId, Text(*infoIt, "url"), options_)));
    Tab* tab = tabs_.back().get();
    sessions_[session] = {tab, false};
    lock.unlock();
    changed_.notify_all();
    Later([this, tab, session] { SetUpSession(tab, session, false); });
    return;
  }
  const auto parentIt = sessions_.find(parent);
  if (!stopping_ && type == "iframe" && parentIt != sessions_.end()) {
    Tab* tab = parentIt->second.tab;
    sessions_[session] = {tab, true};
    lock.unlock();
    Later([this, tab, session] { SetUpSession(tab, session, true); });
    return;
  }
  lock.unlock();
  // Anything else goes on as if nobody had looked.
  devtools_.Send("Runtime.runIfWaitingForDebugger", Json::object(), session);
  devtools_.Send("Target.detachFromTarget", {{"sessionId", session}}, parent);
}

void Host::Detached(const Json& params) {
  const std::string session = Text(params, "sessionId");
  Tab* closed = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    if (!it->second.frame) closed = it->second.tab;
    sessions_.erase(it);
  }
  devtools_.FailSession(session, "the tab was closed");
  if (closed != nullptr) {
    // The tab's thread detaches its helpers and ends; the object stays
    // until the host stops, for whoever still holds it. Under the lock, so
    // a host stopping at the same time never destroys the tab meanwhile
    // (Stop takes the tabs under this lock; the tab's own lock comes second).
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      closed->Context()->SetClosed();
      closed->Stop(true);
    }
  }
  changed_.notify_all();
}

void Host::Later(std::function<void()> work) {
  {
    std::lock_guard lock(setupMutex_);
    if (setupStopping_) return;
    setup_.push_back(std::move(work));
  }
  setupChanged_.notify_all();
}

void Host::SetupLoop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(setupMutex_);
      setupChanged_.wait(lock, [&] { return setupStopping_ || !setup_.empty(); });
      if (setupStopping_) return;
      work = std::move(setup_.front());
      setup_.pop_front();
    }
    work();
  }
}

// Turns on the events the host follows, then lets the target run.
void Host::SetUpSession(Tab* tab, const std::string& session, bool frame) {
  const std::shared_ptr<TabContext>& context = tab->Context();
  const std::vector<std::pair<std::string, Json>> steps = {
      {"Page.enable", Json::object()},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
      {"Inspector.enable", Json::object()},
      // Frames of other sites run in processes of their own.
      {"Target.setAutoAttach",
       {{"autoAttach", true},
        {"waitForDebuggerOnStart", true},
        {"flatten", true},
        {"filter", Json::array({{{"type", "iframe"}}})}}}};
  for (const auto& [method, params] : steps) {
    CallResult r = devtools_.Call(method, params, session, options_.callTimeout);
    if (!r.ok) {
      if (options_.narrate && !context->Closed()) {
        options_.narrate(std::string(frame ? "frame" : "tab") + " not followed: " + method + ": " +
                         r.error);
      }
      break;
    }
  }
  if (!frame && options_.attachHelpers) {
    CallResult installed = tab->channel_->InstallOperations(options_.callTimeout);
    if (!installed.ok && options_.narrate && !context->Closed()) {
      options_.narrate("tab's operations not installed: " + installed.error);
    }
  }
  if (!frame) {
    CallResult tree =
        devtools_.Call("Page.getFrameTree", Json::object(), session, options_.callTimeout);
    if (tree.ok) {
      const Json root =
          tree.result.value("frameTree", Json::object()).value("frame", Json::object());
      if (root.is_object()) {
        context->CommitInitial(Text(root, "loaderId"),
                               Text(root, "url") + Text(root, "urlFragment"));
      }
    }
  }
  devtools_.Call("Runtime.runIfWaitingForDebugger", Json::object(), session, options_.callTimeout);
  if (!frame) tab->SetUp();
}

void Host::Stop() {
  std::vector<std::unique_ptr<Tab>> tabs;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tabs.swap(tabs_);
    sessions_.clear();
  }
  {
    std::lock_guard lock(setupMutex_);
    setupStopping_ = true;
    setup_.clear();
  }
  changed_.notify_all();
  setupChanged_.notify_all();
  if (setupThread_.joinable()) setupThread_.join();
  // Helpers detach on their tab's thread while the connection still works;
  // calls the add-on still makes (from its own threads too) fail at once.
  for (auto& tab : tabs) {
    tab->Context()->SetClosed();
    tab->Stop(false);
  }
  tabs.clear();
  devtools_.Close();
}

}  // namespace xel::chromium
