// The host the browser starts for the extension: it reads the extension's
// messages from the port, keeps a tab model (with the registered helper
// objects, on a thread of its own) for every tab the extension tells of,
// fires DocumentComplete for top-level documents and frames, and carries
// the helpers' DOM calls to the tab's top document and back over the same
// port.
//
// Every call waits at most its time-out; a late answer is dropped. A closed
// tab fails its calls in flight, a newly committed document fails the calls
// on the ones before, and a document that let a call time out fails the
// next ones at once. Bad input is refused and logged and never ends the
// host; what calls carry (values typed, codes) is never logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native_messaging.h"
#include "page_channel.h"
#include "tab_model.h"

namespace xel::nativehost {

using pagehost::CallResult;

struct NativeHostOptions {
  bool attachHelpers = true;
  std::chrono::milliseconds callTimeout = pagehost::kDefaultCallTimeout;
  // Where log lines go (one call per line, from any thread).
  std::function<void(const std::string&)> log;
  // Told of each top-level document whose DocumentComplete the helpers
  // have returned from, with its address as logs show it (on the tab's
  // thread; for measurements).
  std::function<void(const std::string& url)> handled;
};

class NativeHost {
 public:
  // `in` and `out`: the port (stdin and stdout of the host program).
  NativeHost(int in, int out, NativeHostOptions options);
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  ~NativeHost();

  // Reads and handles messages until the port closes; then fails what is in
  // flight and detaches every tab's helpers.
  void Run();

  // A request to the extension about `tab` and, for a DOM call, the
  // document it works on; waits for the answer.
  CallResult Request(Json message, long long tab, const std::string& document,
                     std::chrono::milliseconds timeout);
  // A request whose answer nobody waits for.
  void Notify(Json message);

  // The model of a tab the extension told of (null when there is none).
  std::shared_ptr<pagehost::TabModel> Tab(long long id);
  // How many messages were refused so far.
  size_t Refused() const;

 private:
  struct Pending {
    long long tab = 0;
    std::string document;
    bool done = false;
    CallResult result;
  };
  void Handle(const Json& message);
  void Refuse(const std::string& why);
  void Log(const std::string& line) const;
  void FailPending(long long tab, const std::string& keep, const std::string& why);
  bool Write(const Json& message, std::string* error);

  const int in_;
  const int out_;
  NativeHostOptions options_;
  std::mutex writeMutex_;

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<long long, std::shared_ptr<Pending>> pending_;
  long long nextId_ = 1;
  bool closed_ = false;
  std::map<long long, std::shared_ptr<pagehost::TabModel>> tabs_;
  // Closed tabs, kept until their thread has detached the helpers (a
  // helper may still be busy in a DocumentComplete of its own).
  std::vector<std::shared_ptr<pagehost::TabModel>> closing_;
  size_t refused_ = 0;
  // The latest top documents each tab has left (the reading thread's own):
  // a late completion of one of them is ignored.
  std::map<long long, std::deque<std::string>> replaced_;
};

}  // namespace xel::nativehost
