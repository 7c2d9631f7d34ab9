/*
 * Keeps a fixed table of provider handlers behind one process-wide manager and forwards SDK calls
 * to each handler's function table. A handle is its slot index plus one; credential calls derive
 * the handle from the credential number. A reader-writer lock guards the table: lookups and
 * provider calls take it shared, while adding and removing a handler take it exclusive, so removal
 * waits for running calls. A provider status is copied into the SDK status, then either normalised
 * to success or passed through ConvertProviderError.
 */
#include "sdk/STSdkDllMgr.h"

#include <mutex>
#include <new>
#include <string>

#include "log/format.h"
#include "platform/text.h"

// Logs under the SDK component through the shared manager's log, with the caller's position.
#define XEL_SDK_LOG(level, ...) SdkDllMgr().Log().Log(XEL_LOG_POS, u"SDK", level, __VA_ARGS__)

namespace xel::sdk {

CSTSdkDllMgr& SdkDllMgr() {
  // Lives until the process ends: handles may be released from exit paths.
  static CSTSdkDllMgr* manager = new CSTSdkDllMgr;
  return *manager;
}

CSTSdkDllMgr::CSTSdkDllMgr() : log_(std::make_unique<log::CNQLog>()) {}

CSTSdkDllMgr::~CSTSdkDllMgr() {
  // Handlers are destroyed before the resource library is freed.
  for (auto& handler : handlers_) handler.reset();
  if (platform::HMODULE module = module_.exchange(nullptr)) platform::FreeLibrary(module);
}

std::uint32_t CSTSdkDllMgr::ProviderOfCredential(std::uint32_t credential) {
  if (credential == 0) return 0;
  // Every 128 credential numbers form one context and every 16 contexts one provider, with the
  // first context mapping to 0. Example: credential 2177 gives context 17 and provider 1.
  // Credentials 1 to 2176 give 0, which Forward rejects as an invalid credential.
  const std::uint32_t context = (credential - 1) / 128;
  return context == 0 ? 0 : (context - 1) / 16;
}

void CSTSdkDllMgr::LoadResourceLibrary(const char16_t* directory, CNQSTSdkStatus* status) {
  if (directory == nullptr || directory[0] == u'\0') {
    status->Set(kSdkInvalidInput, 0);
    return;
  }
  std::u16string dir(directory);
  // The directory is cut to 1023 characters and gets a trailing separator unless it already ends
  // in one.
  if (dir.size() > 1023) dir.resize(1023);
  if (dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
  constexpr unsigned kLanguage = 0x0409;
  // Example: directory "C:\res" gives "C:\res\nqsofttokenresource0409.dll".
  const std::u16string path = log::FormatW(u"%s%s%04x.dll", dir, u"nqsofttokenresource", kLanguage);
  platform::HMODULE module = platform::LoadLibraryW(path.c_str());
  bool fallback = false;
  if (module == nullptr) {
    XEL_SDK_LOG(u"INFO", u"Resource DLL for lang(%04x) not found! Path:%s", kLanguage, path);
    module = platform::LoadLibraryW(path.c_str());
    fallback = true;
  }
  if (module == nullptr) {
    // The fields are set directly so the system error from the failed load is kept.
    status->AppErr = kSdkResourceNotFound;
    status->SysErr = static_cast<std::int32_t>(platform::GetLastError());
    XEL_SDK_LOG(u"INFO", u"Resource DLL for default lang(%04x) not found! Path:%s", kLanguage,
                path);
    return;
  }
  // The new module replaces any earlier one atomically, and the earlier one is freed.
  if (platform::HMODULE old = module_.exchange(module)) platform::FreeLibrary(old);
  if (fallback) {
    XEL_SDK_LOG(u"INFO", u"Using Resource DLL for default lang(%04x)! Path:%s", kLanguage, path);
    Log().LogEvent(4, 0x40001003u, u"SDK is using Resource DLL for default lang(%04x)! Path:%s",
                   kLanguage, path);
  } else {
    XEL_SDK_LOG(u"INFO", u"Using Resource DLL for lang(%04x)! Path:%s", kLanguage, path);
    Log().LogEvent(4, 0x40001003u, u"SDK is using Resource DLL for lang(%04x)! Path:%s", kLanguage,
                   path);
  }
  status->Set(kSdkResourceLoaded, 0);
}

bool CSTSdkDllMgr::ValidLocked(std::uint32_t handle, CNQSTSdkStatus* status) {
  // Valid handles run from 1 to kMaxProviders and must name an occupied slot; only an in-range
  // empty slot is logged.
  if (handle != 0 && handle <= kMaxProviders) {
    if (handlers_[handle - 1]) return true;
    XEL_SDK_LOG(u"ERROR",
                u"CSTSdkDllMgr::IsValidSDKProviderHandle: Object for Provider Handle(%d) is null.",
                handle);
  }
  status->Set(kSdkInvalidProviderHandle, 0);
  return false;
}

bool CSTSdkDllMgr::IsValidSDKProviderHandle(std::uint32_t handle, CNQSTSdkStatus* status) {
  // Callers that already hold tableMutex_ use ValidLocked instead.
  std::shared_lock lock(tableMutex_);
  return ValidLocked(handle, status);
}

std::uint32_t CSTSdkDllMgr::AddProviderHandle(std::unique_ptr<CSTProviderHandler>& handler,
                                              CNQSTSdkStatus* status) {
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::AddProviderHandle Start.");
  status->Set(kSdkSuccess, 0);
  std::uint32_t handle = 0;
  {
    std::unique_lock lock(tableMutex_);
    // Takes the first empty slot. The handler is moved only when a slot is found; if the table is
    // full, the caller still owns it and gets handle 0.
    for (std::size_t slot = 0; slot < kMaxProviders; ++slot) {
      if (!handlers_[slot]) {
        handlers_[slot] = std::move(handler);
        handle = static_cast<std::uint32_t>(slot + 1);
        break;
      }
    }
  }
  if (handle == 0) {
    XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::AddProviderHandle: Provider Handle maxed out.");
    status->Set(kSdkTableFull, 0);
  }
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::AddProviderHandle End.");
  return handle;
}

bool CSTSdkDllMgr::RemoveProviderHandle(std::uint32_t handle, CNQSTSdkStatus* status) {
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::RemoveProviderHandle Start.");
  XEL_SDK_LOG(u"INFO", u"CSTSdkDllMgr::RemoveProviderHandle: ProviderHandle(%d) passed.", handle);
  status->Set(kSdkSuccess, 0);
  std::unique_ptr<CSTProviderHandler> removed;
  {
    std::unique_lock lock(tableMutex_);
    // The handler leaves the table under the exclusive lock, which waits for forwarded calls still
    // holding it shared.
    if (ValidLocked(handle, status)) removed = std::move(handlers_[handle - 1]);
  }
  // Destroying the handler after the lock is dropped keeps its teardown out of the exclusive
  // section; that teardown may free a library and write logs.
  removed.reset();
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::RemoveProviderHandle End.");
  return status->Ok();
}

void CSTSdkDllMgr::InitializeOTPProvider(std::uint32_t flags, const char16_t* containerName,
                                         std::uint32_t containerFlags,
                                         const NQST_PROVIDER_DATA* data,
                                         const char16_t* resourceDirectory,
                                         CSTProviderHandler* handler, CNQSTSdkStatus* status) {
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::InitializeOTPProvider Start.");
  status->Set(kSdkSuccess, 0);
  (void)flags;
  // The steps run in a fixed order, each needing the one before. First the table is built, then
  // the provider is initialised into its cell, then the container is opened with that provider
  // cell, and finally both cells go to the handler. A break on any failure frees the local cells
  // and leaves the handler without handles.
  do {
    if (data == nullptr) {
      XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::InitializeOTPProvider: Provider Data is null.");
      status->Set(kSdkInternal, 0);
      break;
    }
    handler->Initialize(data, status);
    if (!status->Ok()) break;
    _OTPProviderVTL* table = handler->m_OTPVtl.get();
    if (table == nullptr) {
      XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::InitializeOTPProvider: lpProvider->m_OTPVtl is null.");
      status->Set(kSdkInternal, 0);
      break;
    }
    // A table without an init entry ends here with success and no handles; this includes the
    // all-null table left for a ProviderFlag other than 1.
    if (table->SPInitProvider == nullptr) {
      status->Set(kSdkSuccess, 0);
      break;
    }
    std::unique_ptr<std::uint32_t> providerCell(new (std::nothrow) std::uint32_t(0));
    if (!providerCell) {
      XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::InitializeOTPProvider: New NQSTProviderHandle failed.");
      status->Set(kSdkNoMemory, 0);
      break;
    }
    NQST_PROVIDER_INIT init{};
    init.Version = 1;
    init.Notify = data->Notify;
    init.ProviderName = data->ProviderName;
    init.ResourceDirectory = resourceDirectory;
    init.Config = handler->Config();
    NQST_STATUS ps{};
    table->SPInitProvider(1, &init, providerCell.get(), &ps);
    status->From(ps);
    if (!status->Ok()) {
      ConvertProviderError(status);
      break;
    }
    std::unique_ptr<std::uint32_t> containerCell(new (std::nothrow) std::uint32_t(0));
    if (!containerCell) {
      XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::InitializeOTPProvider: New NQSTContextHandle failed.");
      status->Set(kSdkNoMemory, 0);
      break;
    }
    XEL_SDK_LOG(u"INFO",
                u"CSTSdkDllMgr::InitializeOTPProvider: Calling InitContainer: ContextName(%s), "
                u"ContextFlags(%d).",
                containerName, containerFlags);
    // The provider status is reset before reuse, so the container call's status is not mixed with
    // the init call's.
    ps = NQST_STATUS{};
    table->SPInitContainer(providerCell.get(), containerName, containerFlags, containerCell.get(),
                           &ps);
    status->From(ps);
    if (!status->Ok()) {
      ConvertProviderError(status);
      break;
    }
    // Only a fully successful sequence gives the handler its handles, so after a partial failure
    // ReleaseHandler finds none to release.
    handler->TakeHandles(std::move(providerCell), std::move(containerCell));
    status->Set(kSdkSuccess, 0);
  } while (false);
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::InitializeOTPProvider End.");
}

void CSTSdkDllMgr::ReleaseHandler(CSTProviderHandler& handler, CNQSTSdkStatus* status) {
  status->Set(kSdkSuccess, 0);
  _OTPProviderVTL* table = handler.m_OTPVtl.get();
  NQST_STATUS ps{};
  bool ok = true;
  // The container is released before the provider, and the provider only if that release
  // succeeded. A missing entry or handle skips its call.
  if (table && table->SPReleaseContainer && handler.ContainerHandle()) {
    table->SPReleaseContainer(handler.ContainerHandle(), 0, &ps);
    status->From(ps);
    ok = status->Ok();
  }
  if (ok && table && table->SPReleaseProvider && handler.ProviderHandle()) {
    ps = NQST_STATUS{};
    table->SPReleaseProvider(1, handler.ProviderHandle(), &ps);
    status->From(ps);
    ok = status->Ok();
  }
  // The status ends as plain success or as a converted provider error.
  if (ok) {
    status->Set(kSdkSuccess, 0);
  } else {
    ConvertProviderError(status);
  }
}

void CSTSdkDllMgr::ReleaseOTPProvider(std::uint32_t handle, CNQSTSdkStatus* status) {
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::ReleaseOTPProvider Start.");
  status->Set(kSdkSuccess, 0);
  {
    std::shared_lock lock(tableMutex_);
    // Release runs under the shared lock and leaves the handler in its slot; RemoveProviderHandle
    // is what takes it out.
    if (ValidLocked(handle, status)) ReleaseHandler(*handlers_[handle - 1], status);
  }
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::ReleaseOTPProvider End.");
}

template <class Call>
void CSTSdkDllMgr::Forward(const char16_t* name, std::uint32_t handle, bool credentialBased,
                           CNQSTSdkStatus* status, Call call) {
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::%s Start.", name);
  status->Set(kSdkSuccess, 0);
  {
    std::shared_lock lock(tableMutex_);
    CSTProviderHandler* handler = nullptr;
    // The lock stays shared across the provider call, so forwarded calls may run concurrently
    // while removal waits.
    if (handle != 0 && handle <= kMaxProviders) handler = handlers_[handle - 1].get();
    if (handler == nullptr) {
      // Credential calls report an invalid credential. Handle calls report an invalid provider
      // handle and log its rendered text.
      if (credentialBased) {
        XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::%s: lpProvider is null.", name);
        status->Set(kSdkInvalidCredential, 0);
      } else {
        CNQSTSdkStatus why;
        why.Set(kSdkInvalidProviderHandle, 0);
        XEL_SDK_LOG(u"ERROR",
                    u"CSTSdkDllMgr::GetProviderHandler: IsValidSDKProviderHandle Failed: %s",
                    why.Render());
        *status = why;
      }
    } else {
      if (!credentialBased) {
        XEL_SDK_LOG(u"INFO", u"CSTSdkDllMgr::GetProviderHandler: ProviderHandle(%d) returned.",
                    handle);
      }
      NQST_STATUS ps{};
      // A missing table and a missing entry both end as an internal error; each lambda returns
      // false only when its entry is null.
      if (!handler->m_OTPVtl || !call(*handler, *handler->m_OTPVtl, &ps)) {
        XEL_SDK_LOG(u"ERROR", u"CSTSdkDllMgr::%s: OTPVtl is null.", name);
        status->Set(kSdkInternal, 0);
      } else {
        status->From(ps);
        if (status->Ok()) {
          status->Set(kSdkSuccess, 0);
        } else {
          ConvertProviderError(status);
        }
      }
    }
  }
  XEL_SDK_LOG(u"DEBUG", u"CSTSdkDllMgr::%s End.", name);
}

void CSTSdkDllMgr::GenerateOTP(const std::uint32_t* credential, char16_t** otp,
                               CNQSTSdkStatus* status) {
  // The provider is found from the credential number, and the credential pointer itself is passed
  // to the provider unchanged.
  Forward(u"GenerateOTP", ProviderOfCredential(*credential), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPGenerateOTP) return false;
            t.SPGenerateOTP(credential, otp, ps);
            return true;
          });
}

