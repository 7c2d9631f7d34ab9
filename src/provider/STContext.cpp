/*
 * Keeps a context's fixed table of 128 credential slots and turns each slot position into a handle
 * that also encodes the owning context's handle, so a handle issued by another context fails
 * validation. AddCredential fills the first empty slot and takes ownership of the credential.
 * GetCredential and RemoveCredential both go through IsValidCredentialHandle, which sets the
 * invalid-handle status when the check fails. A slot freed by RemoveCredential is reused by the
 * next add, so the same handle value can be issued again.
 */
#include "provider/STContext.h"

#include "provider/STProvDllMgr.h"

namespace xel::provider {

std::uint32_t CSTContext::AddCredential(std::unique_ptr<CCredential>& credential,
                                        CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTContext::AddCredential Start.");
  status->Set(kProvSuccess);
  std::uint32_t handle = 0;
  for (std::uint32_t slot = 0; slot < kCredentialSlots; ++slot) {
    if (credentials_[slot] == nullptr) {
      // The +1 keeps 0 free as the "no handle" result. For context handle 3 and slot 5 this gives
      // 3 × 128 + 5 + 1 = 390; ContextOf maps that back to (390 − 1) / 128 = 3, and the slot is
      // 389 % 128 = 5.
      handle = handle_ * kCredentialSlots + slot + 1;
      // The handle is set before the move, while credential still points at the object; after
      // std::move the caller's unique_ptr is empty.
      credential->SetHandle(handle);
      credentials_[slot] = std::move(credential);
      break;
    }
  }
  // A handle of 0 remains only when every slot was taken, and the caller's unique_ptr then still
  // owns the credential.
  if (handle == 0) {
    XEL_PROV_LOG(u"ERROR", u"CSTContext::AddCredential : Handles maxed out.");
    status->Set(kProvTableFull);
  }
  XEL_PROV_LOG(u"DEBUG", u"CSTContext::AddCredential End.");
  return handle;
}

bool CSTContext::IsValidCredentialHandle(std::uint32_t handle, CNQSTStatus* status) const {
  // The handle != 0 test comes first so that handle − 1 never wraps. The context test rejects a
  // handle whose slot index fits but which another context issued.
  const bool valid = handle != 0 && ContextOf(handle) == handle_ &&
                     credentials_[(handle - 1) % kCredentialSlots] != nullptr;
  if (!valid) status->Set(kProvInvalidHandle);
  return valid;
}

CCredential* CSTContext::GetCredential(std::uint32_t handle, CNQSTStatus* status) {
  if (!IsValidCredentialHandle(handle, status)) return nullptr;
  CCredential* credential = credentials_[(handle - 1) % kCredentialSlots].get();
  // The credential's handle is written again on every lookup.
  credential->SetHandle(handle);
  return credential;
}

bool CSTContext::RemoveCredential(std::uint32_t handle, CNQSTStatus* status) {
  XEL_PROV_LOG(u"DEBUG", u"CSTContext::RemoveCredential Start.");
  // Success is set first; IsValidCredentialHandle overwrites it only on failure.
  status->Set(kProvSuccess);
  const bool valid = IsValidCredentialHandle(handle, status);
  // Resetting the slot destroys the credential and makes the slot free for AddCredential.
  if (valid) credentials_[(handle - 1) % kCredentialSlots].reset();
  XEL_PROV_LOG(u"DEBUG", u"CSTContext::RemoveCredential End.");
  return valid;
}

}  // namespace xel::provider
