#include "platform/dpapi.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>

#include "platform/crypt.h"
#include "platform/folders.h"

namespace xel::platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 40;  // up to the description
constexpr BYTE kMagic[4] = {'X', 'E', 'L', 'P'};
constexpr BYTE kVersion = 1;
constexpr char kKdfLabel[] = "XEL Access data protection v1";

constexpr DWORD kKnownFlags =
    CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_AUDIT;

enum class Scope : BYTE { User = 0, Machine = 1 };

// A fixed-size secret that wipes itself.
template <std::size_t N>
struct Secret {
  std::array<BYTE, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  BYTE* data() { return bytes.data(); }
  const BYTE* data() const { return bytes.data(); }
};

DWORD FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case EEXIST:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_INTERNAL_ERROR;
  }
}

std::filesystem::path KeyPath(Scope scope) {
  if (scope == Scope::Machine) return MachineRoot() / "var/lib/xelaccess/machine.key";
  std::filesystem::path root = AppDataRoot();
  return root.empty() ? root : root / "user.key";
}

bool WriteAll(int fd, const BYTE* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What identifies one version of a key file. Key files are published whole
// (link of a finished file) and never written in place, so another file at
// the path, or the same one changed, gives another version.
struct KeyVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  friend bool operator==(const KeyVersion&, const KeyVersion&) = default;
};

KeyVersion VersionOf(const struct stat& st) {
  return KeyVersion{st.st_dev, st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Reads an existing key file: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when there
// is none, NTE_BAD_KEY_STATE when it is not exactly a key, or an I/O error.
// `version` receives the version of the file read.
DWORD ReadKey(const std::filesystem::path& path, Secret<kKeySize>* key, KeyVersion* version) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno);
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = FromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    result = NTE_BAD_KEY_STATE;
  } else {
    std::size_t got = 0;
    while (got < kKeySize) {
      ssize_t n = ::read(fd, key->data() + got, kKeySize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != kKeySize) result = NTE_BAD_KEY_STATE;
    *version = VersionOf(st);
  }
  ::close(fd);
  return result;
}

// Creates the key file with fresh random bytes unless it exists already.
// The key is written to a temporary file and hard-linked to its final name:
// link() never replaces an existing file, so when processes race, exactly one
// key is published and every process reads that one afterwards.
DWORD CreateKey(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ERROR_ACCESS_DENIED;

  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);

  DWORD result = ERROR_SUCCESS;
  Secret<kKeySize> key;
  if (RAND_bytes(key.data(), static_cast<int>(kKeySize)) != 1) {
    result = NTE_FAIL;
  } else if (::fchmod(fd, mode) != 0 || !WriteAll(fd, key.data(), kKeySize) || ::fsync(fd) != 0) {
    result = FromErrno(errno);
  }
  ::close(fd);
  if (result == ERROR_SUCCESS && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = FromErrno(errno);
  }
  ::unlink(temp.c_str());
  if (result == ERROR_SUCCESS) {
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return result;
}

// The scope keys this process has read, each with the path and version of
// its file: a key is read once, and again only when a look at its file (one
// stat) finds another version there, so a key that another process creates
// or replaces is seen at the next use.
struct KeyCache {
  std::mutex mutex;
  struct Entry {
    bool valid = false;
    std::string path;
    KeyVersion version;
    Secret<kKeySize> key;
  } entries[2];
};
KeyCache& Keys() {
  static KeyCache* cache = new KeyCache;  // kept for the process's life
  return *cache;
}