void CSTSdkDllMgr::GenerateOTPKey(const std::uint32_t* credential, char** key,
                                  std::uint16_t selector, CNQSTSdkStatus* status) {
  Forward(u"GenerateOTPKey", ProviderOfCredential(*credential), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPGenerateOTPKey) return false;
            t.SPGenerateOTPKey(credential, key, selector, ps);
            return true;
          });
}

void CSTSdkDllMgr::GetCredentialList(std::uint32_t handle, const NQST_CREDENTIAL_FILTER* filter,
                                     NQST_CREDENTIAL_LIST* list, CNQSTSdkStatus* status) {
  // Handle-based calls give the provider the container handle stored by InitializeOTPProvider,
  // which stays null if that never completed.
  Forward(u"GetCredentialList", handle, false, status,
          [&](CSTProviderHandler& h, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPGetTokenList) return false;
            t.SPGetTokenList(h.ContainerHandle(), filter, list, ps);
            return true;
          });
}

void CSTSdkDllMgr::GetCredentialInfo(const std::uint32_t* credential, std::uint32_t value,
                                     NQST_CREDENTIAL_INFO* info, CNQSTSdkStatus* status) {
  // Here a null credential maps to provider 0, which Forward reports as an invalid credential.
  Forward(u"GetCredentialInfo", ProviderOfCredential(credential ? *credential : 0), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPGetTokenInfo) return false;
            t.SPGetTokenInfo(credential, value, info, ps);
            return true;
          });
}

