// The narrow channel between the page objects of a tab and the browser that
// shows it. Everything the add-on asks of a page goes through one of these
// calls: a named DOM operation in the tab's top document (the operations are
// the ones of dom_operations.js, carried out on a handle table of its own in
// that document), a navigation, or the window's bounds. Two channels exist:
// DevTools (xel-browser drives Chromium itself) and native messaging
// (xel-native-host, where the extension is the host's hands in the page).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace xel::pagehost {

using Json = nlohmann::json;

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10000};

// The outcome of one call: `ok` with the reply's result, or an error text.
struct CallResult {
  bool ok = false;
  Json result;
  std::string error;
};

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Runs the named operation in `document` (the identity of a top-level
  // document as the channel reported it) with the JSON arguments; the
  // operation's result by value. Fails when that document is gone.
  virtual CallResult Operate(const std::string& document, const std::string& operation,
                             const Json& arguments, std::chrono::milliseconds timeout) = 0;
  // Lets go of handles of `document` that nobody holds any more; no reply.
  virtual void Release(const std::string& document, const Json& handles) = 0;
  // Takes the tab to `url` as a typed address would.
  virtual CallResult Navigate(const std::string& url, std::chrono::milliseconds timeout) = 0;
  // The window's bounds: {"left","top","width","height"} in screen pixels.
  virtual CallResult WindowBounds(std::chrono::milliseconds timeout) = 0;
  // Stops a script of the current document that never returned, before the
  // tab goes elsewhere (a channel that cannot does nothing).
  virtual void EndHungScript(std::chrono::milliseconds) {}
};

// The text of dom_operations.js, as xel-browser injects it.
extern const char kDomOperationsScript[];

}  // namespace xel::pagehost
