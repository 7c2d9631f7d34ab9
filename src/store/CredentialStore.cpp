/*
 * Keeps the user's token store as an encrypted XML document in a file resource, mirrored in the
 * registry, and lets callers list, count, add, delete, update and set tokens through an XML
 * parser. Initialize must succeed before any other operation, because each one checks
 * initialized_. Initialize opens the resource, decrypts the file image (a resource ID followed by
 * sealed text), restores from or refreshes the registry copy, and loads the text into the parser.
 * Each change edits the parser's document, and then Save serializes it, seals it under the
 * resource ID and writes the file. Plain and sealed buffers are zeroed after use.
 */
#include "store/CredentialStore.h"

#include <exception>

#include "log/nq_log.h"
#include "platform/crypt.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::store {

namespace {

constexpr char kSource[] = "CredentialStore.cpp";

using platform::DATA_BLOB;

// Views the string's bytes without copying them. An empty string yields a null pointer, and the
// blob is valid only while `bytes` is unchanged.
DATA_BLOB Blob(std::string& bytes) {
  return DATA_BLOB{static_cast<platform::DWORD>(bytes.size()),
                   bytes.empty() ? nullptr : reinterpret_cast<platform::BYTE*>(bytes.data())};
}

// Zeroes the content before emptying the string, so the bytes are not left behind in its storage.
void Wipe(std::string& bytes) {
  platform::SecureZero(bytes.data(), bytes.size());
  bytes.clear();
}

// Whether a cipher result means that no key could be used at all (as
// opposed to data that does not open under a good key).
bool KeyUnusable(platform::DWORD rc) {
  // Success, a check-value mismatch, a missing argument and the two bad-data codes are counted as
  // results where the key could be used. Any other code, for example an unrecognised cipher error,
  // counts as an unusable key.
  switch (rc) {
    case crypto::kCryptSuccess:
    case crypto::kCryptCheckValueMismatch:
    case crypto::kCryptMissingArgument:
    case platform::NTE_BAD_DATA:
    case platform::ERROR_INVALID_DATA:
      return false;
    default:
      return true;
  }
}

}  // namespace

// The parser is made only for kind 1, and the file resource only for kind 0. Any other kind leaves
// that member null, and Initialize then fails with kStoreParserInitFailed or
// kStoreResourceOpenFailed.
CCCredentialStore::CCCredentialStore(int parserKind, int resourceKind)
    : crypt_(std::make_unique<crypto::CMSCrypt>()) {
  if (parserKind == 1) parser_ = std::make_unique<CXmlParser>();
  if (resourceKind == 0) resource_ = std::make_unique<CFileResource>();
}

// resourceId_ is the only byte buffer the object keeps between calls, so it is zeroed on
// destruction.
CCCredentialStore::~CCCredentialStore() { Wipe(resourceId_); }

// Does nothing until Initialize has set log_, which is a dummy log when the caller gave none.
void CCCredentialStore::Log(int line, const char16_t* level, const char16_t* message) const {
  if (log_) log_->Log(line, kSource, u"STORE", level, message);
}

void CCCredentialStore::LogStatus(int line, const char16_t* level, const char16_t* message,
                                  const CNQStoreError& error) const {
  if (log_) log_->Log(line, kSource, u"STORE", level, message, error.Render());
}

void CCCredentialStore::LogStatus(int line, const char16_t* level, const char16_t* prefix,
                                  const char16_t* message, const CNQStoreError& error) const {
  if (!log_) return;
  // The operation name is placed in front of the format, so the single %s in message still
  // receives the rendered error.
  std::u16string format = std::u16string(prefix) + message;
  log_->Log(line, kSource, u"STORE", level, format.c_str(), error.Render());
}

bool CCCredentialStore::NotInitialized(const char16_t* operation, CNQStoreError* error,
                                       std::source_location where) {
  // Returns true, with kStoreNotInitialized in error and a log line at the caller's source line,
  // while Initialize has not succeeded; callers then return false at once.
  if (initialized_) return false;
  error->Set(kStoreNotInitialized);
  LogStatus(static_cast<int>(where.line()), u"ERROR", operation,
            u": Credential Store not initialized.: %s.", *error);
  return true;
}

