#include "relyingparty/list_file.h"

#include <string>

#include "log/event_reporter.h"

#include "platform/files.h"
#include "platform/eventlog.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "relyingparty/list_format.h"
#include "relyingparty/sealed_list_file.h"

namespace xel::relyingparty {

namespace {
using namespace xel::platform;
}  // namespace

std::filesystem::path ListLockFilePath(const std::filesystem::path& listPath) {
  std::filesystem::path lock = listPath;
  lock += ".lock";
  return lock;
}

bool ReadListFileBytes(const std::filesystem::path& path, std::size_t maxSize,
                       std::string* bytes) {
  DWORD error = ReadWholeFile(path, maxSize, bytes);
  if (error == ERROR_NOT_ENOUGH_MEMORY) {
    // Only the file name: the folder is the user's and says nothing more.
    std::string text = "The list file " + path.filename().string() + " is larger than " +
                       std::to_string(maxSize) + " bytes; it was not loaded.";
    log::AddOnEventReporter().Report(EVENTLOG_WARNING_TYPE, Widen(text).c_str());
  }
  return error == ERROR_SUCCESS;
}

bool PlainListFile::Load(const std::filesystem::path& path, XELRelyingPartyList* list) {
  std::string bytes;
  if (!ReadListFileBytes(path, kMaxListFileBytes, &bytes)) return false;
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
  // parents are made as well. A failure shows later, when the file is used.
  (void)CreatePrivateDirectories(folder);
  return folder / fileName;
}

}  // namespace xel::relyingparty
