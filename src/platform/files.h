// Whole-file reads and atomic whole-file replacement.
//
// Files whose loss would lose data are never rewritten in place: the new
// content goes to a temporary file in the same folder, is flushed to disk,
// and is renamed over the old file, so a reader sees either the old or the
// new content and a crash in the middle leaves the old file intact.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace xel::platform {

// Reads the whole file. ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_NOT_ENOUGH_MEMORY when it is larger than `maxSize` (nothing is
// returned then), ERROR_ACCESS_DENIED when it cannot be opened or is not a
// regular file, ERROR_READ_FAULT on an I/O error.
[[nodiscard]] DWORD ReadWholeFile(const std::filesystem::path& path, std::size_t maxSize,
                                  std::string* bytes);

// Replaces the file with `bytes` atomically (temporary file, fsync, rename,
// fsync of the folder). The file gets mode 0600 when it is new and keeps its
// mode when it is replaced. ERROR_SUCCESS, or ERROR_ACCESS_DENIED,
// ERROR_PATH_NOT_FOUND, ERROR_WRITE_FAULT; on failure the old file is left as
// it was and no temporary file remains.
[[nodiscard]] DWORD ReplaceFileAtomically(const std::filesystem::path& path,
                                          std::string_view bytes);

}  // namespace xel::platform
