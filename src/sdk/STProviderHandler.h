// One initialised provider on the SDK side: its function table and the
// provider and container handles the provider returned.
#pragma once

#include <cstdint>
#include <memory>

#include "provider/nqsofttokenproviders.h"
#include "sdk/nqsofttokensdk.h"
#include "sdk/sdk_status.h"

namespace xel::sdk {

class CSTProviderHandler {
 public:
  explicit CSTProviderHandler(std::uint32_t flags);
  CSTProviderHandler(const CSTProviderHandler&) = delete;
  CSTProviderHandler& operator=(const CSTProviderHandler&) = delete;
  virtual ~CSTProviderHandler();

  // Sets up the function table for the provider's flag (19299/206 when it
  // already exists).
  void Initialize(const NQST_PROVIDER_DATA* data, CNQSTSdkStatus* status);
  // Fills the table with this module's own provider entry points.
  void InitOTPVTLStatic(CNQSTSdkStatus* status);
  // Whether the provider of flag 1, 2 or 4 has its handle cell.
  bool HasProvider(std::uint32_t flag) const;

  std::uint32_t Flags() const { return flags_; }
  void* Config() const { return config_.get(); }
  // The provider and container handles; null until handed over.
  std::uint32_t* ProviderHandle() const { return providerHandle_.get(); }
  std::uint32_t* ContainerHandle() const { return containerHandle_.get(); }
  void TakeHandles(std::unique_ptr<std::uint32_t> provider,
                   std::unique_ptr<std::uint32_t> container);

  std::unique_ptr<_OTPProviderVTL> m_OTPVtl;

 private:
  void ReleaseTable();

  std::uint32_t flags_;
  std::unique_ptr<std::uint8_t[]> config_;
  std::unique_ptr<std::uint32_t> providerHandle_;
  std::unique_ptr<std::uint32_t> containerHandle_;
  std::unique_ptr<std::uint32_t> provider2Handle_;  // providers of flag 2 and 4: never filled
  std::unique_ptr<std::uint32_t> provider4Handle_;
};

}  // namespace xel::sdk