// Reconciles the file with the registry mirror. When the file decrypts, the mirror is rewritten if
// it is missing or different, and the function returns false. Otherwise a readable, decryptable
// mirror replaces *buffer, its plain text goes into *text, the file is rewritten from it, and the
// function returns true. registryError is set only for read failures other than a missing value or
// a deleted key.
bool CCCredentialStore::VerifyDataAndUpdate(std::string* buffer, bool fileDecrypts,
                                            std::u16string* text, std::int32_t* registryError) {
  *registryError = 0;
  using namespace platform;
  RegValue value;
  LSTATUS rc = RegGetValue(HKEY_CURRENT_USER, kMirrorKey, kMirrorValue, &value);
  std::string copy;
  if (rc == ERROR_SUCCESS) {
    copy.assign(value.data.begin(), value.data.end());
    SecureZero(value.data.data(), value.data.size());
  } else if (rc != ERROR_FILE_NOT_FOUND && rc != static_cast<LSTATUS>(ERROR_KEY_DELETED)) {
    *registryError = rc;
    Log(__LINE__, u"ERROR", u"CCCredentialStore::VerifyDataAndUpdate : Registry read failed.");
  }
  const bool copyRead = rc == ERROR_SUCCESS;
  const bool copyAbsent =
      rc == ERROR_FILE_NOT_FOUND || rc == static_cast<LSTATUS>(ERROR_KEY_DELETED);

  if (fileDecrypts) {
    // The file holds the store. A registry copy that is missing or differs
    // is made good now, so that it never restores an older store later.
    if ((copyRead && copy != *buffer) || copyAbsent) {
      std::vector<BYTE> bytes(buffer->begin(), buffer->end());
      // A failed mirror write is only logged, because the file still holds the good store.
      if (RegSetBinary(HKEY_CURRENT_USER, kMirrorKey, kMirrorValue, bytes) == ERROR_SUCCESS) {
        Log(__LINE__, u"INFO",
            u"CCCredentialStore::VerifyDataAndUpdate : Registry copy updated from the file.");
      } else {
        Log(__LINE__, u"ERROR",
            u"CCCredentialStore::VerifyDataAndUpdate : Registry copy could not be updated.");
      }
      SecureZero(bytes.data(), bytes.size());
    }
    Wipe(copy);
    return false;
  }
  // A mirror that is missing, empty, unreadable or undecryptable gives nothing to restore;
  // returning false leaves *buffer and *text untouched.
  if (!copyRead || copy.empty() || Decrypt(copy, text) != crypto::kCryptSuccess) {
    if (copyRead && !copy.empty()) {
      Log(__LINE__, u"INFO",
          u"CCCredentialStore::VerifyDataAndUpdate : Registry copy cannot be decrypted either.");
    }
    Wipe(copy);
    return false;
  }
  // The undecryptable file image is zeroed before the mirror image takes its place, so the ID and
  // data steps in Initialize then work on the mirror.
  Wipe(*buffer);
  *buffer = std::move(copy);
  CNQStoreError writeError;
  // A failed restore is only logged; the store still opens from the registry copy.
  if (!resource_->Write(buffer, &writeError)) {
    LogStatus(__LINE__, u"ERROR",
              u"CCCredentialStore::VerifyDataAndUpdate : Restoring the file failed: %s",
              writeError);
  }
  Log(__LINE__, u"INFO", u"CCCredentialStore::VerifyDataAndUpdate : Resource read from registry.");
  return true;
}

