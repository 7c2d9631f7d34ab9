#include "relyingparty/list_file.h"

#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"
#include "relyingparty/list_format.h"
#include "relyingparty/sealed_list_file.h"

namespace xel::relyingparty {

namespace {
using namespace xel::platform;
}  // namespace

bool PlainListFile::Load(const std::filesystem::path& path, XELRelyingPartyList* list) {
  std::string bytes;
  if (ReadWholeFile(path, kMaxListFileBytes, &bytes) != ERROR_SUCCESS) return false;
  return ReadRelyingPartyList(bytes, list).status == ListReadStatus::Complete;
}

bool PlainListFile::Save(const std::filesystem::path& path, const XELRelyingPartyList& list) {
  if (path.empty()) return false;
  return ReplaceFileAtomically(path, WriteRelyingPartyList(list)) == ERROR_SUCCESS;
}

std::shared_ptr<ListFile> DefaultListFile() {
  static const std::shared_ptr<ListFile> file = std::make_shared<SealedListFile>();
  return file;
}

std::filesystem::path ListFilePath(std::string_view fileName) {
  std::u16string base;
  if (FAILED(SHGetKnownFolderPath(KnownFolder::LocalAppDataLow, &base)) || base.empty()) {
    if (!SHGetSpecialFolderPathW(CSIDL_LOCAL_APPDATA, &base, TRUE) || base.empty()) return {};
  }
  std::filesystem::path folder = ToPath(base) / "Kestrix";
  // The known folder itself may not exist yet on a fresh account, so its
  // parents are made as well.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / fileName;
}

}  // namespace xel::relyingparty
