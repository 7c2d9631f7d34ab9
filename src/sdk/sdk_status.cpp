/*
 * Converts statuses returned by the provider into the SDK's own codes, and fills an SDK status
 * record with a code and the matching text from the SDK resource library. ConvertProviderError
 * logs the provider status, then maps its AppErr through SdkCodeForProvider. The two-argument Set
 * overwrites SysErr, while the one-argument Set keeps it.
 */
#include "sdk/sdk_status.h"

#include "log/nq_log.h"
#include "sdk/STSdkDllMgr.h"

namespace xel::sdk {

std::u16string LoadSdkString(unsigned id) {
  return provider::LoadStatusText(SdkDllMgr().ResourceModule(), id);
}

void CNQSTSdkStatus::Set(SdkCode code, std::int32_t sysErr) {
  SysErr = sysErr;
  Set(code);
}

void CNQSTSdkStatus::Set(SdkCode code) {
  AppErr = code.app;
  // A stringId of 0 leaves Desc as it is, so the HTTP codes and the resource-not-found case keep
  // whatever text the status already carries.
  if (code.stringId != 0) Desc = LoadSdkString(code.stringId);
}

SdkCode SdkCodeForProvider(std::int32_t code) {
  switch (code) {
    case 0:
    case 21001:
      return kSdkSuccess;
    case 20002:
      return kSdkNotImplemented;
    case 20003:
    case 20020:
    case 20021:
    case 20022:
    case 20033:
    case 20034:
    case 20035:
    case 20036:
    case 20038:
    case 20039:
    case 20047:
    case 21002:
    case 21007:
    case 21008:
    case 21010:
      return kSdkInternal;
    case 20004:
    case 20042:
      return kSdkInvalidCredential;
    case 20005:
      return kSdkTableFull;
    case 20006:
    case 20032:
    case 21004:
    case 21009:
      return kSdkInvalidInput;
    case 20007:
      return kSdkInvalidFlags;
    case 20008:
      return kSdkMissingOutput;
    case 20009:
      return {kSdkResourceNotFound, 0};
    case 20031:
      return kSdkProviderName;
    case 20041:
      return kSdkAlreadyExists;
    case 20045:
      return kSdkNoMemory;
    case 21003:
    case 21005:
      return kSdkTokenRejected;
    case 21006:
      return kSdkCode21006;
    case 21011:
      return kSdkResponseUnusable;
    case 21016:
      return kSdkHttpInvalidUrl;
    case 21017:
      return kSdkHttpTimeout;
    case 21018:
      return kSdkHttpOther;
    case 21019:
      return kSdkForbiddenCharacter;
    // Every provider code not listed here becomes 19297.
    default:
      return kSdkUnmapped;
  }
}

void ConvertProviderError(CNQSTSdkStatus* status) {
  SdkDllMgr().Log().Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"CSTSdkDllMgr::Provider Returned Error: %s",
                        status->Render());
  const std::int32_t provider = status->AppErr;
  // Provider codes 0 and 21001 are both success. Here the two-argument Set also clears SysErr to
  // 0, whereas every other code goes through the one-argument Set and keeps the provider's SysErr.
  if (provider == 0 || provider == 21001) {
    status->Set(kSdkSuccess, 0);
    return;
  }
  status->Set(SdkCodeForProvider(provider));
}

}  // namespace xel::sdk