platform::DWORD CCCredentialStore::Decrypt(const std::string& image, std::u16string* text) {
  // An image no longer than the ID plus one digest cannot hold sealed text. It is reported as a
  // check-value mismatch, which KeyUnusable treats as bad data rather than as a bad key.
  if (image.size() <= kResourceIdSize + crypto::kCryptDigestSize)
    return crypto::kCryptCheckValueMismatch;
  // The first kResourceIdSize bytes are the resource ID, and the remainder is unprotected under
  // it.
  std::string id = image.substr(0, kResourceIdSize);
  std::string sealed = image.substr(kResourceIdSize);
  DATA_BLOB idBlob = Blob(id);
  DATA_BLOB sealedBlob = Blob(sealed);
  DATA_BLOB plain{0, nullptr};
  const platform::DWORD rc = crypt_->UnprotectStoreData(&idBlob, &sealedBlob, &plain);
  const bool ok = rc == crypto::kCryptSuccess && plain.pbData != nullptr;
  if (ok) {
    *text = platform::BytesLEToUtf16(plain.pbData, plain.cbData);
    platform::SecureZero(plain.pbData, plain.cbData);
  }
  if (plain.pbData) crypt_->FreeSystemBuffer(&plain);
  Wipe(id);
  Wipe(sealed);
  // A success code with no output buffer is reported as NTE_BAD_DATA, so the caller never gets
  // success without text.
  return ok ? crypto::kCryptSuccess : (rc == crypto::kCryptSuccess ? platform::NTE_BAD_DATA : rc);
}

