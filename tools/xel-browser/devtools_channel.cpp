#include "devtools_channel.h"

namespace xel::chromium {

namespace {

// The host's world in each document: it sees the DOM's own methods and
// properties, whatever the page's scripts redefine, while events it
// dispatches reach the page's listeners.
constexpr char kWorldName[] = "xel-browser";

// The call of `operation`, answered as {"v": its result}, or as {"m": 1}
// when the world has no operations (only the world's own object counts: an
// element with the same ID is a property of every world's window, found
// through its prototype).
std::string Expression(const std::string& operation, const Json& arguments) {
  return "(o=>o!==undefined&&o.value!==null&&typeof o.value==='object'&&"
         "typeof o.value.run==='function'?{v:o.value.run(" +
         Dump(operation) + "," + Dump(arguments) +
         ")}:{m:1})(Object.getOwnPropertyDescriptor(globalThis,'XelDomOperations'))";
}

}  // namespace

int DevToolsChannel::World(const std::string& document) const {
  std::lock_guard lock(mutex_);
  return document == worldDocument_ ? world_ : 0;
}

void DevToolsChannel::SetWorld(const std::string& document, int context) {
  std::lock_guard lock(mutex_);
  worldDocument_ = document;
  world_ = context;
}

CallResult DevToolsChannel::InstallOperations(std::chrono::milliseconds timeout) {
  return devtools_->Call(
      "Page.addScriptToEvaluateOnNewDocument",
      {{"source", std::string(pagehost::kDomOperationsScript)}, {"worldName", kWorldName}},
      session_, timeout);
}

int DevToolsChannel::FindWorld(const std::string& document, std::chrono::milliseconds timeout) {
  if (const int world = World(document); world != 0) return world;
  // A world of the same name in the same document is the same world.
  CallResult made = devtools_->Call("Page.createIsolatedWorld",
                                    {{"frameId", targetId_}, {"worldName", kWorldName}}, session_,
                                    timeout, document);
  if (!made.ok || !made.result.value("executionContextId", Json()).is_number_integer()) return 0;
  const int context = made.result["executionContextId"].get<int>();
  SetWorld(document, context);
  return context;
}

bool DevToolsChannel::LoadOperations(const std::string& document, int context,
                                     std::chrono::milliseconds timeout) {
  CallResult loaded = devtools_->Call(
      "Runtime.evaluate",
      {{"expression", std::string(pagehost::kDomOperationsScript)}, {"contextId", context}},
      session_, timeout, document);
  return loaded.ok && !loaded.result.contains("exceptionDetails");
}

CallResult DevToolsChannel::Operate(const std::string& document, const std::string& operation,
                                    const Json& arguments, std::chrono::milliseconds timeout) {
  const int world = FindWorld(document, timeout);
  if (world == 0) return {false, {}, "the page's world cannot be made"};
  const std::string expression = Expression(operation, arguments);
  for (bool loaded = false;; loaded = true) {
    CallResult reply =
        devtools_->Call("Runtime.evaluate",
                        {{"expression", expression}, {"contextId", world}, {"returnByValue", true}},
                        session_, timeout, document);
    if (!reply.ok) {
      // The world went with a document we have not heard of yet.
      if (reply.error.find("context") != std::string::npos) SetWorld({}, 0);
      return reply;
    }
    if (reply.result.contains("exceptionDetails")) return {false, {}, "the operation failed"};
    const Json value = reply.result.value("result", Json::object()).value("value", Json());
    if (!value.is_object()) return {false, {}, "the operation failed"};
    if (!value.contains("m")) return {true, value.value("v", Json()), {}};
    // A document that started before the operations were installed.
    if (loaded || !LoadOperations(document, world, timeout)) {
      return {false, {}, "the page's world cannot be made"};
    }
  }
}

void DevToolsChannel::Release(const std::string& document, const Json& handles) {
  const int world = World(document);
  if (world == 0) return;
  devtools_->Send("Runtime.evaluate",
                  {{"expression", Expression("release", handles)}, {"contextId", world}}, session_);
}

CallResult DevToolsChannel::Navigate(const std::string& url, std::chrono::milliseconds timeout) {
  CallResult reply = devtools_->Call("Page.navigate", {{"url", url}}, session_, timeout);
  if (reply.ok && reply.result.contains("errorText")) {
    return {false, {}, reply.result.value("errorText", std::string("navigation failed"))};
  }
  return reply;
}

CallResult DevToolsChannel::WindowBounds(std::chrono::milliseconds timeout) {
  CallResult reply =
      devtools_->Call("Browser.getWindowForTarget", {{"targetId", targetId_}}, {}, timeout);
  if (!reply.ok) return reply;
  return {true, reply.result.value("bounds", Json()), {}};
}

void DevToolsChannel::EndHungScript(std::chrono::milliseconds timeout) {
  // Answered once the script is stopped; the navigation goes after it, as a
  // page busy in a script of its own would not let the navigation through.
  devtools_->Call("Runtime.terminateExecution", Json::object(), session_, timeout);
}

}  // namespace xel::chromium
