#include "store/FileResource.h"

#include <mutex>

#include "log/nq_log.h"
#include "platform/crypt.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::store {

namespace {

// A store file is small; anything beyond this is not a store.
constexpr std::size_t kMaxStoreSize = 64u << 20;

// The low-integrity sibling of the local application-data folder.
bool StoreFolder(std::filesystem::path* folder) {
  std::u16string local;
  if (platform::FAILED(platform::SHGetFolderPathW(platform::CSIDL_LOCAL_APPDATA, &local))) {
    return false;
  }
  local += u"Low";
  *folder = platform::ToPath(local) / "Kestrix" / "XELAccessToolbar";
  return true;
}

// The store folder this process has made (or found) already: the folders
// are made once per process, not on every operation. A folder removed
// meanwhile shows when the lock file cannot be opened in it, and is made
// again then.
struct MadeFolder {
  std::mutex mutex;
  std::filesystem::path folder;
};
MadeFolder& Made() {
  static MadeFolder* made = new MadeFolder;  // kept for the process's life
  return *made;
}

bool FolderMade(const std::filesystem::path& folder) {
  std::lock_guard hold(Made().mutex);
  return Made().folder == folder;
}

void SetFolderMade(const std::filesystem::path& folder) {
  std::lock_guard hold(Made().mutex);
  Made().folder = folder;
}

}  // namespace

std::filesystem::path CredentialStorePath() {
  std::filesystem::path folder;
  if (!StoreFolder(&folder)) return {};
  return folder / "CredentialStore";
}

void CFileResource::LogError(int line, const char16_t* message, const CNQStoreError& error) const {
  if (log_) log_->Log(line, "FileResource.cpp", u"STORE", u"ERROR", message, error.Render());
}

bool CFileResource::GetFileName(std::filesystem::path* path, CNQStoreError* error) {
  std::filesystem::path folder;
  platform::DWORD rc = platform::ERROR_PATH_NOT_FOUND;
  if (!StoreFolder(&folder) || (!FolderMade(folder) && (rc = platform::CreatePrivateDirectories(
                                                            folder)) != platform::ERROR_SUCCESS)) {
    error->Set(kStoreInternal, static_cast<std::int32_t>(rc));
    LogError(__LINE__, u"CFileResource::GetFileName: Store folder could not be created: %s",
             *error);
    return false;
  }
  SetFolderMade(folder);
  *path = folder / "CredentialStore";
  if (log_) {
    log_->Log(__LINE__, "FileResource.cpp", u"STORE", u"INFO",
              u"CFileResource::GetFileName: Store file used is at location:'%s'.",
              platform::FromPath(*path));
  }
  return true;
}

bool CFileResource::Open(log::CNQLog* log, CNQStoreError* error) {
  error->Reset();
  log_ = log;
  opened_ = false;
  if (!GetFileName(&path_, error)) return false;
  // Every process of the user shares this file. From here until this
  // resource is destroyed, no other store may read or write it, so that a
  // read, its change and its write form one step: no counter value is handed
  // out twice and no change is lost. Opening again keeps the lock it holds.
  std::filesystem::path lockPath = path_;
  lockPath += ".lock";
  if (lock_.Held() && !lock_.StillHeld()) {
    // The lock file went away (with its folder, say) since this resource
    // took the lock: another process may hold the store's lock now, so
    // what this one read under the old lock may be stale. This operation
    // fails; the next one locks afresh.
    lock_.Release();
    error->Set(kStoreCreateFailed, static_cast<std::int32_t>(platform::ERROR_SHARING_VIOLATION));
    LogError(__LINE__, u"CFileResource::Open: The store's lock was lost: %s", *error);
    return false;
  }
  platform::DWORD rc = lock_.Acquire(lockPath);
  if (rc == platform::ERROR_PATH_NOT_FOUND) {
    // The folder went away since this process made it: make it again.
    SetFolderMade({});
    if (!GetFileName(&path_, error)) return false;
    rc = lock_.Acquire(lockPath);
  }
  if (rc != platform::ERROR_SUCCESS) {
    error->Set(kStoreCreateFailed, static_cast<std::int32_t>(rc));
    LogError(__LINE__, u"CFileResource::Open: Unable to lock the store file: %s", *error);
    return false;
  }
  // The file itself is made (when missing) and kept private by the read
  // that follows under this lock.
  opened_ = true;
  return true;
}

bool CFileResource::LockStillHeld(const char16_t* where, std::int32_t failure,
                                  CNQStoreError* error) {
  if (lock_.StillHeld()) return true;
  // The lock file was removed since this resource took the lock: another
  // process may have taken the store's lock on a new file and saved, and a
  // write from here would undo that.
  error->Set(failure, static_cast<std::int32_t>(platform::ERROR_SHARING_VIOLATION));
  if (log_) {
    log_->Log(__LINE__, "FileResource.cpp", u"STORE", u"ERROR", u"%s: The store's lock was lost.",
              where);
  }
  return false;
}

