// The credential store: the user's soft tokens between runs.
//
// In memory the store is the XML document of CXmlParser; at rest it is the
// store file of CFileResource,
//
//   resource ID (20) | check value (20) | data-protection blob
//
// sealed by CMSCrypt under the store's resource ID, and mirrored into the
// registry. A store object is created, initialised, used for one operation
// and destroyed; callers serialise all use within a process.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "crypto/mscrypt.h"
#include "store/FileResource.h"
#include "store/XMLParser.h"
#include "store/store_error.h"
#include "store/token_info.h"

namespace xel::log {
class CNQLog;
}

namespace xel::store {

struct CNQStoreInitData {
  void* ResourceModule = nullptr;
  log::CNQLog* Log = nullptr;  // none: the store logs nowhere
};

class CCCredentialStore {
 public:
  // Parser kind 1 is the XML parser and resource kind 0 the store file; any
  // other kind leaves that part absent (and Initialize then fails).
  explicit CCCredentialStore(int parserKind = 1, int resourceKind = 0);
  CCCredentialStore(const CCCredentialStore&) = delete;
  CCCredentialStore& operator=(const CCCredentialStore&) = delete;
  ~CCCredentialStore();

  bool Initialize(const CNQStoreInitData* init, CNQStoreError* error);
  bool GetCredentials(std::int32_t storeKind, const CNQCredentialFilter* filter,
                      std::vector<CNQTokenInfoEx>* list, CNQStoreError* error);
  bool IsCredentialExist(const std::u16string* containerId, const std::u16string* credentialId,
                         CNQStoreError* error);
  bool GetCredentialCount(std::int32_t storeKind, const CNQCredentialFilter* filter,
                          std::int32_t* count, CNQStoreError* error);
  bool AddCredentials(std::int32_t storeKind, const CNQTokenInfoEx* token, CNQStoreError* error);
  bool DeleteCredential(std::int32_t storeKind, const std::u16string* containerId,
                        const std::u16string* credentialId, CNQStoreError* error);
  bool UpdateCredentials(std::int32_t storeKind, const CNQTokenInfoEx* token, CNQStoreError* error);
  bool SetCredentials(std::int32_t storeKind, const CNQTokenUpdate* update, CNQStoreError* error);

  // The decrypted store document, for diagnostics (xelctl store show).
  bool SerializeDocument(std::u16string* xml, CNQStoreError* error);

 private:
  // Reconciles the file with its registry copy. A file that decrypts is
  // kept, and a registry copy that differs from it (a save whose registry
  // update failed) is made equal to it. A file that does not decrypt
  // (gone, emptied, damaged, another machine's) is replaced by the registry
  // copy when that one decrypts. True when the buffer was replaced by the
  // registry copy; `text` receives the decrypted document whenever the
  // buffer holds one.
  // `registryError` receives the error of a registry copy that exists but
  // cannot be read (0 otherwise).
  bool VerifyDataAndUpdate(std::string* buffer, bool fileDecrypts, std::u16string* text,
                           std::int32_t* registryError);
  // Decrypts a whole store image (resource ID, check value, protected
  // blob) under its own resource ID. The cipher's result: kCryptSuccess, or
  // why it failed (too short, check value, another machine's key, no usable
  // key at all).
  platform::DWORD Decrypt(const std::string& image, std::u16string* text);
  // Serialises, protects and writes the document. `prefix` names the
  // operation in the log lines.
  bool Save(const char16_t* prefix, CNQStoreError* error);
  // The frame of the four changing operations: the checks, the parser's
  // edit and the save. `name` prefixes the log lines.
  template <class Edit>
  bool Change(const char16_t* name, bool argumentsGiven, std::int32_t failCode,
              const char16_t* failText, Edit edit, CNQStoreError* error,
              std::source_location where = std::source_location::current());
  // Its line names the operation that asked (`where`).
  bool NotInitialized(const char16_t* operation, CNQStoreError* error,
                      std::source_location where = std::source_location::current());
  void Log(int line, const char16_t* level, const char16_t* message) const;
  void LogStatus(int line, const char16_t* level, const char16_t* message,
                 const CNQStoreError& error) const;
  void LogStatus(int line, const char16_t* level, const char16_t* prefix, const char16_t* message,
                 const CNQStoreError& error) const;

  bool initialized_ = false;
  std::unique_ptr<IResource> resource_;
  std::unique_ptr<IParser> parser_;
  void* module_ = nullptr;
  log::CNQLog* log_ = nullptr;
  std::unique_ptr<crypto::ICrypt> crypt_;
  std::string resourceId_;
  std::unique_ptr<log::CNQLog> ownLog_;
};

}  // namespace xel::store
