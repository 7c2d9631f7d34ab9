// Where the list files live and how a list is loaded from and saved to one.
//
// The managers reach the files only through ListFile, so the file's wrapping
// (sealed for the process-wide managers, plain for tools and tests) is the
// caller's choice and never the managers' concern.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "relyingparty/relying_party.h"

namespace xel::relyingparty {

inline constexpr std::string_view kRelyingPartyListFileName = "Xel.xwl";
inline constexpr std::string_view kIdListFileName = "Xid.xwl";

// Larger list files are not read: the list loads as the empty list and a
// warning is reported. A member list describes hundreds of sites, each in a
// few hundred bytes (a site with its sign-in, code and registration pages
// takes about 430 bytes), so 4 MiB holds some ten thousand sites. Every
// browser process keeps the list in memory, at most about nine times its
// file size, so the bound also bounds what a hostile file can cost.
inline constexpr std::size_t kMaxListFileBytes = 4u * 1024 * 1024;

// The lock file beside a list file that orders the read-change-write of its
// savers across processes.
std::filesystem::path ListLockFilePath(const std::filesystem::path& listPath);

// Reads a list file's bytes, at most `maxSize` of them. A larger file is not
// read: a warning names it and false is returned, as for a missing or
// unreadable file. Only a regular file is read.
bool ReadListFileBytes(const std::filesystem::path& path, std::size_t maxSize, std::string* bytes);

class ListFile {
 public:
  virtual ~ListFile() = default;
  // Fills `list` (passed empty) from the file. A missing, unreadable or
  // malformed file leaves it empty or partly filled, as the reader leaves it;
  // false tells the caller so, for diagnostics only.
  virtual bool Load(const std::filesystem::path& path, XELRelyingPartyList* list) = 0;
  // Replaces the file with the list; true only when the new file is complete.
  [[nodiscard]] virtual bool Save(const std::filesystem::path& path,
                                  const XELRelyingPartyList& list) = 0;
  // The version of the file now: a saver re-reads the file when it differs
  // from the version its list came from.
  virtual platform::FileStamp Stamp(const std::filesystem::path& path) {
    return platform::GetFileStamp(path);
  }
  // Takes the lock that orders the read-change-write of the file's savers
  // across processes (the lock file beside it); `lock` holds it until it is
  // released or destroyed. False when it could not be had.
  [[nodiscard]] virtual bool Lock(const std::filesystem::path& path, platform::ProcessLock* lock) {
    return lock->Acquire(ListLockFilePath(path)) == platform::ERROR_SUCCESS;
  }
};

// The plain serialised form, saved atomically (temporary file, flush, rename).
class PlainListFile : public ListFile {
 public:
  bool Load(const std::filesystem::path& path, XELRelyingPartyList* list) override;
  [[nodiscard]] bool Save(const std::filesystem::path& path,
                          const XELRelyingPartyList& list) override;
};

// The list-file layer the process-wide managers use: sealed files.
std::shared_ptr<ListFile> DefaultListFile();

// B/Kestrix/<fileName>, B being the user's LocalAppDataLow folder or, when
// that cannot be had, the LocalAppData folder (created). B/Kestrix is
// created each time (errors ignored), private to the user like every folder
// made on the way. Empty when neither folder is known.
std::filesystem::path ListFilePath(std::string_view fileName);

}  // namespace xel::relyingparty