void CSTSdkDllMgr::AddCredential(std::uint32_t handle, std::uint32_t flags,
                                 const char16_t* activationCode, const char16_t* tokenXml,
                                 std::uint32_t* credential, CNQSTSdkStatus* status) {
  Forward(u"AddCredential", handle, false, status,
          [&](CSTProviderHandler& h, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPAddToken) return false;
            t.SPAddToken(h.ContainerHandle(), flags, activationCode, tokenXml, credential, ps);
            return true;
          });
}

void CSTSdkDllMgr::AcquireCredential(std::uint32_t handle, std::uint32_t flags, const char16_t* url,
                                     const char16_t* activationCode, const NQST_PARAM_LIST* params,
                                     std::uint32_t* credential, CNQSTSdkStatus* status) {
  Forward(u"AcquireCredential", handle, false, status,
          [&](CSTProviderHandler& h, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPAcquireToken) return false;
            t.SPAcquireToken(h.ContainerHandle(), flags, url, activationCode, params, credential,
                             ps);
            return true;
          });
}

void CSTSdkDllMgr::SetCredentialInfo(const std::uint32_t* credential,
                                     const NQST_CREDENTIAL_UPDATE* update, CNQSTSdkStatus* status) {
  Forward(u"SetCredentialInfo", ProviderOfCredential(*credential), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPSetTokenInfo) return false;
            t.SPSetTokenInfo(credential, update, ps);
            return true;
          });
}

