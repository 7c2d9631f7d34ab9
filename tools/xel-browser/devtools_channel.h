// The page channel of one Chromium tab over the DevTools protocol. The
// named DOM operations run in a world of the host's own in each top-level
// document, as an add-on's content scripts do: Chromium makes that world
// with the operations' file in it as each document starts, and each
// operation is one Runtime.evaluate of a call by name with JSON-encoded
// arguments, answered by value. A page of no interest to the helpers costs
// no call at all; the first operation in a document asks once for the
// world's context.
#pragma once

#include <mutex>
#include <string>

#include "devtools.h"
#include "page_channel.h"

namespace xel::chromium {

class DevToolsChannel final : public pagehost::PageChannel {
 public:
  DevToolsChannel(DevTools* devtools, std::string session, std::string targetId)
      : devtools_(devtools), session_(std::move(session)), targetId_(std::move(targetId)) {}

  CallResult Operate(const std::string& document, const std::string& operation,
                     const Json& arguments, std::chrono::milliseconds timeout) override;
  void Release(const std::string& document, const Json& handles) override;
  CallResult Navigate(const std::string& url, std::chrono::milliseconds timeout) override;
  CallResult WindowBounds(std::chrono::milliseconds timeout) override;
  void EndHungScript(std::chrono::milliseconds timeout) override;

  // Has Chromium make the host's world, with the operations in it, in every
  // top-level document that starts from now on (at the tab's set-up, while
  // its target still waits).
  CallResult InstallOperations(std::chrono::milliseconds timeout);

 private:
  // The execution context of the host's world in `document`, 0 when it is
  // not known yet.
  int World(const std::string& document) const;
  void SetWorld(const std::string& document, int context);
  // The context of the host's world in `document` (Chromium gives the one
  // it made as the document started); 0 when that fails.
  int FindWorld(const std::string& document, std::chrono::milliseconds timeout);
  // Evaluates the operations' file in `context` (a document that started
  // before they were installed); false when that fails.
  bool LoadOperations(const std::string& document, int context, std::chrono::milliseconds timeout);

  DevTools* devtools_;
  const std::string session_;
  const std::string targetId_;  // also the top frame's ID
  mutable std::mutex mutex_;
  std::string worldDocument_;
  int world_ = 0;
};

}  // namespace xel::chromium
