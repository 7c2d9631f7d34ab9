#include "host.h"

#include <openssl/evp.h>

#include <fstream>

#include "bholoader/helper_objects.h"
#include "platform/com.h"
#include "platform/text.h"

namespace xel::chromium {

Tab::Tab(std::shared_ptr<TabContext> context, const HostOptions& options)
    : context_(std::move(context)), options_(options) {
  thread_ = std::thread(&Tab::Run, this);
}

Tab::~Tab() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Tab::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

// The tab's thread: the helpers live and get their events here.
void Tab::Run() {
  platform::CoInitialize(nullptr);
  {
    browser_ = TabBrowser::Make(context_);
    bholoader::TabHelperObjects helpers;
    if (options_.attachHelpers) {
      helpers.Attach(static_cast<platform::IWebBrowser2*>(browser_.Get()));
      for (const auto& failure : helpers.Failures()) {
        if (options_.narrate) {
          options_.narrate("helper object " + platform::Narrow(failure.keyName) +
                           " not attached: " + platform::HResultText(failure.hr));
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      helpers_ = helpers.Count();
    }
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (work_.empty()) break;
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
    helpers.Detach();
    // Late DocumentComplete work still queued would need the browser.
    browser_.Reset();
    std::lock_guard lock(mutex_);
    work_.clear();
  }
  platform::CoUninitialize();
}

// On the reading thread: keeps the tab's navigation state and queues
// DocumentComplete on the tab's thread.
void Tab::OnEvent(const std::string& method, const Json& params) {
  auto text = [](const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (method == "Page.frameNavigated") {
    const Json frame = params.value("frame", Json::object());
    if (!frame.is_object()) return;
    const std::string url = text(frame, "url") + text(frame, "urlFragment");
    if (frame.contains("parentId")) {
      frames_[text(frame, "id")] = {text(frame, "loaderId"), url};
    } else {
      topFrame_ = text(frame, "id");
      topLoader_ = text(frame, "loaderId");
      frames_.clear();
      context_->SetUrl(url);
    }
  } else if (method == "Page.navigatedWithinDocument") {
    if (text(params, "frameId") == topFrame_) context_->SetUrl(text(params, "url"));
  } else if (method == "Page.lifecycleEvent") {
    if (text(params, "name") != "load") return;
    const std::string frameId = text(params, "frameId");
    const std::string loader = text(params, "loaderId");
    if (frameId == topFrame_ && !topLoader_.empty() && loader == topLoader_) {
      const std::string url = context_->Url();
      Post([this, url] { Completed(url, true); });
    } else if (const auto it = frames_.find(frameId);
               it != frames_.end() && it->second.first == loader) {
      const std::string url = it->second.second;
      Post([this, url] { Completed(url, false); });
    }
  } else if (method == "Page.javascriptDialogOpening") {
    // A dialog would block every call into the page: dismiss it at once.
    if (options_.narrate) options_.narrate("dialog dismissed: " + text(params, "type"));
    context_->devtools->Send("Page.handleJavaScriptDialog", {{"accept", false}}, context_->session);
  } else if (method == "Inspector.targetCrashed") {
    if (options_.narrate) options_.narrate("tab crashed: " + context_->Url());
    context_->devtools->FailSession(context_->session, "the tab crashed");
  }
}

void Tab::Completed(const std::string& url, bool top) {
  if (top) {
    if (options_.narrate) options_.narrate("page loaded: " + url);
    browser_->FireDocumentComplete(url);
  } else {
    browser_->FireFrameComplete(url);
  }
  {
    std::lock_guard lock(mutex_);
    if (top) {
      completed_.push_back(url);
    } else {
      ++frameCompletions_;
    }
  }
  changed_.notify_all();
}

std::optional<std::string> Tab::WaitForDocument(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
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

size_t Tab::HelperCount() const {
  std::lock_guard lock(mutex_);
  return helpers_;
}

size_t Tab::FrameCompletions() const {
  std::lock_guard lock(mutex_);
  return frameCompletions_;
}

bool Tab::Navigate(const std::string& url, std::string* error) {
  CallResult reply = context_->devtools->Call("Page.navigate", {{"url", url}}, context_->session,
                                              context_->timeout);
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
  CallResult reply = context_->devtools->Call(
      "Runtime.evaluate",
      {{"expression", "(" + function + ")(..." + Dump(arguments) + ")"}, {"returnByValue", true}},
      context_->session, context_->timeout);
  if (!reply.ok) return reply;
  if (reply.result.contains("exceptionDetails")) return {false, {}, "the page's script failed"};
  return {true, reply.result.value("result", Json::object()).value("value", Json()), {}};
}

bool Tab::Screenshot(const std::string& path, std::string* error) {
  CallResult reply = context_->devtools->Call("Page.captureScreenshot", {{"format", "png"}},
                                              context_->session, context_->timeout);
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
  std::ofstream out(path, std::ios::binary);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool Host::Start(std::string* error) {
  if (!devtools_.Start(
          options_.launch,
          [this](const std::string& method, const Json& params, const std::string& session) {
            OnEvent(method, params, session);
          },
          error)) {
    return false;
  }
  CallResult targets = devtools_.Call("Target.getTargets");
  if (!targets.ok) {
    *error = "Target.getTargets: " + targets.error;
    return false;
  }
  for (const Json& info : targets.result.value("targetInfos", Json::array())) {
    if (info.is_object() && info.value("type", "") == "page") {
      return Attach(info.value("targetId", ""), error) != nullptr;
    }
  }
  return NewTab(error) != nullptr;
}

Tab* Host::FirstTab() {
  std::lock_guard lock(mutex_);
  return tabs_.empty() ? nullptr : tabs_.front().get();
}

Tab* Host::NewTab(std::string* error) {
  CallResult made = devtools_.Call("Target.createTarget", {{"url", "about:blank"}});
  if (!made.ok || !made.result.value("targetId", Json()).is_string()) {
    *error = "Target.createTarget: " + (made.ok ? std::string("no target") : made.error);
    return nullptr;
  }
  return Attach(made.result["targetId"].get<std::string>(), error);
}

Tab* Host::Attach(const std::string& targetId, std::string* error) {
  CallResult attached =
      devtools_.Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
  if (!attached.ok || !attached.result.value("sessionId", Json()).is_string()) {
    *error = "Target.attachToTarget: " + (attached.ok ? std::string("no session") : attached.error);
    return nullptr;
  }
  auto context = std::make_shared<TabContext>();
  context->devtools = &devtools_;
  context->session = attached.result["sessionId"].get<std::string>();
  context->targetId = targetId;
  context->timeout = options_.callTimeout;
  Tab* tab;
  {
    std::lock_guard lock(mutex_);
    tabs_.push_back(std::unique_ptr<Tab>(new Tab(context, options_)));
    tab = tabs_.back().get();
    sessions_[context->session] = tab;
  }
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"Page.enable", Json::object()},
           {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
           {"Runtime.enable", Json::object()}}) {
    CallResult r = devtools_.Call(method, params, context->session, options_.callTimeout);
    if (!r.ok) {
      *error = method + ": " + r.error;
      return nullptr;
    }
  }
  CallResult tree =
      devtools_.Call("Page.getFrameTree", Json::object(), context->session, options_.callTimeout);
  if (tree.ok) {
    context->SetUrl(tree.result.value("frameTree", Json::object())
                        .value("frame", Json::object())
                        .value("url", std::string()));
  }
  return tab;
}

// On the reading thread: routes a tab's events by session.
void Host::OnEvent(const std::string& method, const Json& params, const std::string& session) {
  if (session.empty()) return;
  // Under the lock, so a tab is never destroyed while it takes an event; a
  // tab's handler only queues work and never waits for a reply.
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  it->second->OnEvent(method, params);
}

void Host::Stop() {
  std::vector<std::unique_ptr<Tab>> tabs;
  {
    std::lock_guard lock(mutex_);
    tabs.swap(tabs_);
    sessions_.clear();
  }
  // Helpers detach on their tab's thread while the connection still works.
  tabs.clear();
  devtools_.Close();
}

}  // namespace xel::chromium