bool CCCredentialStore::Initialize(const CNQStoreInitData* init, CNQStoreError* error) {
  // Every failure returns false with error set. Any std::exception thrown along the way is caught
  // and reported as kStoreInternal.
  error->Reset();
  try {
    if (!init) {
      error->Set(kStoreNullArgument);
      return false;
    }
    // log_ is borrowed from the caller; when none is given, a dummy log owned by the store is
    // used, so log_ is non-null from here on.
    log_ = init->Log;
    if (!log_) {
      ownLog_ = std::make_unique<log::CNQDummyLog>();
      log_ = ownLog_.get();
    }
    module_ = init->ResourceModule;
    if (!module_) Log(__LINE__, u"INFO", u"CCCredentialStore::Initialize: Null module handle");
    if (!resource_ || !parser_) {
      error->Set(!resource_ ? kStoreResourceOpenFailed : kStoreParserInitFailed);
      return false;
    }
    resource_->SetResourceModule(module_);
    parser_->SetResourceModule(module_);

    CNQStoreError step;
    if (!resource_->Open(log_, &step)) {
      error->Set(kStoreResourceOpenFailed, step.SysErr);
      LogStatus(__LINE__, u"ERROR", u"CCCredentialStore::Initialize: Resource failed to open: %s.",
                *error);
      return false;
    }
    std::string buffer;
    std::u16string text;
    const bool readOk = resource_->Read(&buffer, &step);
    // A read that yields no more than the resource ID, including an empty new file, skips
    // decryption and counts as a mismatch: no store, rather than a bad key.
    const platform::DWORD fileRc = readOk && buffer.size() > kResourceIdSize
                                       ? Decrypt(buffer, &text)
                                       : crypto::kCryptCheckValueMismatch;
    const bool fileDecrypts = fileRc == crypto::kCryptSuccess;
    if (readOk && !fileDecrypts && KeyUnusable(fileRc)) {
      // The machine's key is missing, damaged or unreadable: the store may
      // well be intact. Opening it empty would let the next save replace
      // it, so the operation fails instead.
      error->Set(kStoreCipherFailed, static_cast<std::int32_t>(fileRc));
      LogStatus(__LINE__, u"ERROR",
                u"CCCredentialStore::Initialize: The data protection key cannot be used: %s.",
                *error);
      Wipe(buffer);
      return false;
    }
    std::int32_t registryError = 0;
    const bool fromRegistry = VerifyDataAndUpdate(&buffer, fileDecrypts, &text, &registryError);
    if (!fileDecrypts && !fromRegistry && registryError != 0) {
      // The file holds no store, and the registry copy that may hold it
      // cannot be read: opening empty could lose that copy at the next save.
      error->Set(kStoreResourceReadFailed, registryError);
      LogStatus(__LINE__, u"ERROR",
                u"CCCredentialStore::Initialize: The registry copy cannot be read: %s.", *error);
      Wipe(buffer);
      return false;
    }
    if (!readOk && step.AppErr == kStoreCreateFailed) {
      // The file did not exist and could not be made: the resource is made
      // by its first read, but to the caller this is still the resource
      // failing to open.
      error->Set(kStoreResourceOpenFailed, step.SysErr);
      LogStatus(__LINE__, u"ERROR", u"CCCredentialStore::Initialize: Resource failed to open: %s.",
                *error);
      return false;
    }
    // The file could not be read, but when the registry copy was restored the store opens from it
    // and the read error is dropped.
    if (!readOk) {
      error->Set(kStoreResourceReadFailed, step.SysErr);
      LogStatus(__LINE__, u"ERROR",
                u"CCCredentialStore::Initialize: Resource read failed after allocating memory to "
                u"buffer: %s.",
                *error);
      if (!fromRegistry) return false;
      error->Reset();
    }
    // When neither source decrypted, text is still empty when it reaches the parser.
    const bool haveText = fileDecrypts || fromRegistry;

    // The resource ID is the first 20 bytes. A store without one gets its
    // ID at its first save, so that an empty store opens (and lists, and
    // counts) without the machine's key.
    std::string id;
    // When no ID can be taken from the buffer, resourceId_ keeps its value (empty for a new
    // store), and Save obtains one.
    if (resource_->GetResourceID(buffer, &id, &step)) {
      resourceId_ = id;
      Wipe(id);
    }

    std::string data;
    if (!resource_->GetResourceData(buffer, &data, &step)) {
      // Nothing after the ID: start over with an empty file and store. An
      // empty file (every store before its first token) is left as it is
      // rather than rewritten by each operation.
      CNQStoreError clear;
      if (!buffer.empty()) resource_->Clear(&clear);
      if (!resource_->Open(log_, &clear)) {
        error->Set(kStoreResourceOpenFailed, clear.SysErr);
        LogStatus(__LINE__, u"ERROR",
                  u"CCCredentialStore::Initialize: Resource failed to open: %s.", *error);
        Wipe(buffer);
        return false;
      }
      Log(__LINE__, u"INFO", u"CCCredentialStore::Initialize: File was corrupt.Created a new file");
    } else if (!haveText) {
      // Undecryptable or tampered, and no registry copy to restore it
      // from: open empty; the next save replaces it.
      Log(__LINE__, u"INFO", u"CCCredentialStore::Initialize: File was corrupt.Created a new file");
    }
    // Both images are zeroed here; only the plain text is still needed.
    Wipe(buffer);
    Wipe(data);

    CNQStoreError parse;
    bool parsed = parser_->Initialize(text.c_str(), log_, &parse);
    // The plain text is zeroed right after the parser has taken it, whether or not parsing
    // succeeded.
    platform::SecureZero(text.data(), text.size() * sizeof(char16_t));
    if (!parsed) {
      // The parser's AppErr, not its SysErr, becomes the SysErr of the store error.
      error->Set(kStoreParserInitFailed, parse.AppErr);
      LogStatus(__LINE__, u"ERROR",
                u"CCCredentialStore::Initialize: Parser failed to Initialize: %s.", *error);
      return false;
    }
    initialized_ = true;
    return true;
  } catch (const std::exception&) {
    Log(__LINE__, u"ERROR", u"CCCredentialStore::Initialize: Inside Catch statement.");
    error->Set(kStoreInternal);
    return false;
  }
}

