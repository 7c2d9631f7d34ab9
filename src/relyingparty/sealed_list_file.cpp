/*
 * Seals the serialised relying-party list in an authenticated cipher envelope and opens it again,
 * all in memory. Each seal or unseal builds its own envelope through MakeEnvelope, so no key state
 * is shared between calls. LoadListFile reads the size-capped file, then unseals and parses it.
 * SaveListFile serialises and seals the list, then passes the bytes to an atomic file replacement.
 */
#include "relyingparty/sealed_list_file.h"

#include <cstdint>

#include "crypto/listfilekey.h"
#include "crypto/winaes.h"
#include "platform/crypt.h"
#include "platform/files.h"
#include "relyingparty/list_format.h"

namespace xel::relyingparty {

namespace {

using platform::BYTE;
using platform::DWORD;

// A fresh envelope (and key schedule) for every load and save, keyed with
// the list-file master key and IV.
bool MakeEnvelope(crypto::WinAESwithHMAC* envelope) {
  std::uint8_t key[crypto::kListFileMasterKeySize];
  // The key is on the stack only until the envelope has taken it, and it is wiped whether or not
  // that succeeded.
  crypto::ListFileMasterKey(key);
  bool ok = envelope->SetKeyWithIv(key, sizeof key, crypto::kListFileIv, crypto::kListFileIvSize);
  platform::SecureZero(key, sizeof key);
  return ok;
}

}  // namespace

bool SealListBytes(std::string_view plain, std::string* sealed) {
  if (plain.size() > 0xFFFFFFFFu) return false;
  DWORD plainLength = static_cast<DWORD>(plain.size());
  // Encrypt works in place, so the buffer needs the capacity RequiredBufferSize reports for this
  // length; a result of 0xFFFFFFFF counts as failure.
  DWORD capacity = crypto::WinAESwithHMAC::RequiredBufferSize(plainLength);
  if (capacity == 0xFFFFFFFFu) return false;
  crypto::WinAESwithHMAC envelope(nullptr, crypto::kListFileEnvelopeFlags);
  if (!MakeEnvelope(&envelope)) return false;
  std::string buffer(capacity, '\0');
  // The plain bytes go at the front of a zero-filled buffer, and the rest is room for Encrypt.
  // Afterwards the buffer is cut to the sealed length.
  buffer.replace(0, plain.size(), plain);
  DWORD sealedLength = 0;
  if (!envelope.Encrypt(reinterpret_cast<BYTE*>(buffer.data()), capacity, plainLength,
                        &sealedLength)) {
    return false;
  }
  buffer.resize(sealedLength);
  *sealed = std::move(buffer);
  return true;
}

bool UnsealListBytes(std::string_view sealed, std::string* plain) {
  if (sealed.size() > 0xFFFFFFFFu) return false;
  crypto::WinAESwithHMAC envelope(nullptr, crypto::kListFileEnvelopeFlags);
  if (!MakeEnvelope(&envelope)) return false;
  std::string buffer(sealed);
  DWORD plainLength = 0;
  // Decrypts in place on a private copy, leaving `sealed` untouched, and keeps only the first
  // plainLength bytes.
  if (!envelope.Decrypt(reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(buffer.size()),
                        static_cast<DWORD>(buffer.size()), &plainLength)) {
    return false;
  }
  buffer.resize(plainLength);
  *plain = std::move(buffer);
  return true;
}

bool LoadListFile(const std::filesystem::path& path, XELRelyingPartyList* list) {
  if (path.empty()) return false;
  std::string sealed;
  // The read limit allows the largest list plus one tag.
  if (!ReadListFileBytes(path, kMaxListFileBytes + crypto::WinAESwithHMAC::kMacSize, &sealed)) {
    return false;
  }
  std::string plain;
  bool opened = UnsealListBytes(sealed, &plain);
  // The sealed copy is not needed while the list is built from the plain one.
  std::string().swap(sealed);
  if (!opened) return false;
  return ReadRelyingPartyList(plain, list).status == ListReadStatus::Complete;
}

bool SaveListFile(const std::filesystem::path& path, const XELRelyingPartyList& list) {
  if (path.empty()) return false;
  std::string sealed;
  if (!SealListBytes(WriteRelyingPartyList(list), &sealed)) return false;
  return platform::ReplaceFileAtomically(path, sealed) == platform::ERROR_SUCCESS;
}

}  // namespace xel::relyingparty
