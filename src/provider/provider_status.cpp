/*
 * Turns provider status codes into status records and moves those records between their working
 * C++ form and the caller's fixed-size NQST_STATUS. CNQSTStatus::Set stores a code's numbers and
 * loads its text through LoadProviderString, which reads from the resource module that ProvDllMgr
 * holds. CopyTo writes a record out, cut and terminated to fit Desc, and From reads one back up to
 * its first terminator.
 */
#include "provider/provider_status.h"

#include <algorithm>

#include "log/format.h"
#include "platform/library.h"
#include "provider/STProvDllMgr.h"

namespace xel::provider {

const ProvCode kProviderCodes[] = {
    kProvSuccess,
    kProvStoreSuccess,
    kProvResourceLoaded,
    kProvNotImplemented,
    kProvInternal,
    kProvInvalidHandle,
    kProvTableFull,
    kProvInvalidInput,
    kProvInvalidFlags,
    kProvMissingOutput,
    kProvReleaseFailed,
    kProvRemoveContainerFailed,
    kProvRemoveCredentialFailed,
    kProvBadProviderName,
    kProvInitRecordMissing,
    kProvStoreInitFailed,
    kProvStoreAddFailed,
    kProvAlreadyExists,
    kProvNoCredential,
    kProvWriteBackFailed,
    kProvNoMemory,
    kProvDeleteFailed,
    kProvCountFailed,
    kProvReadFailed,
    kProvTokenXmlRejected,
    kProvAlgorithmNotSupported,
    kProvActivationCodeMissing,
    kProvProvisioningFailed,
    kProvResponseUnusable,
    kProvHttpInvalidUrl,
    kProvHttpTimeout,
    kProvHttpOther,
    kProvForbiddenCharacter,
};
const std::size_t kProviderCodeCount = sizeof kProviderCodes / sizeof kProviderCodes[0];

std::u16string LoadStatusText(void* module, unsigned id) {
  std::u16string text;
  if (module != nullptr &&
      platform::LoadStringText(static_cast<platform::HMODULE>(module), id, &text)) {
    // Keeping at most NQST_DESC_LENGTH - 1 (1023) units leaves room for the terminator CopyTo
    // writes; a 1500-unit string keeps its first 1023.
    if (text.size() > NQST_DESC_LENGTH - 1) text.resize(NQST_DESC_LENGTH - 1);
    return text;
  }
  // A null module or a failed load both give empty text.
  return {};
}

std::u16string LoadProviderString(unsigned id) {
  return LoadStatusText(ProvDllMgr().ResourceModule(), id);
}

void CNQSTStatus::Set(ProvCode code, std::int32_t sysErr) {
  AppErr = code.app;
  SysErr = sysErr;
  // Even an empty load replaces the old text here, whereas SetCodes leaves Desc as it was.
  Desc = LoadProviderString(code.stringId);
}

void CNQSTStatusRecord::From(const NQST_STATUS& status) {
  AppErr = status.AppErr;
  SysErr = status.SysErr;
  // The search is bounded by the array, so a record with no terminator yields all 1024 units
  // instead of reading past Desc.
  const char16_t* end = std::find(status.Desc, status.Desc + NQST_DESC_LENGTH, u'\0');
  Desc.assign(status.Desc, end);
}

void CNQSTStatusRecord::SetCodes(std::int32_t appErr, std::int32_t sysErr) {
  AppErr = appErr;
  SysErr = sysErr;
}

std::u16string CNQSTStatusRecord::Render() const {
  return log::FormatW(u"AppErr:%d, SysErr:%d, Desc:%s", AppErr, SysErr, Desc);
}

void CNQSTStatusRecord::CopyTo(NQST_STATUS* out) const {
  if (out == nullptr) return;
  out->AppErr = AppErr;
  out->SysErr = SysErr;
  // Desc is public and can be set longer than 1023 units directly, so the clamp keeps
  // out->Desc[count] inside the array.
  const std::size_t count = std::min(Desc.size(), static_cast<std::size_t>(NQST_DESC_LENGTH - 1));
  std::copy_n(Desc.data(), count, out->Desc);
  out->Desc[count] = u'\0';
}

}  // namespace xel::provider
