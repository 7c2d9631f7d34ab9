// A token's secret: the shared secret as Base64 text, and the bytes it
// decodes to, which are wiped when they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xel::otp {

// Secret bytes that are wiped when released. Not copyable; moving hands
// over the buffer.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const std::uint8_t* data, std::size_t size);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Wipe();

 private:
  friend class SecretBuilder;
  std::vector<std::uint8_t> bytes_;
  std::size_t size_ = 0;
};

// Decodes standard Base64 as the token secret is decoded: decoding stops at
// the first "=" or at the first character that is not a letter, a digit,
// "+" or "/"; a final group of two or three characters gives one or two
// bytes, a single leftover character gives nothing.
[[nodiscard]] SecretBytes DecodeBase64Secret(std::u16string_view text);
[[nodiscard]] SecretBytes DecodeBase64Secret(std::string_view text);

class CNQCredentialDataBase {
 public:
  virtual ~CNQCredentialDataBase();
  std::unique_ptr<CNQCredentialDataBase> Clone() const {
    return std::unique_ptr<CNQCredentialDataBase>(CloneData());
  }

 protected:
  // Allocates a copy of the object's own class.
  virtual CNQCredentialDataBase* CloneData() const = 0;
};

class CNQCredentialData : public CNQCredentialDataBase {
 public:
  CNQCredentialData() = default;
  explicit CNQCredentialData(std::u16string secret, std::u16string digestAlgorithm = {},
                             std::u16string digestValue = {});
  CNQCredentialData(const CNQCredentialData& other);
  CNQCredentialData& operator=(const CNQCredentialData& other);
  ~CNQCredentialData() override;
  std::unique_ptr<CNQCredentialData> Clone() const {
    return std::unique_ptr<CNQCredentialData>(CloneData());
  }

  // The secret's bytes, decoded from Secret.
  SecretBytes DecodeSecret() const;

  std::u16string Secret;  // the shared secret, Base64
  std::u16string DigestAlgorithm;
  std::u16string DigestValue;

 protected:
  CNQCredentialData* CloneData() const override;
};

}  // namespace xel::otp
