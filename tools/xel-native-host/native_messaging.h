// The native-messaging wire: each message is JSON, preceded by its length
// as a 32-bit number in the machine's byte order. The browser starts the
// host with its stdin and stdout as the port; stdout carries nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace xel::nativehost {

using Json = nlohmann::json;

// The browser takes no message above 1 MB from a host.
inline constexpr std::size_t kMaxToBrowser = 1024 * 1024 - 1;
// A message from the browser above this is refused (and skipped); nothing
// the extension sends comes near it.
inline constexpr std::size_t kMaxFromBrowser = 4 * 1024 * 1024;

enum class ReadStatus {
  kMessage,  // `message` holds a JSON value
  kRefused,  // a message was read and refused (`error` says why); go on
  kClosed,   // the port is closed
};

// Reads one message from `fd`. A message that is not JSON or too large is
// refused whole, so the next one is read from its own start.
ReadStatus ReadMessage(int fd, Json* message, std::string* error);

// The framed text of `message`; false (with `error`) when it is larger than
// the browser takes.
bool Frame(const Json& message, std::string* framed, std::string* error);

// Writes all of `bytes` to `fd`; false when the port is closed.
bool WriteAll(int fd, const std::string& bytes);

}  // namespace xel::nativehost
