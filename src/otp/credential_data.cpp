/*
 * Holds a token's secret as Base64 text and turns it into raw bytes that are zeroed when released.
 * SecretBytes owns a vector plus a separate used size. The Base64 decoder allocates its buffer at
 * the largest possible size up front through SecretBuilder and fills it byte by byte, so the used
 * size can be smaller than the vector. CNQCredentialData keeps the text, zeroes the old secret
 * text before overwriting or destroying it, and decodes on demand through DecodeSecret.
 */
#include "otp/credential_data.h"

#include <type_traits>
#include <utility>

#include "platform/crypt.h"

namespace xel::otp {

using platform::SecureZero;

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size)
    : bytes_(data, data + size), size_(size) {}

// The moved-from object is cleared and its size zeroed, so it reads as empty and its destructor
// has nothing to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(other.size_) {
  other.bytes_.clear();
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // This object's old bytes are wiped before it takes over the other buffer, so the previous
    // secret is not left behind.
    Wipe();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    other.bytes_.clear();
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
  // Zeroes the vector's full length, not just size_. After SecretBuilder that length is the
  // worst-case size, so unused tail bytes are covered too.
  SecureZero(bytes_.data(), bytes_.size());
  size_ = 0;
}

// Builds the decoded bytes in a buffer allocated once at its largest size,
// so no partial copy of the secret is left behind by a reallocation.
class SecretBuilder {
 public:
  // Allocates capacity zero bytes once. Put writes at size_ with no bounds check, so capacity must
  // cover every byte the decoder emits.
  explicit SecretBuilder(std::size_t capacity) { out_.bytes_.assign(capacity, 0); }
  void Put(std::uint8_t byte) { out_.bytes_[out_.size_++] = byte; }
  SecretBytes Take() { return std::move(out_); }

 private:
  SecretBytes out_;
};

namespace {

int Base64Value(char32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <class CharT>
SecretBytes Decode(std::basic_string_view<CharT> text) {
  // Four characters give three bytes, and a trailing group gives at most two more. For example, 10
  // characters reserve 8 bytes: two full groups give 6 and the two leftover characters give 1.
  SecretBuilder out(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (CharT ch : text) {
    // Code units are compared as unsigned values: a non-ASCII unit (or a
    // UTF-8 byte of one) is never in the alphabet and ends the text.
    int value = Base64Value(static_cast<char32_t>(static_cast<std::make_unsigned_t<CharT>>(ch)));
    if (value < 0) break;  // "=" included
    // Each character adds 6 bits. After four characters the group holds 24 bits, which are emitted
    // as three bytes, highest first.
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.Put(static_cast<std::uint8_t>(group >> 16));
      out.Put(static_cast<std::uint8_t>(group >> 8));
      out.Put(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits, and their top 8 form one byte. Three hold 18 bits, which
  // give two bytes from bits 17–10 and 9–2.
  if (count == 2) {
    out.Put(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    out.Put(static_cast<std::uint8_t>(group >> 10));
    out.Put(static_cast<std::uint8_t>(group >> 2));
  }
  // When the text ends mid-group, group still holds bits of the secret, so it is zeroed before
  // returning.
  SecureZero(&group, sizeof group);
  return out.Take();
}

// Zeroes the characters in place; the string keeps its length.
void WipeString(std::u16string& text) { SecureZero(text.data(), text.size() * sizeof(char16_t)); }

}  // namespace

SecretBytes DecodeBase64Secret(std::u16string_view text) { return Decode(text); }
SecretBytes DecodeBase64Secret(std::string_view text) { return Decode(text); }

CNQCredentialDataBase::~CNQCredentialDataBase() = default;

CNQCredentialData::CNQCredentialData(std::u16string secret, std::u16string digestAlgorithm,
                                     std::u16string digestValue)
    : Secret(std::move(secret)),
      DigestAlgorithm(std::move(digestAlgorithm)),
      DigestValue(std::move(digestValue)) {}

CNQCredentialData::CNQCredentialData(const CNQCredentialData& other)
    : CNQCredentialDataBase(other),
      Secret(other.Secret),
      DigestAlgorithm(other.DigestAlgorithm),
      DigestValue(other.DigestValue) {}

// Only Secret is wiped before being overwritten; the digest fields are simply assigned.
CNQCredentialData& CNQCredentialData::operator=(const CNQCredentialData& other) {
  if (this != &other) {
    WipeString(Secret);
    Secret = other.Secret;
    DigestAlgorithm = other.DigestAlgorithm;
    DigestValue = other.DigestValue;
  }
  return *this;
}

CNQCredentialData::~CNQCredentialData() { WipeString(Secret); }

// Copy-constructs a heap object of this class. Clone wraps it in a unique_ptr, so the caller owns
// it.
CNQCredentialData* CNQCredentialData::CloneData() const { return new CNQCredentialData(*this); }

SecretBytes CNQCredentialData::DecodeSecret() const { return DecodeBase64Secret(Secret); }

}  // namespace xel::otp
