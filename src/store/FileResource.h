// The store file and its registry mirror.
//
// Opening the resource takes an inter-process lock on "CredentialStore.lock"
// beside the file and keeps it until the resource is destroyed: a store
// object is opened, used for one operation and destroyed, and that whole
// sequence is one step for every process of the user.
//
// The file is <LocalAppDataLow>/Kestrix/XELAccessToolbar/CredentialStore;
// every write replaces it atomically and then copies the same bytes into
// HKCU\SOFTWARE\Korvane\XEL Access Client\PrivateData (REG_BINARY), from
// which a lost or emptied file is restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "store/store_error.h"

namespace xel::log {
class CNQLog;
}

namespace xel::store {

// Length of the resource ID at the start of the file.
constexpr std::size_t kResourceIdSize = 20;

inline constexpr char16_t kMirrorKey[] = u"SOFTWARE\\Korvane\\XEL Access Client";
inline constexpr char16_t kMirrorValue[] = u"PrivateData";

class IResource {
 public:
  virtual ~IResource() = default;
  virtual bool Open(log::CNQLog* log, CNQStoreError* error) = 0;
  virtual bool Read(std::string* buffer, CNQStoreError* error) = 0;
  virtual bool Write(const std::string* buffer, CNQStoreError* error) = 0;
  virtual bool Flush(CNQStoreError* error) = 0;  // nothing to do; succeeds
  virtual bool Clear(CNQStoreError* error) = 0;
  virtual bool GetResourceID(const std::string& buffer, std::string* id, CNQStoreError* error) = 0;
  virtual bool GetResourceData(const std::string& buffer, std::string* data,
                               CNQStoreError* error) = 0;
  virtual void SetResourceModule(void* module) = 0;
};

class CFileResource : public IResource {
 public:
  bool Open(log::CNQLog* log, CNQStoreError* error) override;
  bool Read(std::string* buffer, CNQStoreError* error) override;
  bool Write(const std::string* buffer, CNQStoreError* error) override;
  bool Flush(CNQStoreError* error) override;
  bool Clear(CNQStoreError* error) override;
  bool GetResourceID(const std::string& buffer, std::string* id, CNQStoreError* error) override;
  bool GetResourceData(const std::string& buffer, std::string* data, CNQStoreError* error) override;
  void SetResourceModule(void* module) override { module_ = module; }

  // The store file's path; creates its folders (once per process). False
  // (30008) when the folders cannot be found or made.
  bool GetFileName(std::filesystem::path* path, CNQStoreError* error);

  const std::filesystem::path& Path() const { return path_; }

 private:
  void LogError(int line, const char16_t* message, const CNQStoreError& error) const;
  // Whether the lock taken by Open still guards the store file; when not,
  // sets `failure` in `error` and logs it for `where`.
  bool LockStillHeld(const char16_t* where, std::int32_t failure, CNQStoreError* error);

  log::CNQLog* log_ = nullptr;
  void* module_ = nullptr;
  std::filesystem::path path_;
  bool opened_ = false;
  platform::ProcessLock lock_;  // held from Open until destruction
};

// Where the current user's store file lives (folders are not created).
std::filesystem::path CredentialStorePath();

}  // namespace xel::store
