/*
 * Reads and writes native-messaging frames over raw file descriptors. ReadMessage pulls a
 * four-byte length and then that many bytes through ReadExactly, while Frame and WriteAll build
 * and send the reverse. Both directions retry reads or writes that a signal interrupts. Both treat
 * end of input, or a read or write that moves no bytes, as a closed port, so a short read is never
 * mistaken for a message.
 */
#include "native_messaging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xel::nativehost {

namespace {

// Reads exactly `size` bytes into `buffer` (or discards them when it is
// null); false at the end of the input.
bool ReadExactly(int fd, char* buffer, std::size_t size) {
  // Oversized frames are discarded through this 64 KiB stack buffer in chunks, so skipping one
  // costs no heap but several reads.
  char sink[65536];
  std::size_t done = 0;
  while (done < size) {
    char* into = buffer != nullptr ? buffer + done : sink;
    const std::size_t want = buffer != nullptr ? size - done : std::min(size - done, sizeof sink);
    const ssize_t n = read(fd, into, want);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is end of input, and any other error is handled the same way: the caller sees a
    // closed port.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ReadStatus ReadMessage(int fd, Json* message, std::string* error) {
  std::uint32_t length = 0;
  if (!ReadExactly(fd, reinterpret_cast<char*>(&length), sizeof length)) return ReadStatus::kClosed;
  // The oversized body is still consumed, so the next length prefix is read from its own start and
  // the stream stays aligned.
  if (length > kMaxFromBrowser) {
    if (!ReadExactly(fd, nullptr, length)) return ReadStatus::kClosed;
    *error = "a message of " + std::to_string(length) + " bytes is too large";
    return ReadStatus::kRefused;
  }
  std::string text(length, '\0');
  if (!ReadExactly(fd, text.data(), length)) return ReadStatus::kClosed;
  *message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message->is_discarded()) {
    *error = "a message of " + std::to_string(length) + " bytes is not JSON";
    return ReadStatus::kRefused;
  }
  return ReadStatus::kMessage;
}

bool Frame(const Json& message, std::string* framed, std::string* error) {
  // Invalid UTF-8 in strings is replaced rather than thrown on, so a message fails to frame only
  // when it is too large.
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxToBrowser) {
    *error = "the message is too large for the browser";
    return false;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  framed->assign(reinterpret_cast<const char*>(&length), sizeof length);
  framed->append(text);
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace xel::nativehost
