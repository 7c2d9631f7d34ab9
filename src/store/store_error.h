// The status record of every credential-store operation and the store's
// status codes. Each operation sets the code to 30000 first and succeeds
// exactly when it is still 30000 at the end. The numbers are what the
// provider converts and are never renumbered.
#pragma once

#include <cstdint>
#include <string>

namespace xel::store {

enum StoreCode : std::int32_t {
  kStoreSuccess = 30000,
  kStoreCreateFailed = 30001,        // file could not be created or truncated
  kStoreNotOpened = 30002,           // resource not opened / file not openable
  kStoreDataMissing = 30003,         // required data missing
  kStoreNullArgument = 30004,        // a required argument is null
  kStoreBufferTooShort = 30006,      // buffer too short for resource ID or data
  kStoreInternal = 30008,            // exception, folder creation, XPath, number conversion
  kStoreDocumentNotCreated = 30009,  // XML document could not be created
  kStoreNotFound = 30010,            // container or match not found
  kStoreSerializeFailed = 30011,
  kStoreParserNoDocument = 30012,  // parser could not build its document
  kStoreNodeCreateFailed = 30013,
  kStoreFreeDocumentFailed = 30014,
  kStoreAddToContainerFailed = 30015,
  kStoreNoRoot = 30016,
  kStoreTokenExists = 30017,
  kStoreTokenMissing = 30018,
  kStoreAddFailed = 30019,
  kStoreWriteFailed = 30020,
  kStoreReadFailed = 30021,
  kStoreUtf8ToUtf16Failed = 30022,
  kStoreUtf16ToUtf8Failed = 30023,
  kStoreElementMissing = 30024,
  kStoreAddChildFailed = 30025,
  kStoreInvalidCredentialType = 30026,
  kStoreAllocationFailed = 30027,
  kStoreResourceOpenFailed = 30028,
  kStoreResourceReadFailed = 30029,
  kStoreParserInitFailed = 30030,
  kStoreListUnknownError = 30031,
  kStoreOptionalMissing = 30032,
  kStoreUpdateFailed = 30033,
  kStoreParserNotInitialized = 30034,
  kStoreNotInitialized = 30035,
  kStoreDeleteFailed = 30036,
  kStoreSetFailed = 30037,
  kStoreInvalidFilter = 30038,
  kStoreCipherFailed = 31000,
};

// Application code, system code (a system error or a cipher result) and a
// description of up to 1024 UTF-16 units.
struct CNQStoreError {
  std::int32_t AppErr = kStoreSuccess;
  std::int32_t SysErr = 0;
  std::u16string Desc;

  // Sets both codes. The description is the resource module's string 0,
  // which the string tables leave undefined, so it stays empty.
  void Set(std::int32_t app, std::int32_t sys = 0) {
    AppErr = app;
    SysErr = sys;
  }
  void Reset() { Set(kStoreSuccess, 0); }
  bool Ok() const { return AppErr == kStoreSuccess; }

  // "AppErr:%d, SysErr:%d, Desc:%s", the form every store log line ends with.
  std::u16string Render() const;
};

}  // namespace xel::store