// The scope key; created first when `create` is set and there is none.
// `fromCache` (when given) tells whether the key came from the cache; with
// `reread` the file is read whatever its version.
DWORD LoadScopeKey(Scope scope, bool create, Secret<kKeySize>* key, bool* fromCache = nullptr,
                   bool reread = false) {
  if (fromCache != nullptr) *fromCache = false;
  std::filesystem::path path = KeyPath(scope);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  KeyCache& cache = Keys();
  std::lock_guard hold(cache.mutex);
  KeyCache::Entry& entry = cache.entries[static_cast<int>(scope)];
  struct stat st {};
  if (!reread && ::stat(path.c_str(), &st) == 0 && entry.valid && entry.path == path.native() &&
      entry.version == VersionOf(st)) {
    key->bytes = entry.key.bytes;
    if (fromCache != nullptr) *fromCache = true;
    return ERROR_SUCCESS;
  }
  entry.valid = false;
  OPENSSL_cleanse(entry.key.data(), kKeySize);
  KeyVersion version;
  DWORD result = ReadKey(path, key, &version);
  if (result == ERROR_FILE_NOT_FOUND) {
    if (!create) return NTE_BAD_KEY_STATE;
    result = CreateKey(path, scope == Scope::Machine ? 0644 : 0600);
    if (result != ERROR_SUCCESS) return result;
    result = ReadKey(path, key, &version);
  }
  if (result != ERROR_SUCCESS) return result;
  entry.valid = true;
  entry.path = path.native();
  entry.version = version;
  entry.key.bytes = key->bytes;
  return ERROR_SUCCESS;
}

// The cipher, fetched once for the process: an implicit fetch on every call
// costs more than the cipher work on a small blob.
const EVP_CIPHER* Gcm256() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;  // kept for the process's life
}

// HKDF-SHA-256 (RFC 5869) for one output block: IKM = scope key, salt = the
// blob's salt, info = label, scope and SHA-256 of the entropy (hashed so that
// entropy of any length fits). Composed from the platform's HMAC, whose digest
// is fetched once: the library's own HKDF fetches its MAC and digest on every
// derivation, which costs more than the two HMACs. The pseudorandom key is
// wiped with the info.
bool DeriveBlobKey(const Secret<kKeySize>& scopeKey, Scope scope, const BYTE* salt,
                   const DATA_BLOB* entropy, Secret<kKeySize>* out) {
  // info || 0x01: the counter byte of the first (and only) expand block.
  Secret<sizeof(kKdfLabel) + 1 + 32 + 1> info;
  std::memcpy(info.data(), kKdfLabel, sizeof(kKdfLabel));  // label and its zero byte
  info.bytes[sizeof(kKdfLabel)] = static_cast<BYTE>(scope);
  const BYTE* entropyData = nullptr;
  std::size_t entropySize = 0;
  if (entropy != nullptr && entropy->cbData > 0) {
    entropyData = entropy->pbData;
    entropySize = entropy->cbData;
  }
  info.bytes.back() = 0x01;
  static_assert(kKeySize == 32, "one SHA-256 block of output");
  Secret<kKeySize> prk;
  return Hash(HashAlg::Sha256, entropyData, entropySize, info.data() + sizeof(kKdfLabel) + 1) &&
         Hmac(HashAlg::Sha256, salt, kSaltSize, scopeKey.data(), kKeySize, prk.data()) &&
         Hmac(HashAlg::Sha256, prk.data(), kKeySize, info.data(), info.bytes.size(), out->data());
}

