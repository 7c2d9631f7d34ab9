// The page channel of one Chromium tab over the DevTools protocol. The
// named DOM operations run in a world of the host's own in each top-level
// document, as an add-on's content scripts do: the operations' file is
// evaluated there once per document, and each operation is one
// Runtime.evaluate of a call by name with JSON-encoded arguments, answered
// by value.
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

  // Makes the host's world in `document`, with the operations in it, unless
  // there is one; false when that fails.
  bool PrepareWorld(const std::string& document, std::chrono::milliseconds timeout);

 private:
  // The execution context of the host's world in `document`, 0 when there
  // is none yet.
  int World(const std::string& document) const;
  void SetWorld(const std::string& document, int context);

  DevTools* devtools_;
  const std::string session_;
  const std::string targetId_;  // also the top frame's ID
  mutable std::mutex mutex_;
  std::string worldDocument_;
  int world_ = 0;
};

}  // namespace xel::chromium
