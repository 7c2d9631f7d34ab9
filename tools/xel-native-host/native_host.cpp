#include "native_host.h"

#include <algorithm>

namespace xel::nativehost {

namespace {

using pagehost::PageChannel;

// The page channel of one tab: each request goes over the host's port to
// the extension's background, which carries it to the tab.
class NativeChannel final : public PageChannel {
 public:
  NativeChannel(NativeHost* host, long long tab) : host_(host), tab_(tab) {}
  CallResult Operate(const std::string& document, const std::string& operation,
                     const Json& arguments, std::chrono::milliseconds timeout) override {
    return host_->Request({{"kind", "call"},
                           {"tab", tab_},
                           {"document", document},
                           {"op", operation},
                           {"args", arguments}},
                          tab_, document, timeout);
  }
  void Release(const std::string& document, const Json& handles) override {
    host_->Notify({{"kind", "call"},
                   {"tab", tab_},
                   {"document", document},
                   {"op", "release"},
                   {"args", handles}});
  }
  CallResult Navigate(const std::string& url, std::chrono::milliseconds timeout) override {
    return host_->Request({{"kind", "navigate"}, {"tab", tab_}, {"url", url}}, tab_, {}, timeout);
  }
  CallResult WindowBounds(std::chrono::milliseconds timeout) override {
    return host_->Request({{"kind", "bounds"}, {"tab", tab_}}, tab_, {}, timeout);
  }

 private:
  NativeHost* host_;
  const long long tab_;
};

// The string member `key`, or empty.
std::string Text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A tab or frame number as the browser gives them: an integer from 0 up
// that JavaScript holds exactly (Firefox's frame numbers are large).
bool Number(const Json& object, const char* key, long long* value) {
  constexpr long long kLargest = (1LL << 53) - 1;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<unsigned long long>() > kLargest) return false;
  *value = it->get<long long>();
  return *value >= 0 && *value <= kLargest;
}

// A kind as it may appear in a log line: short, and printable only.
std::string Shown(const std::string& text) {
  std::string shown;
  for (char c : text.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  return shown;
}

// A document's identity as the content script makes it.
bool DocumentId(const std::string& document) { return !document.empty() && document.size() <= 64; }

}  // namespace

NativeHost::NativeHost(int in, int out, NativeHostOptions options)
    : in_(in), out_(out), options_(std::move(options)) {}

NativeHost::~NativeHost() {
  std::vector<std::shared_ptr<pagehost::TabModel>> tabs;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, tab] : tabs_) tabs.push_back(tab);
    tabs_.clear();
    for (auto& tab : closing_) tabs.push_back(tab);
    closing_.clear();
  }
  FailPending(-1, {}, "the browser closed the port");
  // Helpers detach on their tab's thread; calls they still make fail at once.
  for (auto& tab : tabs) {
    tab->Context()->SetClosed();
    tab->Stop(false);
  }
  tabs.clear();
}

void NativeHost::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void NativeHost::Refuse(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    ++refused_;
  }
  Log("refused " + why);
}

size_t NativeHost::Refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::shared_ptr<pagehost::TabModel> NativeHost::Tab(long long id) {
  std::lock_guard lock(mutex_);
  const auto it = tabs_.find(id);
  return it == tabs_.end() ? nullptr : it->second;
}

bool NativeHost::Write(const Json& message, std::string* error) {
  std::string framed;
  if (!Frame(message, &framed, error)) return false;
  std::lock_guard lock(writeMutex_);
  if (!WriteAll(out_, framed)) {
    *error = "the browser closed the port";
    return false;
  }
  return true;
}

CallResult NativeHost::Request(Json message, long long tab, const std::string& document,
                               std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  pending->tab = tab;
  pending->document = document;
  long long id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {false, {}, "the browser closed the port"};
    id = nextId_++;
    pending_[id] = pending;
  }
  message["id"] = id;
  std::string error;
  if (!Write(message, &error)) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return {false, {}, error};
  }
  CallResult result;
  {
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, timeout, [&] { return pending->done; })) {
      pending_.erase(id);
      result = {false, {}, Shown(Text(message, "kind")) + " timed out"};
    } else {
      result = pending->result;
    }
  }
  // Which request failed and why, never what it carried.
  if (!result.ok) {
    Log(Shown(Text(message, "kind")) + " " + Shown(Text(message, "op")) + " on tab " +
        std::to_string(tab) + " failed: " + result.error);
  }
  return result;
}

void NativeHost::Notify(Json message) {
  message["id"] = 0;
  std::string error;
  (void)Write(message, &error);
}

// Fails the calls in flight on `tab` (every tab when -1) except those on
// the document `keep` or on no document at all (when `keep` is set).
void NativeHost::FailPending(long long tab, const std::string& keep, const std::string& why) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = *it->second;
    const bool hit =
        (tab < 0 || p.tab == tab) && (keep.empty() || (!p.document.empty() && p.document != keep));
    if (hit) {
      p.done = true;
      p.result = {false, {}, why};
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  answered_.notify_all();
}

