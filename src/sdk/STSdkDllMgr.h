// The SDK's side of the provider: the table of initialised providers
// (handles 1 to 8), the SDK resource library and the SDK log, and one
// forwarder per provider entry point that converts the provider's status on
// the way back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "log/nq_log.h"
#include "platform/library.h"
#include "sdk/STProviderHandler.h"
#include "sdk/sdk_status.h"

namespace xel::sdk {

constexpr std::size_t kMaxProviders = 8;

class CSTSdkDllMgr {
 public:
  CSTSdkDllMgr();
  CSTSdkDllMgr(const CSTSdkDllMgr&) = delete;
  CSTSdkDllMgr& operator=(const CSTSdkDllMgr&) = delete;
  virtual ~CSTSdkDllMgr();

  log::CNQLog& Log() { return *log_; }
  platform::HMODULE ResourceModule() const { return module_.load(); }

  // Loads the SDK resource library from `directory` (language 0409).
  void LoadResourceLibrary(const char16_t* directory, CNQSTSdkStatus* status);

  // Enters the handler in the first free slot; the handle (slot + 1), or 0
  // with 19304/204 when all eight are taken (the handler stays the caller's).
  std::uint32_t AddProviderHandle(std::unique_ptr<CSTProviderHandler>& handler,
                                  CNQSTSdkStatus* status);
  bool IsValidSDKProviderHandle(std::uint32_t handle, CNQSTSdkStatus* status);
  // Deletes the handler and frees its slot.
  bool RemoveProviderHandle(std::uint32_t handle, CNQSTSdkStatus* status);

  void InitializeOTPProvider(std::uint32_t flags, const char16_t* containerName,
                             std::uint32_t containerFlags, const NQST_PROVIDER_DATA* data,
                             const char16_t* resourceDirectory, CSTProviderHandler* handler,
                             CNQSTSdkStatus* status);
  void ReleaseOTPProvider(std::uint32_t handle, CNQSTSdkStatus* status);
  // Releases the handler's container and provider (not its table slot).
  void ReleaseHandler(CSTProviderHandler& handler, CNQSTSdkStatus* status);

  // Forwarders. Those taking a credential handle find the provider from it.
  void GenerateOTP(const std::uint32_t* credential, char16_t** otp, CNQSTSdkStatus* status);
  void GenerateOTPKey(const std::uint32_t* credential, char** key, std::uint16_t selector,
                      CNQSTSdkStatus* status);
  void GetCredentialList(std::uint32_t handle, const NQST_CREDENTIAL_FILTER* filter,
                         NQST_CREDENTIAL_LIST* list, CNQSTSdkStatus* status);
  void GetCredentialInfo(const std::uint32_t* credential, std::uint32_t value,
                         NQST_CREDENTIAL_INFO* info, CNQSTSdkStatus* status);
  void AddCredential(std::uint32_t handle, std::uint32_t flags, const char16_t* activationCode,
                     const char16_t* tokenXml, std::uint32_t* credential, CNQSTSdkStatus* status);
  void AcquireCredential(std::uint32_t handle, std::uint32_t flags, const char16_t* url,
                         const char16_t* activationCode, const NQST_PARAM_LIST* params,
                         std::uint32_t* credential, CNQSTSdkStatus* status);
  void SetCredentialInfo(const std::uint32_t* credential, const NQST_CREDENTIAL_UPDATE* update,
                         CNQSTSdkStatus* status);
  void ReleaseCredentialHandle(const std::uint32_t* credential, CNQSTSdkStatus* status);
  void DeleteCredential(const std::uint32_t* credential, CNQSTSdkStatus* status);
  void ResetCredential(const std::uint32_t* credential, CNQSTSdkStatus* status);
  void GetAcquireReq(std::uint32_t handle, std::uint32_t* requirement, CNQSTSdkStatus* status);

  // The provider handle a credential handle belongs to.
  static std::uint32_t ProviderOfCredential(std::uint32_t credential);

 private:
  // Runs `call` on the handler of `handle` under the table's read lock.
  // `credentialBased` picks the failure code when there is no handler.
  template <class Call>
  void Forward(const char16_t* name, std::uint32_t handle, bool credentialBased,
               CNQSTSdkStatus* status, Call call);
  bool ValidLocked(std::uint32_t handle, CNQSTSdkStatus* status);

  std::unique_ptr<log::CNQLog> log_;
  std::atomic<platform::HMODULE> module_{nullptr};
  // Add and remove take it exclusively; forwarders share it for the length
  // of their call, so a handler is never deleted under a running call.
  std::shared_mutex tableMutex_;
  std::array<std::unique_ptr<CSTProviderHandler>, kMaxProviders> handlers_;
};

// The one manager of the process, created on first use.
CSTSdkDllMgr& SdkDllMgr();

}  // namespace xel::sdk
