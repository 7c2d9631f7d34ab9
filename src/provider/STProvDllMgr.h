// The provider's process-wide manager: its log, its resource library, the
// configuration handed in at initialisation, and the table of providers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "log/nq_log.h"
#include "platform/library.h"
#include "provider/STCredentialProvider.h"
#include "provider/provider_status.h"

namespace xel::provider {

// Handle layout: provider = slot + 1.
constexpr std::uint32_t kProviderSlots = 8;
constexpr int kProviderBuildNumber = 87;

class CSTProvDllMgr {
 public:
  CSTProvDllMgr();
  CSTProvDllMgr(const CSTProvDllMgr&) = delete;
  CSTProvDllMgr& operator=(const CSTProvDllMgr&) = delete;
  virtual ~CSTProvDllMgr();

  // The log every provider-side line goes through (channel "PROV").
  log::CNQLog& Log() const { return *log_.load(); }
  // Sends the lines to `log` (borrowed) instead; null restores the
  // manager's own log. Returns the previous one.
  log::CNQLog* SetLog(log::CNQLog* log);

  platform::HMODULE ResourceModule() const { return module_.load(); }
  // Makes `module` the resource library (owned). A library loaded before is
  // kept open until the manager goes, since another thread may be reading
  // a string from it.
  void SetResourceModule(platform::HMODULE module);

  void* Config() const { return config_.load(); }
  void SetConfig(void* config) { config_.store(config); }

  // Takes the first free slot (ownership passes on success) and returns
  // slot + 1; 0 with 20005/416 when all are taken.
  std::uint32_t AddCredentialProvider(std::unique_ptr<CSTCredentialProvider>& provider,
                                      CNQSTStatus* status);
  bool IsValidProviderHandle(std::uint32_t handle, CNQSTStatus* status) const;
  CSTCredentialProvider* GetCredentialProvider(std::uint32_t handle, CNQSTStatus* status);
  bool RemoveCredentialProvider(std::uint32_t handle, CNQSTStatus* status);

 private:
  log::CNQLog ownLog_;
  std::atomic<log::CNQLog*> log_;
  std::atomic<platform::HMODULE> module_{nullptr};
  std::mutex retiredGuard_;
  std::vector<platform::HMODULE> retired_;
  std::atomic<void*> config_{nullptr};
  std::unique_ptr<CSTCredentialProvider> providers_[kProviderSlots];
};

// The one manager of the process, constructed on first use.
CSTProvDllMgr& ProvDllMgr();

}  // namespace xel::provider

// One line on the provider's channel at `level`, from the current position.
#define XEL_PROV_LOG(level, ...) \
  ::xel::provider::ProvDllMgr().Log().Log(XEL_LOG_POS, u"PROV", level, __VA_ARGS__)
// The same from a position a helper was given by its caller.
#define XEL_PROV_LOG_AT(where, level, ...) \
  ::xel::provider::ProvDllMgr().Log().Log(XEL_LOG_AT(where), u"PROV", level, __VA_ARGS__)