void NativeHost::Run() {
  for (;;) {
    Json message;
    std::string error;
    const ReadStatus status = ReadMessage(in_, &message, &error);
    if (status == ReadStatus::kClosed) break;
    if (status == ReadStatus::kRefused) {
      Refuse(error);
      continue;
    }
    Handle(message);
    // Closed tabs whose helpers are gone are let go of.
    std::lock_guard lock(mutex_);
    std::erase_if(closing_, [](const auto& tab) { return tab->HelpersDetached(); });
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  FailPending(-1, {}, "the browser closed the port");
  Log("the browser closed the port");
}

void NativeHost::Handle(const Json& message) {
  if (!message.is_object()) {
    Refuse("a message that is not an object");
    return;
  }
  const std::string kind = Text(message, "kind");
  if (kind == "reply") {
    long long id = 0;
    const auto idIt = message.find("id");
    if (idIt == message.end() || !idIt->is_number_integer() || (id = idIt->get<long long>()) <= 0) {
      Refuse("a reply without a request number");
      return;
    }
    const auto ok = message.find("ok");
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;  // late: nobody waits any more
    Pending& p = *it->second;
    p.done = true;
    if (ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
      p.result = {true, message.contains("result") ? message["result"] : Json(), {}};
    } else {
      p.result = {false, {}, "the extension answered: " + Shown(Text(message, "error"))};
    }
    pending_.erase(it);
    answered_.notify_all();
    return;
  }
  long long tab = 0;
  if (!Number(message, "tab", &tab)) {
    Refuse("a message of kind \"" + Shown(kind) + "\" without a tab");
    return;
  }
  if (kind == "tabOpened") {
    std::unique_lock lock(mutex_);
    if (closed_ || tabs_.contains(tab)) return;
    auto context = std::make_shared<pagehost::TabContext>();
    context->channel = std::make_shared<NativeChannel>(this, tab);
    context->timeout = options_.callTimeout;
    context->narrate = options_.log;
    auto model = std::make_shared<pagehost::TabModel>(
        context, options_.attachHelpers, options_.log,
        [log = options_.log, handled = options_.handled](const std::string& url) {
          if (handled) handled(url);
          if (log) log("page handled: " + url);
        });
    model->SetUp();
    tabs_[tab] = std::move(model);
    return;
  }
  if (kind != "commit" && kind != "complete" && kind != "tabClosed" && kind != "bounds") {
    Refuse("a message of unknown kind \"" + Shown(kind) + "\"");
    return;
  }
  std::shared_ptr<pagehost::TabModel> model = Tab(tab);
  if (!model) {
    Refuse("a message of kind \"" + kind + "\" for unknown tab " + std::to_string(tab));
    return;
  }
  if (kind == "tabClosed") {
    {
      std::lock_guard lock(mutex_);
      tabs_.erase(tab);
      closing_.push_back(model);
    }
    replaced_.erase(tab);
    model->Context()->SetClosed();
    FailPending(tab, {}, "the tab was closed");
    model->Stop(true);
    return;
  }
  if (kind == "bounds") {
    // The window's bounds changed (or the tab went to another window):
    // what the helpers read next.
    const auto bounds = message.find("bounds");
    if (bounds != message.end() && bounds->is_object()) {
      model->Context()->ForgetBounds();
      model->Context()->SetBounds(*bounds);
    } else {
      model->Context()->ForgetBounds();
    }
    return;
  }
  long long frame = 0;
  const std::string document = Text(message, "document");
  if (!Number(message, "frame", &frame) || !DocumentId(document)) {
    Refuse("a message of kind \"" + kind + "\" without its frame or document");
    return;
  }
  const std::string url = Text(message, "url");
  const std::shared_ptr<pagehost::TabContext>& context = model->Context();
  if (frame != 0) {
    if (kind == "complete") model->Complete(document, url, false);
    return;
  }
  std::deque<std::string>& replaced = replaced_[tab];
  const auto wasReplaced = std::find(replaced.begin(), replaced.end(), document);
  if (kind == "complete" && wasReplaced != replaced.end()) {
    // A late report of a document the tab has left: it never becomes the
    // tab's document again (only a commit, back from the cache, does).
    Log("ignored the completion of a document tab " + std::to_string(tab) + " has left");
    return;
  }
  // A top document the host has not seen commit (the extension came after
  // the page started) commits as it completes.
  if (kind == "commit" || document != context->Document()) {
    if (wasReplaced != replaced.end()) replaced.erase(wasReplaced);
    const std::string previous = context->Document();
    if (!previous.empty() && previous != document) {
      constexpr size_t kKeptReplaced = 64;
      if (replaced.size() >= kKeptReplaced) replaced.pop_front();
      replaced.push_back(previous);
    }
    context->Committed(document, url);
    // Calls still waiting on the documents before will never be answered
    // by them.
    FailPending(tab, document, "the page navigated away");
  }
  // The window's bounds as the extension knew them when the page completed.
  if (const auto bounds = message.find("bounds"); bounds != message.end() && bounds->is_object()) {
    context->SetBounds(*bounds);
  }
  if (kind == "complete") model->Complete(document, url, true);
}

}  // namespace xel::nativehost