bool CFileResource::Read(std::string* buffer, CNQStoreError* error) {
  error->Reset();
  if (!opened_) {
    error->Set(kStoreNotOpened);
    LogError(__LINE__, u"CFileResource::Read: not Initialized: %s", *error);
    return false;
  }
  platform::DWORD rc = platform::ReadPrivateFile(path_, kMaxStoreSize, buffer);
  if (rc == platform::ERROR_FILE_NOT_FOUND) {
    // A store that does not exist yet exists, empty, from its first use on.
    buffer->clear();
    if (!LockStillHeld(u"CFileResource::Read", kStoreCreateFailed, error)) return false;
    if (platform::DWORD made = platform::ReplacePrivateFileAtomically(path_, std::string_view());
        made != platform::ERROR_SUCCESS) {
      error->Set(kStoreCreateFailed, static_cast<std::int32_t>(made));
      LogError(__LINE__, u"CFileResource::Read: Unable to create the store file: %s", *error);
      return false;
    }
    return true;
  }
  if (rc != platform::ERROR_SUCCESS) {
    buffer->clear();
    error->Set(kStoreReadFailed, static_cast<std::int32_t>(rc));
    LogError(__LINE__, u"CFileResource::Read: Unable to read the file: %s", *error);
    return false;
  }
  return true;
}

bool CFileResource::Write(const std::string* buffer, CNQStoreError* error) {
  error->Reset();
  if (!opened_) {
    error->Set(kStoreNotOpened);
    LogError(__LINE__, u"CFileResource::Write: not Initialized.", *error);
    return false;
  }
  if (!buffer) {
    error->Set(kStoreNullArgument);
    LogError(__LINE__, u"CFileResource::Write: The Input data to write is NULL.", *error);
    return false;
  }
  if (buffer->empty()) {
    error->Set(kStoreDataMissing);
    LogError(__LINE__, u"CFileResource::Write: No data found to write.", *error);
    return false;
  }
  if (!LockStillHeld(u"CFileResource::Write", kStoreWriteFailed, error)) return false;
  // The new content replaces the file in one step: a crash in the middle
  // leaves the previous store, never a truncated one.
  platform::DWORD rc = platform::ReplacePrivateFileAtomically(path_, *buffer);
  if (rc != platform::ERROR_SUCCESS) {
    error->Set(kStoreWriteFailed, static_cast<std::int32_t>(rc));
    if (log_) {
      log_->Log(__LINE__, "FileResource.cpp", u"STORE", u"ERROR",
                u"CFileResource::Write: Unable to write to the file: %d", static_cast<int>(rc));
    }
    return false;
  }
  // Then the mirror; its own outcome does not decide the write, but a stale
  // mirror is worth a line: it no longer restores the latest store.
  std::vector<platform::BYTE> bytes(buffer->begin(), buffer->end());
  if (platform::LSTATUS mirror =
          platform::RegSetBinary(platform::HKEY_CURRENT_USER, kMirrorKey, kMirrorValue, bytes);
      mirror != platform::ERROR_SUCCESS && log_) {
    log_->Log(__LINE__, "FileResource.cpp", u"STORE", u"ERROR",
              u"CFileResource::Write: Unable to update the registry copy: %d", mirror);
  }
  platform::SecureZero(bytes.data(), bytes.size());
  return true;
}

bool CFileResource::Flush(CNQStoreError* error) {
  error->Reset();
  return true;
}

bool CFileResource::Clear(CNQStoreError* error) {
  error->Reset();
  if (!opened_) {
    error->Set(kStoreNotOpened);
    return false;
  }
  if (!LockStillHeld(u"CFileResource::Clear", kStoreCreateFailed, error)) return false;
  platform::DWORD rc = platform::ReplacePrivateFileAtomically(path_, std::string_view());
  if (rc != platform::ERROR_SUCCESS) {
    error->Set(kStoreCreateFailed, static_cast<std::int32_t>(rc));
    LogError(__LINE__, u"CFileResource::Clear: Unable to truncate the file: %s", *error);
    return false;
  }
  return true;
}

bool CFileResource::GetResourceID(const std::string& buffer, std::string* id,
                                  CNQStoreError* error) {
  error->Reset();
  if (buffer.size() < kResourceIdSize) {
    error->Set(kStoreBufferTooShort);
    return false;
  }
  id->assign(buffer, 0, kResourceIdSize);
  return true;
}

bool CFileResource::GetResourceData(const std::string& buffer, std::string* data,
                                    CNQStoreError* error) {
  error->Reset();
  if (buffer.size() <= kResourceIdSize) {
    error->Set(kStoreBufferTooShort);
    return false;
  }
  data->assign(buffer, kResourceIdSize, std::string::npos);
  return true;
}

}  // namespace xel::store
