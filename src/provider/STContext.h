// Contexts (containers) and the credentials they hold.
//
// A credential object only binds a handle to a token ID and its container:
// the token's data stays in the credential store and every operation reads
// it afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "provider/provider_status.h"

namespace xel::provider {

class CCredential {
 public:
  CCredential() = default;
  CCredential(std::u16string tokenId, std::u16string container)
      : container_(std::move(container)), tokenId_(std::move(tokenId)) {}
  CCredential(const CCredential&) = delete;
  CCredential& operator=(const CCredential&) = delete;
  virtual ~CCredential() = default;
  virtual void SetHandle(std::uint32_t handle) { handle_ = handle; }

  std::uint32_t Handle() const { return handle_; }
  const std::u16string& TokenId() const { return tokenId_; }
  const std::u16string& Container() const { return container_; }
  void Bind(std::u16string tokenId, std::u16string container) {
    tokenId_ = std::move(tokenId);
    container_ = std::move(container);
  }

 private:
  std::uint32_t handle_ = 0;
  std::u16string container_;
  std::u16string tokenId_;
};

class CSTToken : public CCredential {
 public:
  using CCredential::CCredential;
};

// Handle layout: credential = context handle × 128 + slot + 1.
constexpr std::uint32_t kCredentialSlots = 128;

class CSTContext {
 public:
  explicit CSTContext(std::u16string name) : name_(std::move(name)) {}
  CSTContext(const CSTContext&) = delete;
  CSTContext& operator=(const CSTContext&) = delete;
  virtual ~CSTContext() = default;

  const std::u16string& Name() const { return name_; }
  std::uint32_t Handle() const { return handle_; }
  void SetHandle(std::uint32_t handle) { handle_ = handle; }

  // Takes the first free slot and returns the new handle (ownership passes
  // to the context); 0 with 20005/416 when all slots are taken.
  std::uint32_t AddCredential(std::unique_ptr<CCredential>& credential, CNQSTStatus* status);
  bool IsValidCredentialHandle(std::uint32_t handle, CNQSTStatus* status) const;
  // The credential (its handle set again), or null with 20004/415.
  CCredential* GetCredential(std::uint32_t handle, CNQSTStatus* status);
  // Deletes the credential; false with 20004/415 for an invalid handle.
  bool RemoveCredential(std::uint32_t handle, CNQSTStatus* status);

  static std::uint32_t ContextOf(std::uint32_t credentialHandle) {
    return credentialHandle == 0 ? 0 : (credentialHandle - 1) / kCredentialSlots;
  }

 private:
  std::u16string name_;
  std::uint32_t handle_ = 0;
  std::unique_ptr<CCredential> credentials_[kCredentialSlots];
};

}  // namespace xel::provider
