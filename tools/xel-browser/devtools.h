// The DevTools protocol over a pipe to a Chromium process of our own: the
// process is started with --remote-debugging-pipe, commands go out on its
// fd 3 and replies and events come back on its fd 4, each message JSON
// ended by a NUL byte. One thread reads; any thread may call.
//
// Every call waits at most its time-out; a reply that comes later is
// dropped. A crashed tab fails the calls in flight on its session, and the
// end of the pipe fails every call. Events are handed to one handler on the
// reading thread, which must never wait for a reply itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "page_channel.h"

namespace xel::chromium {

using pagehost::CallResult;
using pagehost::Json;
using pagehost::kDefaultCallTimeout;

// Messages from Chromium above this size end the connection.
inline constexpr std::size_t kMaxMessageBytes = 128u << 20;

struct LaunchOptions {
  std::string program = "/usr/lib/chromium/chromium";
  bool headless = false;
  std::filesystem::path profile;  // --user-data-dir
  // Off by default: going back then loads the page anew, as the add-on
  // expects of a browser. A restore from the cache also counts as a
  // completed document when it is on.
  bool backForwardCache = false;
  std::vector<std::string> extraArguments;
};

class DevTools {
 public:
  using EventHandler = std::function<void(const std::string& method, const Json& params,
                                          const std::string& session)>;

  DevTools() = default;
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;
  ~DevTools();

  // Starts Chromium; false with `error` when it cannot be started or does
  // not answer Browser.getVersion in time.
  bool Start(const LaunchOptions& options, EventHandler handler, std::string* error);
  // `document` tags a call that works on one document of the session (its
  // loader ID): such calls fail when another document commits.
  CallResult Call(const std::string& method, Json params = Json::object(),
                  const std::string& session = {},
                  std::chrono::milliseconds timeout = kDefaultCallTimeout,
                  const std::string& document = {});
  // Sends a command whose reply nobody waits for.
  void Send(const std::string& method, Json params = Json::object(),
            const std::string& session = {});
  // Fails the calls in flight on `session` (the tab crashed or went away).
  void FailSession(const std::string& session, const std::string& why);
  // Fails the calls in flight on `session` that were tagged with a document
  // other than `current` (the tab committed `current`; the others are gone,
  // and a renderer that was swapped out would never answer).
  void FailOtherDocuments(const std::string& session, const std::string& current,
                          const std::string& why);
  // Browser.close, then waits for the process (killing it after a while).
  void Close();
  bool Connected() const;
  std::string Version() const { return version_; }

 private:
  struct Pending {
    std::string session;
    std::string document;
    bool done = false;
    CallResult result;
  };
  int Write(const std::string& method, Json params, const std::string& session,
            std::shared_ptr<Pending> pending);
  void ReadLoop();
  void Dispatch(const std::string& message);
  void FailAll(const std::string& why);
  // Fails the calls in flight that `which` picks, with `why`.
  void FailPending(const std::function<bool(const Pending&)>& which, const std::string& why);
  void CloseCommands();

  pid_t pid_ = -1;
  int toChrome_ = -1;
  int fromChrome_ = -1;
  std::thread reader_;
  EventHandler handler_;
  std::string version_;

  mutable std::mutex mutex_;
  std::condition_variable replied_;
  std::map<int, std::shared_ptr<Pending>> pending_;
  int nextId_ = 1;
  bool connected_ = false;
  std::mutex writeMutex_;  // guards writes and toChrome_ once started
};

// The text of JSON for the wire: bytes that are not UTF-8 are replaced.
std::string Dump(const Json& json);

// A message as XEL_DEVTOOLS_TRACE shows it: the strings that may carry
// what a person typed or saw (arguments' and results' values, scripts'
// text, screenshots) only as their length.
std::string TraceText(const Json& message);

// `text` (JSON) with every \uD800-\uDFFF escape that is not part of a
// high+low pair replaced by \uFFFD. Chromium writes a page string's unpaired
// UTF-16 surrogates so, and the JSON parser refuses them.
std::string ReplaceLoneSurrogates(std::string_view text);

}  // namespace xel::chromium