// Serializes the parser's document, seals it under resourceId_ and writes the sealed image to the
// resource. The prefix names the calling operation in each log line.
bool CCCredentialStore::Save(const char16_t* prefix, CNQStoreError* error) {
  std::u16string text;
  CNQStoreError step;
  if (!parser_->Serialize(&text, &step)) {
    error->Set(kStoreSerializeFailed, step.AppErr);
    LogStatus(__LINE__, u"ERROR", prefix, u"Serialization of XML String failed: %s.", *error);
    return false;
  }
  DATA_BLOB id = Blob(resourceId_);
  DATA_BLOB out{0, nullptr};
  platform::DWORD rc = crypt_->ProtectString(&id, text.c_str(), &out);
  platform::SecureZero(text.data(), text.size() * sizeof(char16_t));
  // If resourceId_ was empty and ProtectString left bytes in id, those bytes become the store's
  // resource ID and their buffer is freed. An ID already held is reused.
  if (resourceId_.empty() && id.pbData) {
    resourceId_.assign(reinterpret_cast<const char*>(id.pbData), id.cbData);
    crypt_->FreeBuffer(&id);
  }
  if (rc != crypto::kCryptSuccess || !out.pbData) {
    crypt_->FreeBuffer(&out);
    error->Set(kStoreWriteFailed, static_cast<std::int32_t>(rc));
    LogStatus(__LINE__, u"ERROR", prefix, u"Writing serialized data to file failed: %s.", *error);
    return false;
  }
  // The sealed image is copied for Write and then zeroed. The cipher's buffer is freed before the
  // write result is checked, so a failed free is reported first even when the write also failed.
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  bool written = resource_->Write(&sealed, &step);
  Wipe(sealed);
  platform::DWORD freed = crypt_->FreeBuffer(&out);
  if (freed != crypto::kCryptSuccess) {
    error->Set(kStoreCipherFailed, static_cast<std::int32_t>(freed));
    LogStatus(__LINE__, u"ERROR", prefix, u"Release of pbdata failed.%s", *error);
    return false;
  }
  if (!written) {
    error->Set(kStoreWriteFailed, step.SysErr);
    LogStatus(__LINE__, u"ERROR", prefix, u"Writing serialized data to file failed: %s.", *error);
    return false;
  }
  return true;
}

// The first argument is ignored; the filter's own FilterKind is passed to the parser.
bool CCCredentialStore::GetCredentials(std::int32_t, const CNQCredentialFilter* filter,
                                       std::vector<CNQTokenInfoEx>* list, CNQStoreError* error) {
  error->Reset();
  if (NotInitialized(u"CCredentialStore::GetCredentials", error)) return false;
  if (!filter || !list) {
    error->Set(kStoreNullArgument);
    return false;
  }
  CNQStoreError step;
  if (parser_->GetCredentialList(filter->FilterKind, filter, list, &step)) return true;
  // A missing container and missing optional elements both count as success, with whatever the
  // parser placed in *list.
  switch (step.AppErr) {
    case kStoreNotFound:
      Log(__LINE__, u"DEBUG", u"CCredentialStore::GetCredentials: container not found");
      return true;
    case kStoreOptionalMissing:
      Log(__LINE__, u"DEBUG", u"CCredentialStore::GetCredentials: optional elements not found");
      return true;
    case kStoreInvalidFilter:
      *error = step;
      return false;
    default:
      error->Set(kStoreListUnknownError, step.AppErr);
      LogStatus(__LINE__, u"ERROR", u"CCredentialStore::GetCredentials: unknown error: %s.",
                *error);
      return false;
  }
}

bool CCCredentialStore::IsCredentialExist(const std::u16string* containerId,
                                          const std::u16string* credentialId,
                                          CNQStoreError* error) {
  error->Reset();
  if (NotInitialized(u"CCredentialStore::IsCredentialExist", error)) return false;
  if (!containerId || !credentialId) {
    error->Set(kStoreNullArgument);
    return false;
  }
  // Null ids fail with kStoreNullArgument before the parser is asked; otherwise the parser's
  // answer and status are returned directly.
  return parser_->DoesTokenExist(*containerId, *credentialId, error);
}