// AES-256-GCM over [aad] and [in, in + size) into out; tag written or checked.
bool Gcm(bool encrypt, const Secret<kKeySize>& key, const BYTE* nonce, const BYTE* aad,
         std::size_t aadSize, const BYTE* in, std::size_t size, BYTE* out, BYTE* tag) {
  if (Gcm256() == nullptr) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // The nonce has the mode's default length, so cipher, key and nonce are
  // set up in one step.
  static_assert(kNonceSize == 12, "the default nonce length of the mode");
  bool ok = EVP_CipherInit_ex(ctx, Gcm256(), nullptr, key.data(), nonce, encrypt) == 1;
  int len = 0;
  // EVP takes int lengths: feed large inputs in pieces.
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t done = 0; ok && done < aadSize; done += kChunk) {
    std::size_t piece = std::min(kChunk, aadSize - done);
    ok = EVP_CipherUpdate(ctx, nullptr, &len, aad + done, static_cast<int>(piece)) == 1;
  }
  for (std::size_t done = 0; ok && done < size; done += kChunk) {
    std::size_t piece = std::min(kChunk, size - done);
    ok = EVP_CipherUpdate(ctx, out + done, &len, in + done, static_cast<int>(piece)) == 1;
  }
  if (ok && !encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  }
  BYTE final[16];
  ok = ok && EVP_CipherFinal_ex(ctx, final, &len) == 1;
  if (ok && encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void PutLE32(BYTE* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

std::uint32_t GetLE32(const BYTE* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

bool ValidBlob(const DATA_BLOB* blob) {
  return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// LocalAlloc's block header, kept in front of the caller's bytes. Its size
// keeps the caller's pointer aligned for any type.
struct alignas(alignof(std::max_align_t)) LocalHeader {
  std::size_t size;
  std::uint64_t magic;
};
constexpr std::uint64_t kLocalMagic = 0x584c4f43414c3031ull;

}  // namespace

void* LocalAlloc(unsigned uFlags, std::size_t uBytes) {
  if (uBytes > std::numeric_limits<std::size_t>::max() - sizeof(LocalHeader)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* header = static_cast<LocalHeader*>(std::malloc(sizeof(LocalHeader) + uBytes));
  if (header == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  header->size = uBytes;
  header->magic = kLocalMagic;
  void* block = header + 1;
  if (uFlags & LMEM_ZEROINIT) std::memset(block, 0, uBytes);
  return block;
}

void* LocalFree(void* hMem) {
  if (hMem == nullptr) return nullptr;
  LocalHeader* header = static_cast<LocalHeader*>(hMem) - 1;
  if (header->magic != kLocalMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  OPENSSL_cleanse(hMem, header->size);
  header->magic = 0;
  std::free(header);
  return nullptr;
}

BOOL CryptProtectData(const DATA_BLOB* pDataIn, const WCHAR* szDataDescr,
                      const DATA_BLOB* pOptionalEntropy, void* /*pvReserved*/,
                      const CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut) {
  if (pDataOut == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *pDataOut = {0, nullptr};
  if (!ValidBlob(pDataIn) || (pOptionalEntropy && !ValidBlob(pOptionalEntropy)) ||
      (dwFlags & ~kKnownFlags) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (pPromptStruct != nullptr && pPromptStruct->dwPromptFlags != 0) {
    return Fail(ERROR_NOT_SUPPORTED);
  }

  std::size_t descrUnits = 0;
  if (szDataDescr != nullptr) {
    while (szDataDescr[descrUnits] != 0) ++descrUnits;
  }
  const std::uint64_t total =
      static_cast<std::uint64_t>(kHeaderSize) + 2 * descrUnits + pDataIn->cbData + kTagSize;
  if (total > std::numeric_limits<DWORD>::max()) return Fail(ERROR_NOT_ENOUGH_MEMORY);

  Scope scope = (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) ? Scope::Machine : Scope::User;
  Secret<kKeySize> scopeKey;
  if (DWORD error = LoadScopeKey(scope, true, &scopeKey); error != ERROR_SUCCESS) {
    return Fail(error);
  }

  auto* blob = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, static_cast<std::size_t>(total)));
  if (blob == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(blob, kMagic, sizeof(kMagic));
  blob[4] = kVersion;
  blob[5] = static_cast<BYTE>(scope);
  BYTE* salt = blob + 8;
  BYTE* nonce = blob + 8 + kSaltSize;
  PutLE32(blob + 36, static_cast<std::uint32_t>(descrUnits));
  for (std::size_t i = 0; i < descrUnits; ++i) {
    blob[kHeaderSize + 2 * i] = static_cast<BYTE>(szDataDescr[i] & 0xff);
    blob[kHeaderSize + 2 * i + 1] = static_cast<BYTE>(szDataDescr[i] >> 8);
  }
  const std::size_t aadSize = kHeaderSize + 2 * descrUnits;
  BYTE* cipher = blob + aadSize;
  BYTE* tag = cipher + pDataIn->cbData;

  Secret<kKeySize> key;
  // The nonce follows the salt in the header: one draw fills both.
  bool ok = RAND_bytes(salt, static_cast<int>(kSaltSize + kNonceSize)) == 1 &&
            DeriveBlobKey(scopeKey, scope, salt, pOptionalEntropy, &key) &&
            Gcm(true, key, nonce, blob, aadSize, pDataIn->pbData, pDataIn->cbData, cipher, tag);
  if (!ok) {
    LocalFree(blob);
    return Fail(NTE_FAIL);
  }
  *pDataOut = {static_cast<DWORD>(total), blob};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, WCHAR** ppszDataDescr,
                        const DATA_BLOB* pOptionalEntropy, void* /*pvReserved*/,
                        const CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut) {
  if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;
  if (pDataOut == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *pDataOut = {0, nullptr};
  if (!ValidBlob(pDataIn) || (pOptionalEntropy && !ValidBlob(pOptionalEntropy)) ||
      (dwFlags & ~kKnownFlags) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (pPromptStruct != nullptr && pPromptStruct->dwPromptFlags != 0) {
    return Fail(ERROR_NOT_SUPPORTED);
  }

  const BYTE* blob = pDataIn->pbData;
  const std::size_t size = pDataIn->cbData;
  if (size < kHeaderSize + kTagSize || std::memcmp(blob, kMagic, sizeof(kMagic)) != 0 ||
      blob[4] != kVersion || blob[5] > static_cast<BYTE>(Scope::Machine) || blob[6] != 0 ||
      blob[7] != 0) {
    return Fail(NTE_BAD_DATA);
  }
  const std::uint64_t descrUnits = GetLE32(blob + 36);
  const std::uint64_t aadSize = kHeaderSize + 2 * descrUnits;
  if (aadSize + kTagSize > size) return Fail(NTE_BAD_DATA);
  const std::size_t dataSize = size - static_cast<std::size_t>(aadSize) - kTagSize;
  const Scope scope = static_cast<Scope>(blob[5]);

  Secret<kKeySize> scopeKey;
  bool cached = false;
  if (DWORD error = LoadScopeKey(scope, false, &scopeKey, &cached); error != ERROR_SUCCESS) {
    return Fail(error);
  }

  // One allocation of at least one byte, so that empty data still comes back
  // as a valid pointer the caller frees.
  auto* data = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, dataSize == 0 ? 1 : dataSize));
  if (data == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  BYTE tag[kTagSize];
  std::memcpy(tag, blob + size - kTagSize, kTagSize);
  Secret<kKeySize> key;
  auto open = [&]() -> DWORD {
    if (!DeriveBlobKey(scopeKey, scope, blob + 8, pOptionalEntropy, &key)) return NTE_FAIL;
    return Gcm(false, key, blob + 8 + kSaltSize, blob, static_cast<std::size_t>(aadSize),
               blob + aadSize, dataSize, data, tag)
               ? ERROR_SUCCESS
               : ERROR_INVALID_DATA;
  };
  // A key file rewritten in place within one tick of the file clock keeps
  // its version: a blob that does not open under the cached key is tried
  // once more under the key the file holds now.
  DWORD opened = open();
  if (opened == ERROR_INVALID_DATA && cached &&
      LoadScopeKey(scope, false, &scopeKey, nullptr, true) == ERROR_SUCCESS) {
    opened = open();
  }
  if (opened != ERROR_SUCCESS) {
    LocalFree(data);  // wipes whatever was decrypted before the tag check
    return Fail(opened);
  }

  if (ppszDataDescr != nullptr) {
    auto* descr = static_cast<WCHAR*>(
        LocalAlloc(LMEM_ZEROINIT, static_cast<std::size_t>(descrUnits + 1) * sizeof(WCHAR)));
    if (descr == nullptr) {
      LocalFree(data);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    for (std::size_t i = 0; i < descrUnits; ++i) {
      descr[i] = static_cast<WCHAR>(blob[kHeaderSize + 2 * i] | blob[kHeaderSize + 2 * i + 1] << 8);
    }
    *ppszDataDescr = descr;
  }
  *pDataOut = {static_cast<DWORD>(dataSize), data};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace xel::platform
