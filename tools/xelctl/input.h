// Reading the files and the standard input a command is given. Every input
// has a size limit of its own, so a wrong argument (a disk image, a device,
// an endless pipe) gives an error instead of exhausting memory; only regular
// files are opened, so a FIFO or a device named as a file never blocks.
#pragma once

#include <cstddef>
#include <string>

namespace xelctl {

// Limits, each well above what a real input of its kind holds.
inline constexpr std::size_t kMaxTokenFileBytes = 1024 * 1024;  // a provisioning response
inline constexpr std::size_t kMaxJsonListBytes = 32 * 1024 * 1024;  // a list as JSON
inline constexpr std::size_t kMaxSecretFileBytes = 4096;  // an activation code or a secret

// Reads the whole file, or standard input for "-", when it holds at most
// `maxSize` bytes. False with a message naming the input otherwise.
bool ReadInput(const std::string& path, std::size_t maxSize, std::string* bytes,
               std::string* error);

// Reads a secret (an activation code, a Base64 secret) from a file or from
// standard input ("-"): one line, its line end dropped. The buffers that
// held it are wiped. False with a message when it cannot be read, is too
// long or is empty.
bool ReadSecretInput(const std::string& path, const char* what, std::string* secret,
                     std::string* error);

// The name an input goes by in messages.
std::string InputName(const std::string& path);

}  // namespace xelctl
