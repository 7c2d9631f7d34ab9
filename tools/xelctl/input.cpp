/*
 * Reads a command's input from a named file or from standard input, under a byte limit given per
 * call, and turns each failure into a message naming the input. ReadSecretInput builds on
 * ReadInput with the secret limit, keeps one line and wipes its temporary copy.
 */
#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/crypt.h"
#include "platform/files.h"

namespace xelctl {

namespace {

// Uses the largest unit that divides the limit exactly: 4194304 gives "4 MiB", 4096 gives "4 KiB"
// and 1000 gives "1000 bytes".
std::string LimitText(std::size_t maxSize) {
  if (maxSize % (1024 * 1024) == 0) return std::to_string(maxSize / (1024 * 1024)) + " MiB";
  if (maxSize % 1024 == 0) return std::to_string(maxSize / 1024) + " KiB";
  return std::to_string(maxSize) + " bytes";
}

// Standard input up to one byte past the limit, which tells "too long".
bool ReadStandardInput(std::size_t maxSize, std::string* bytes, std::string* error) {
  bytes->clear();
  char buffer[65536];
  for (;;) {
    // Inside the loop the size is at most maxSize, since anything more returns. So this never
    // underflows and always asks for at least one byte. With maxSize 4096 it reads at most 4097
    // bytes, enough to prove the input too long without draining the rest.
    const std::size_t want = std::min(sizeof buffer, maxSize + 1 - bytes->size());
    const ssize_t got = ::read(STDIN_FILENO, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "standard input: " + std::string(std::strerror(errno));
      return false;
    }
    if (got == 0) return true;
    bytes->append(buffer, static_cast<std::size_t>(got));
    if (bytes->size() > maxSize) {
      // Wiped before clearing, since secrets arrive through this path too.
      xel::platform::SecureZero(bytes->data(), bytes->size());
      bytes->clear();
      *error = "standard input: more than " + LimitText(maxSize) + ", the limit for this input";
      return false;
    }
  }
}

}  // namespace

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

bool ReadInput(const std::string& path, std::size_t maxSize, std::string* bytes,
               std::string* error) {
  if (path == "-") return ReadStandardInput(maxSize, bytes, error);
  // stat, unlike open, never blocks on a FIFO.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = path + ": " + (ec ? ec.message() : "no such file");
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    *error = path + ": is a folder";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *error = path + ": not a regular file (only files and standard input are read)";
    return false;
  }
  // ERROR_NOT_ENOUGH_MEMORY is taken to mean the file exceeds maxSize.
  switch (xel::platform::ReadWholeFile(path, maxSize, bytes)) {
    case xel::platform::ERROR_SUCCESS:
      return true;
    case xel::platform::ERROR_NOT_ENOUGH_MEMORY:
      *error = path + ": larger than " + LimitText(maxSize) + ", the limit for this input";
      return false;
    case xel::platform::ERROR_ACCESS_DENIED:
      *error = path + ": cannot be opened (permission denied)";
      return false;
    default:
      *error = path + ": cannot be read";
      return false;
  }
}

bool ReadSecretInput(const std::string& path, const char* what, std::string* secret,
                     std::string* error) {
  std::string bytes;
  if (!ReadInput(path, kMaxSecretFileBytes, &bytes, error)) return false;
  // One line: a final line end is not part of the secret.
  std::size_t end = bytes.size();
  // Drops at most one trailing "\n" and then one "\r". "abc\r\n" gives end 3. "abc\n\n" gives end
  // 4 and then fails the one-line test.
  if (end > 0 && bytes[end - 1] == '\n') --end;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  const bool oneLine = bytes.find_first_of("\r\n") >= end;
  if (oneLine && end > 0) secret->assign(bytes, 0, end);
  // The copy is wiped whatever the outcome. *secret is written only when it holds one non-empty
  // line.
  xel::platform::SecureZero(bytes.data(), bytes.size());
  if (end == 0) {
    *error = InputName(path) + ": the " + what + " is empty";
    return false;
  }
  if (!oneLine) {
    *error = InputName(path) + ": the " + what + " must be one line";
    return false;
  }
  return true;
}

}  // namespace xelctl
