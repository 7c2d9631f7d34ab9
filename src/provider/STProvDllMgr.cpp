/*
 * Keeps one process-wide table of up to kProviderSlots credential providers, each reached by a
 * handle equal to its slot index plus one, along with the current log and resource library. Entry
 * points reach it through ProvDllMgr(). Callers add a provider, look it up by handle on later
 * calls, and remove it, and each method reports failure through the CNQSTStatus it is given.
 * Replaced resource libraries are parked in a mutex-guarded list and freed only in the destructor.
 */
#include "provider/STProvDllMgr.h"

namespace xel::provider {

CSTProvDllMgr::CSTProvDllMgr() : log_(&ownLog_) {
  ownLog_.Log(XEL_LOG_POS, u"PROV", u"INFO", u"Provider Build#:%d", kProviderBuildNumber);
}

CSTProvDllMgr::~CSTProvDllMgr() {
  // Teardown order: the providers go first, then the current library, then every retired one.
  for (auto& provider : providers_) provider.reset();
  if (platform::HMODULE module = module_.exchange(nullptr)) platform::FreeLibrary(module);
  std::lock_guard<std::mutex> guard(retiredGuard_);
  for (platform::HMODULE module : retired_) platform::FreeLibrary(module);
  retired_.clear();
}

log::CNQLog* CSTProvDllMgr::SetLog(log::CNQLog* log) {
  // A null argument falls back to ownLog_, and a previous ownLog_ is reported as null, so a caller
  // only ever gets back a log it supplied.
  log::CNQLog* previous = log_.exchange(log != nullptr ? log : &ownLog_);
  return previous == &ownLog_ ? nullptr : previous;
}

void CSTProvDllMgr::SetResourceModule(platform::HMODULE module) {
  platform::HMODULE previous = module_.exchange(module);
  if (previous != nullptr) {
    std::lock_guard<std::mutex> guard(retiredGuard_);
    retired_.push_back(previous);
  }
}

std::uint32_t CSTProvDllMgr::AddCredentialProvider(std::unique_ptr<CSTCredentialProvider>& provider,
                                                   CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTProvDllMgr::AddCredentialProvider Start.");
  status->Set(kProvSuccess);
  std::uint32_t handle = 0;
  // The first free slot wins: with slots 0 and 1 taken, slot 2 is used and handle 3 is returned.
  // The provider is stamped with its handle before the move empties the caller's pointer. When no
  // slot is free, the caller keeps ownership.
  for (std::uint32_t slot = 0; slot < kProviderSlots; ++slot) {
    if (providers_[slot] == nullptr) {
      handle = slot + 1;
      provider->SetHandle(handle);
      providers_[slot] = std::move(provider);
      break;
    }
  }
  if (handle == 0) {
    XEL_PROV_LOG(u"ERROR", u"CSTProvDllMgr::AddCredentialProvider : Handle maxed out.");
    status->Set(kProvTableFull);
  }
  XEL_PROV_LOG(u"DEBUG", u"CSTProvDllMgr::AddCredentialProvider End.");
  return handle;
}

bool CSTProvDllMgr::IsValidProviderHandle(std::uint32_t handle, CNQSTStatus* status) const {
  // Handle 0 is rejected first so handle - 1 cannot wrap. Handle 9 gives 8, which fails the bound
  // with eight slots. On success the status is left untouched.
  const bool valid =
      handle != 0 && handle - 1 < kProviderSlots && providers_[handle - 1] != nullptr;
  if (!valid) status->Set(kProvInvalidHandle);
  return valid;
}

CSTCredentialProvider* CSTProvDllMgr::GetCredentialProvider(std::uint32_t handle,
                                                            CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTProvDllMgr::GetCredentialProvider Start.");
  CSTCredentialProvider* provider = nullptr;
  if (IsValidProviderHandle(handle, status)) {
    provider = providers_[handle - 1].get();
    provider->SetHandle(handle);
  }
  XEL_PROV_LOG(u"DEBUG", u"CSTProvDllMgr::GetCredentialProvider End.");
  return provider;
}

bool CSTProvDllMgr::RemoveCredentialProvider(std::uint32_t handle, CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTProvDllMgr::RemoveCredentialProvider Start.");
  // Success is set first, and IsValidProviderHandle overwrites it only for a bad handle.
  status->Set(kProvSuccess);
  const bool valid = IsValidProviderHandle(handle, status);
  if (valid) providers_[handle - 1].reset();
  XEL_PROV_LOG(u"DEBUG", u"CSTProvDllMgr::RemoveCredentialProvider End.");
  return valid;
}

CSTProvDllMgr& ProvDllMgr() {
  // A function-local static, constructed on the first call.
  static CSTProvDllMgr manager;
  return manager;
}

}  // namespace xel::provider
