// Sealed list files: the plain serialised list inside the envelope
//
//   RC4 ciphertext of the n list bytes | HMAC-SHA-512 tag (64 bytes)
//
// under keys derived from the fixed list-file master key and IV that every
// installation and the list producer share. Loading opens and parses the
// bytes in memory; saving seals in memory and replaces the file atomically,
// so no plain copy of a list ever reaches the disk and a failed save leaves
// the previous list in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "relyingparty/list_file.h"

namespace xel::relyingparty {

// Seals plain list bytes. False when the envelope refuses them (a list too
// large for a 32-bit length).
[[nodiscard]] bool SealListBytes(std::string_view plain, std::string* sealed);
// Opens sealed bytes; false when they are too short, were sealed under
// another key, or were changed in any way (the tag does not match).
[[nodiscard]] bool UnsealListBytes(std::string_view sealed, std::string* plain);

// Reads the sealed file at `path` into `list` (passed empty). A missing,
// unreadable, truncated or tampered file, or one that is not a list, leaves
// the list empty (or partly filled, as the reader leaves it); false says so.
bool LoadListFile(const std::filesystem::path& path, XELRelyingPartyList* list);
// Seals the list and replaces the file with it; true only when the new
// file is complete.
[[nodiscard]] bool SaveListFile(const std::filesystem::path& path, const XELRelyingPartyList& list);

class SealedListFile : public ListFile {
 public:
  bool Load(const std::filesystem::path& path, XELRelyingPartyList* list) override {
    return LoadListFile(path, list);
  }
  [[nodiscard]] bool Save(const std::filesystem::path& path,
                          const XELRelyingPartyList& list) override {
    return SaveListFile(path, list);
  }
};

}  // namespace xel::relyingparty
