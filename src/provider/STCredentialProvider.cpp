/*
 * Mirrors the context's credential table one level up: a provider holds 16 context slots, and each
 * context handle is built from the provider's own handle and the slot, so ProviderOf can check
 * which provider issued it. AddContext takes ownership of a context and stamps its handle;
 * GetContext and RemoveContext first pass IsValidContextHandle, which sets the invalid-handle
 * status on failure. A context's handle is in turn the base of its credential handles, so a
 * context should be added here before any credentials are added to it.
 */
#include "provider/STCredentialProvider.h"

#include "provider/STProvDllMgr.h"

namespace xel::provider {

std::uint32_t CSTCredentialProvider::AddContext(std::unique_ptr<CSTContext>& context,
                                                CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTCredentialProvider::AddContext Start.");
  status->Set(kProvSuccess);
  std::uint32_t handle = 0;
  for (std::uint32_t slot = 0; slot < kContextSlots; ++slot) {
    if (contexts_[slot] == nullptr) {
      // For provider handle 2 and slot 0 this gives 2 × 16 + 0 + 1 = 33; ProviderOf(33) is (33 −
      // 1) / 16 = 2, and the slot is 32 % 16 = 0. The +1 keeps 0 as the failure value.
      handle = handle_ * kContextSlots + slot + 1;
      context->SetHandle(handle);
      contexts_[slot] = std::move(context);
      break;
    }
  }
  // Reached only when all 16 slots are full; the caller's unique_ptr then still owns the context.
  if (handle == 0) {
    XEL_PROV_LOG(u"ERROR", u"CSTCredentialProvider::AddContext : Handles maxed out.");
    status->Set(kProvTableFull);
  }
  XEL_PROV_LOG(u"DEBUG", u"CSTCredentialProvider::AddContext End.");
  return handle;
}

bool CSTCredentialProvider::IsValidContextHandle(std::uint32_t handle, CNQSTStatus* status) const {
  // Testing handle != 0 first keeps handle − 1 from wrapping to the largest value before it is
  // divided.
  const bool valid = handle != 0 && ProviderOf(handle) == handle_ &&
                     contexts_[(handle - 1) % kContextSlots] != nullptr;
  if (!valid) status->Set(kProvInvalidHandle);
  return valid;
}

CSTContext* CSTCredentialProvider::GetContext(std::uint32_t handle, CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTCredentialProvider::GetContext Start.");
  CSTContext* context = nullptr;
  if (IsValidContextHandle(handle, status)) {
    context = contexts_[(handle - 1) % kContextSlots].get();
    // The handle is stamped again on every lookup, as GetCredential does for credentials.
    context->SetHandle(handle);
  }
  XEL_PROV_LOG(u"DEBUG", u"CSTCredentialProvider::GetContext End.");
  return context;
}

bool CSTCredentialProvider::RemoveContext(std::uint32_t handle, CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTCredentialProvider::RemoveContext Start.");
  status->Set(kProvSuccess);
  const bool valid = IsValidContextHandle(handle, status);
  // Resetting the slot destroys the context and, through its unique_ptr array, every credential it
  // still holds.
  if (valid) contexts_[(handle - 1) % kContextSlots].reset();
  XEL_PROV_LOG(u"DEBUG", u"CSTCredentialProvider::RemoveContext End.");
  return valid;
}

}  // namespace xel::provider