bool CCCredentialStore::GetCredentialCount(std::int32_t, const CNQCredentialFilter* filter,
                                           std::int32_t* count, CNQStoreError* error) {
  error->Reset();
  if (NotInitialized(u"CCredentialStore::GetCredentialCount", error)) return false;
  if (!filter || !count) {
    error->Set(kStoreNullArgument);
    return false;
  }
  CNQStoreError step;
  if (parser_->GetCredentialCount(filter->FilterKind, filter, count, &step)) return true;
  // A missing container is reported as a count of 0 and success, while any other parser failure is
  // passed on unchanged.
  if (step.AppErr == kStoreNotFound) {
    *count = 0;
    return true;
  }
  *error = step;
  LogStatus(__LINE__, u"ERROR",
            u"CCredentialStore::GetCredentialCount: GetCredentialCount failed: %s.", *error);
  return false;
}

// Shared path of the four editing operations: check initialization and arguments, run the edit on
// the parser's document, then Save. For example, DeleteCredential with a null credentialId fails
// with kStoreNullArgument before the parser is touched. No rollback of the edit is attempted when
// Save fails.
template <class Edit>
bool CCCredentialStore::Change(const char16_t* name, bool argumentsGiven, std::int32_t failCode,
                               const char16_t* failText, Edit edit, CNQStoreError* error,
                               std::source_location where) {
  const std::u16string prefix = std::u16string(name) + u": ";
  error->Reset();
  if (NotInitialized(name, error, where)) return false;
  if (!argumentsGiven) {
    error->Set(kStoreNullArgument);
    return false;
  }
  CNQStoreError step;
  if (!edit(&step)) {
    // Only adding can meet an existing token; callers tell that case apart.
    error->Set(step.AppErr == kStoreTokenExists ? kStoreTokenExists : failCode, step.AppErr);
    LogStatus(static_cast<int>(where.line()), u"ERROR", prefix.c_str(), failText, *error);
    return false;
  }
  return Save(prefix.c_str(), error);
}

bool CCCredentialStore::AddCredentials(std::int32_t storeKind, const CNQTokenInfoEx* token,
                                       CNQStoreError* error) {
  // storeKind is handed to the parser untouched, and the same holds for the three operations
  // below.
  return Change(
      u"CCredentialStore::AddCredentials", token != nullptr, kStoreAddFailed,
      u"Adding the credential failed: %s.",
      [&](CNQStoreError* step) { return parser_->AddCredential(storeKind, token, step); }, error);
}

bool CCCredentialStore::DeleteCredential(std::int32_t storeKind, const std::u16string* containerId,
                                         const std::u16string* credentialId, CNQStoreError* error) {
  return Change(
      u"CCredentialStore::DeleteCredential", containerId && credentialId, kStoreDeleteFailed,
      u"Deleting the credential failed: %s.",
      [&](CNQStoreError* step) {
        return parser_->DeleteCredential(storeKind, *containerId, *credentialId, step);
      },
      error);
}

bool CCCredentialStore::UpdateCredentials(std::int32_t storeKind, const CNQTokenInfoEx* token,
                                          CNQStoreError* error) {
  return Change(
      u"CCredentialStore::UpdateCredentials", token != nullptr, kStoreUpdateFailed,
      u"Updating the credential failed: %s.",
      [&](CNQStoreError* step) { return parser_->UpdateCredential(storeKind, token, step); },
      error);
}

bool CCCredentialStore::SetCredentials(std::int32_t storeKind, const CNQTokenUpdate* update,
                                       CNQStoreError* error) {
  return Change(
      u"CCredentialStore::SetCredentials", update != nullptr, kStoreSetFailed,
      u"Setting the credential failed: %s.",
      [&](CNQStoreError* step) { return parser_->SetCredentials(storeKind, update, step); }, error);
}

// Returns the parser's serialized document as plain XML, without the sealing that Save applies.
bool CCCredentialStore::SerializeDocument(std::u16string* xml, CNQStoreError* error) {
  error->Reset();
  if (NotInitialized(u"CCredentialStore::SerializeDocument", error)) return false;
  return parser_->Serialize(xml, error);
}

}  // namespace xel::store
