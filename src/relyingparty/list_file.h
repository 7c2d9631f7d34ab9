// Where the list files live and how a list is loaded from and saved to one.
//
// The managers reach the files only through ListFile, so the file's wrapping
// (sealed for the process-wide managers, plain for tools and tests) is the
// caller's choice and never the managers' concern.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "relyingparty/relying_party.h"

namespace xel::relyingparty {

inline constexpr std::string_view kRelyingPartyListFileName = "Xel.xwl";
inline constexpr std::string_view kIdListFileName = "Xid.xwl";

// Larger list files are not read: a site list of this size is far beyond any
// member list, and the bound keeps a damaged file from exhausting memory.
inline constexpr std::size_t kMaxListFileBytes = 256u * 1024 * 1024;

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
// created each time (errors ignored). Empty when neither folder is known.
std::filesystem::path ListFilePath(std::string_view fileName);

}  // namespace xel::relyingparty