void CSTSdkDllMgr::ReleaseCredentialHandle(const std::uint32_t* credential,
                                           CNQSTSdkStatus* status) {
  Forward(u"ReleaseCredentialHandle", ProviderOfCredential(*credential), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPReleaseCredentialHandle) return false;
            t.SPReleaseCredentialHandle(credential, ps);
            return true;
          });
}

void CSTSdkDllMgr::DeleteCredential(const std::uint32_t* credential, CNQSTSdkStatus* status) {
  Forward(u"DeleteCredential", ProviderOfCredential(*credential), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPDeleteToken) return false;
            t.SPDeleteToken(credential, ps);
            return true;
          });
}

void CSTSdkDllMgr::ResetCredential(const std::uint32_t* credential, CNQSTSdkStatus* status) {
  Forward(u"ResetCredential", ProviderOfCredential(*credential), true, status,
          [&](CSTProviderHandler&, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPResetToken) return false;
            t.SPResetToken(credential, ps);
            return true;
          });
}

void CSTSdkDllMgr::GetAcquireReq(std::uint32_t handle, std::uint32_t* requirement,
                                 CNQSTSdkStatus* status) {
  Forward(u"GetAcquireReq", handle, false, status,
          [&](CSTProviderHandler& h, _OTPProviderVTL& t, NQST_STATUS* ps) {
            if (!t.SPGetAcquireReq) return false;
            // This call passes the provider handle. For a table filled by InitOTPVTLStatic, the
            // entry is AcquireRequirementAdapter, which ignores that handle.
            t.SPGetAcquireReq(h.ProviderHandle(), requirement, ps);
            return true;
          });
}

}  // namespace xel::sdk
