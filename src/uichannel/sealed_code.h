// Security codes for the add-on as the user-interface process delivers
// them: the next code of the user's XEL token from the SDK, encrypted with
// the SDK's data encryption under that token (key selector 0), so that the
// add-on's NQSTDecryptData opens it with its own handle to the same token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xel::uichannel {

class SealedCodeSource {
 public:
  // `resourceDirectory`: the folder of the SDK's resource library.
  explicit SealedCodeSource(std::u16string resourceDirectory);
  ~SealedCodeSource();
  SealedCodeSource(const SealedCodeSource&) = delete;
  SealedCodeSource& operator=(const SealedCodeSource&) = delete;

  // The next code of the XEL token, encrypted, in *sealed (at most 255
  // bytes). False with a text for people (never the code) in *error.
  [[nodiscard]] bool NextCode(std::vector<std::uint8_t>* sealed, std::string* error);

  // `text` encrypted as a code would be.
  [[nodiscard]] bool Seal(std::u16string_view text, std::vector<std::uint8_t>* sealed,
                          std::string* error);

 private:
  bool Open(std::string* error);
  bool FindToken(std::uint32_t* credential, std::string* error);

  struct Sdk;
  std::unique_ptr<Sdk> sdk_;
};

}  // namespace xel::uichannel
