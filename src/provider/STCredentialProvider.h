// One initialised provider and its table of contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "provider/STContext.h"
#include "provider/nqsofttokenproviders.h"
#include "provider/provider_status.h"

namespace xel::provider {

constexpr std::uint32_t kProviderFlagOtp = 1;
// Handle layout: context = provider handle × 16 + slot + 1.
constexpr std::uint32_t kContextSlots = 16;

class CSTCredentialProvider {
 public:
  // The flags are stored as given; nothing in this class reads them except Flags().
  explicit CSTCredentialProvider(std::uint32_t flags) : flags_(flags) {}
  CSTCredentialProvider(const CSTCredentialProvider&) = delete;
  CSTCredentialProvider& operator=(const CSTCredentialProvider&) = delete;
  virtual ~CSTCredentialProvider() = default;

  std::uint32_t Flags() const { return flags_; }
  const std::u16string& Name() const { return name_; }
  std::uint32_t Handle() const { return handle_; }
  void SetHandle(std::uint32_t handle) { handle_ = handle; }
  NQST_NOTIFY_CALLBACK Callback() const { return callback_; }
  void SetCallback(NQST_NOTIFY_CALLBACK callback) { callback_ = callback; }

  std::uint32_t AddContext(std::unique_ptr<CSTContext>& context, CNQSTStatus* status);
  bool IsValidContextHandle(std::uint32_t handle, CNQSTStatus* status) const;
  CSTContext* GetContext(std::uint32_t handle, CNQSTStatus* status);
  bool RemoveContext(std::uint32_t handle, CNQSTStatus* status);

  // Reverses the provider part of the handle layout. 0 maps to 0, and so does every handle from 1
  // to 16, which are the handles of a provider whose own handle is 0.
  static std::uint32_t ProviderOf(std::uint32_t contextHandle) {
    return contextHandle == 0 ? 0 : (contextHandle - 1) / kContextSlots;
  }

 private:
  std::uint32_t flags_;
  // The provider's name is fixed here; no member changes it.
  std::u16string name_ = u"NQSTProvider-OTP";
  // Null until SetCallback is called; provider initialisation stores the caller's notify function
  // here.
  NQST_NOTIFY_CALLBACK callback_ = nullptr;
  // Base of every context handle this provider issues. AddContext reads it, so it must be set
  // before contexts are added.
  std::uint32_t handle_ = 0;
  // Owned contexts; a null slot is free for AddContext.
  std::unique_ptr<CSTContext> contexts_[kContextSlots];
};

}  // namespace xel::provider
