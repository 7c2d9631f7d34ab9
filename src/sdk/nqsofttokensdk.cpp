// The SDK functions. Each follows one shape: log its start, check its
// arguments in order, forward to the provider through the provider table,
// and on failure write the summary line with the function's header text;
// then log its end and copy the status to the caller. Nothing is thrown to
// the caller.
#include "sdk/nqsofttokensdk.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <source_location>
#include <string>

#include "crypto/mscrypt.h"
#include "log/format.h"
#include "log/xel_log.h"
#include "platform/crypt.h"
#include "platform/text.h"
#include "sdk/STProviderHandler.h"
#include "sdk/STSdkDllMgr.h"
#include "sdk/sdk_status.h"

// Each use reaches the log through SdkDllMgr(), so any logged line also brings the process's
// manager into being; lines go out under the category "SDK".
#define XEL_SDK_LOG(level, ...) \
  ::xel::sdk::SdkDllMgr().Log().Log(XEL_LOG_POS, u"SDK", level, __VA_ARGS__)
// The position is passed in rather than taken here, so the frame and the check helpers can log
// under the SDK function's position or their caller's.
#define XEL_SDK_LOG_AT(where, level, ...) \
  ::xel::sdk::SdkDllMgr().Log().Log(XEL_LOG_AT(where), u"SDK", level, __VA_ARGS__)

namespace xel::sdk {
namespace {

// The frame of one SDK call.
class SdkCall {
 public:
  // `where` is the SDK function's own position: the frame's lines name it.
  SdkCall(const char16_t* name, unsigned header, NQST_STATUS* out, bool trace = false,
          std::source_location where = std::source_location::current())
      : name_(name), header_(header), out_(out), trace_(trace), where_(where) {
    // `where_` came from a default argument, which is evaluated where the SdkCall is built, so
    // this line carries the SDK function's position and not the constructor's.
    XEL_SDK_LOG_AT(where_, u"DEBUG", u"%s Start.", name_);
    Trace(u" Start.");
    // The status starts at success, so the destructor writes no summary unless a later step sets a
    // failure.
    status.Set(kSdkSuccess, 0);
  }
  SdkCall(const SdkCall&) = delete;
  SdkCall& operator=(const SdkCall&) = delete;
  // The destructor runs on every way out of an SDK function, including the early returns after
  // Fail and the path through Catch. That is how each function gets its summary, its End line and
  // its status copy.
  ~SdkCall() {
    try {
      if (!status.Ok()) {
        std::u16string line;
        // A header of 0 means the function has no header text, so the summary is only the name;
        // NQSTGetAcquireReq, for example, writes "NQSTGetAcquireReq Error".
        if (header_ == 0) {
          line = std::u16string(name_) + u" Error";
        } else {
          // The rendered status goes on its own line after the header text.
          line =
              log::FormatW(u"%s Error : %s\n %s", name_, LoadSdkString(header_), status.Render());
        }
        log::XelLogWriteLine(platform::Narrow(line));
      }
      XEL_SDK_LOG_AT(where_, u"DEBUG", u"%s End.", name_);
      Trace(u" End.");
    } catch (...) {
    }
    // The copy sits outside the try block, so the caller still gets the status when building or
    // writing a log line throws.
    status.CopyTo(out_);
  }

  // Logs `format` at ERROR and sets the status.
  template <class... A>
  void Fail(SdkCode code, std::int32_t sysErr, log::SourceFormat format, const A&... args) {
    // The position travels with the format text, so the ERROR line points at the failing check and
    // not at this helper.
    FailAt(format.where, code, sysErr, format.text, args...);
  }
  // The same for a helper that fails on behalf of the code at `where`.
  template <class... A>
  void FailAt(const std::source_location& where, SdkCode code, std::int32_t sysErr,
              const char16_t* format, const A&... args) {
    // Only a frame built with trace set also sends the message to the XEL log; NQSTDecryptData is
    // the only function here that sets it.
    XEL_SDK_LOG_AT(where, u"ERROR", format, args...);
    if (trace_) log::XelLogWriteLine(platform::Narrow(log::FormatW(format, args...)));
    // This replaces whatever a manager call already wrote into the status. NQSTRelease relies on
    // that: IsValidSDKProviderHandle's own code is replaced by kSdkInvalidProviderHandle.
    status.Set(code, sysErr);
  }
  template <class... A>
  void Succeed(log::SourceFormat format, const A&... args) {
    // Success is set before logging, so it holds even if the INFO line is the last thing that
    // runs.
    status.Set(kSdkSuccess, 0);
    XEL_SDK_LOG_AT(format.where, u"INFO", format.text, args...);
    if (trace_) log::XelLogWriteLine(platform::Narrow(log::FormatW(format.text, args...)));
  }
  // The default position is the catch block in the SDK function. The kSdkInternal it sets makes
  // the destructor write the failure summary.
  void Catch(std::source_location where = std::source_location::current()) {
    XEL_SDK_LOG_AT(where, u"ERROR", u"%s: Inside Catch block.", name_);
    status.Set(kSdkInternal, 0);
  }
  const char16_t* Name() const { return name_; }

  // The status is public so manager calls can write straight into it by address; the destructor
  // then copies whatever it holds to the caller.
  CNQSTSdkStatus status;

 private:
  // With tracing on, this writes for example "NQSTDecryptData Start." to the XEL log.
  void Trace(const char16_t* suffix) {
    if (trace_) log::XelLogWriteLine(platform::Narrow(std::u16string(name_) + suffix));
  }

  // Only the pointer is kept; every caller here passes a string literal, which outlives the frame.
  const char16_t* name_;
  // 0 selects the summary without header text.
  unsigned header_;
  // The caller's status, which is written once, by the destructor.
  NQST_STATUS* out_;
  bool trace_;
  // The SDK function's position, used for the Start and End lines.
  std::source_location where_;
};

// Checks a credential handle pointer and value the common way.
bool CheckCredential(SdkCall& call, const uint32_t* credential, SdkCode nullCode,
                     std::source_location where = std::source_location::current()) {
  // A null pointer fails with the code the caller picks. NQSTEncryptData passes kSdkInvalidInput
  // and the others pass kSdkInvalidCredential. A zero value always fails as an invalid credential.
  if (credential == nullptr) {
    call.FailAt(where, nullCode, 0, u"%s: CredentialHandle is null.", call.Name());
    return false;
  }
  // Any nonzero value passes here; whether it names a live credential is left to the manager's
  // forwarders.
  if (*credential == 0) {
    call.FailAt(where, kSdkInvalidCredential, 0, u"%s: CredentialHandle is invalid.", call.Name());
    return false;
  }
  return true;
}

// Null and zero both give kSdkInvalidProviderHandle. Whether the handle names an occupied table
// slot is not checked here.
bool CheckProvider(SdkCall& call, const NQST_PROVIDER_HANDLE* provider,
                   std::source_location where = std::source_location::current()) {
  if (provider == nullptr) {
    call.FailAt(where, kSdkInvalidProviderHandle, 0, u"%s: ProviderHandle is null.", call.Name());
    return false;
  }
  if (provider->Handle == 0) {
    call.FailAt(where, kSdkInvalidProviderHandle, 0, u"%s: ProviderHandle is invalid.",
                call.Name());
    return false;
  }
  return true;
}

// Token flags of add and acquire: XEL or UA, event or time.
bool ValidTokenFlags(uint32_t flags) {
  // Both groups need a bit. XEL|TIME passes, while XEL alone or EVENT alone fails. Only
  // NQSTAcquireCredential uses this; NQSTAddCredential keeps its own rule.
  return (flags & (NQST_TOKEN_XEL | NQST_TOKEN_UA)) != 0 &&
         (flags & (NQST_TOKEN_EVENT | NQST_TOKEN_TIME)) != 0;
}

// The key text of a credential for encrypting and decrypting data.
bool GenerateKey(SdkCall& call, const uint32_t* credential, uint16_t selector, std::string* key) {
  // A separate status keeps the manager's failure code out of the frame, so the caller reports its
  // own kSdkInternal instead.
  char* raw = nullptr;
  CNQSTSdkStatus st;
  SdkDllMgr().GenerateOTPKey(credential, &raw, selector, &st);
  // A success with no text is treated as a failure too.
  if (!st.Ok() || raw == nullptr) {
    if (raw) std::free(raw);
    return false;
  }
  (void)call;
  key->assign(raw);
  // The raw text is zeroed before std::free, so the key is not left behind in freed memory. The
  // copy in `key` stays, and each caller zeroes it after use.
  platform::SecureZero(raw, std::strlen(raw));
  std::free(raw);
  // An empty key counts as a failure even when the manager reported success.
  return !key->empty();
}

}  // namespace
}  // namespace xel::sdk

using namespace xel;
using namespace xel::sdk;

extern "C" {

// Exactly one provider is accepted. The handler is owned by this frame until AddProviderHandle
// takes it, so every early return destroys it.
void NQSTInitialize(uint32_t flags, const NQST_INIT_PARAMS* params, NQST_PROVIDER_HANDLE* provider,
                    NQST_STATUS* status) {
  // This creates the frame whose destructor writes the summary, the End line and the caller's
  // status on every way out of the function.
  SdkCall call(u"NQSTInitialize", kHeaderInitialize, status);
  std::unique_ptr<CSTProviderHandler> handler;
  try {
    XEL_SDK_LOG(u"INFO", u"NQSTInitialize: Running Static version of the SDK.");
    // A null parameter block stops the call before the resource library is loaded.
    if (params == nullptr) {
      call.Fail(kSdkInvalidInput, 1, u"NQSTInitialize: Prov Init struct is null.");
      return;
    }
    if (params->ResourceDirectory == nullptr) {
      XEL_SDK_LOG(u"INFO", u"NQSTInitialize: SDK Resource dll Location is null.");
    }
    // The library's outcome never fails the call.
    CNQSTSdkStatus resource;
    SdkDllMgr().LoadResourceLibrary(params->ResourceDirectory, &resource);
    call.status.Set(kSdkSuccess, 0);
    // Only a count of exactly 1 is accepted; a count of 2, for example, fails with
    // kSdkProviderCount.
    if (params->ProviderCount != 1) {
      call.Fail(kSdkProviderCount, 1, u"NQSTInitialize: ProviderCount(%d).", params->ProviderCount);
      return;
    }
    if (params->Providers == nullptr) {
      call.Fail(kSdkInvalidInput, 1, u"NQSTInitialize: ProivderList is null.");
      return;
    }
    // The output handle is checked before anything is allocated.
    if (provider == nullptr) {
      call.Fail(kSdkMissingOutput, 2, u"NQSTInitialize: ProviderHandle is null.");
      return;
    }
    // The handle is cleared at once, so the caller reads 0 after any failure that follows.
    provider->Handle = 0;
    XEL_SDK_LOG(u"DEBUG", u"NQSTInitialize: Flags(%d) passed.", flags);
    // Index 0 is the only entry, because the count has already been held to 1.
    const int index = 0;
    const NQST_PROVIDER_DATA* data = params->Providers[index];
    if (data == nullptr) {
      call.Fail(kSdkInvalidInput, 0, u"NQSTInitialize: At Index(%d), ProviderData is null.", index);
      return;
    }
    if (data->ProviderName == nullptr) {
      call.Fail(kSdkProviderName, 0, u"NQSTInitialize: At Index(%d), ProviderName is null.", index);
      return;
    }
    // Because the new is nothrow, a failed allocation gives null instead of a throw, and the check
    // below reports kSdkNoMemory.
    std::unique_ptr<char16_t[]> containerName(new (std::nothrow) char16_t[2048]{});
    if (!containerName) {
      call.Fail(kSdkNoMemory, 0, u"NQSTInitialize: New NQ_WCHAR failed.");
      return;
    }
    // Nine characters are copied: the eight letters and their terminator. The rest of the buffer
    // is already zero.
    std::char_traits<char16_t>::copy(containerName.get(), u"NQGLOBAL", 9);
    XEL_SDK_LOG(u"INFO", u"NQSTInitialize: At Index(%d), ProviderFlag(%d), ContextName(%s).", index,
                data->ProviderFlag, containerName.get());
    // The handler exists before the flag check, so an invalid or unsupported flag destroys it when
    // the frame returns.
    handler.reset(new (std::nothrow) CSTProviderHandler(flags));
    if (!handler) {
      call.Fail(kSdkNoMemory, 0, u"NQSTInitialize: New CSTProviderHandler failed.");
      return;
    }
    // Flags 1, 2 and 4 are known; any other value, 3 for example, is refused.
    if (data->ProviderFlag != 1 && data->ProviderFlag != 2 && data->ProviderFlag != 4) {
      call.Fail(kSdkInvalidFlags, 0, u"NQSTInitialize: ProviderFlag(%d) is invalid.",
                data->ProviderFlag);
      return;
    }
    // Flags 2 and 4 end here. The status is set without an ERROR line, so only the destructor's
    // summary reports them.
    if (data->ProviderFlag != 1) {
      call.status.Set(kSdkNotImplemented, 0);
      return;
    }
    // The manager writes its result into the frame's status; the container flags are 0.
    SdkDllMgr().InitializeOTPProvider(flags, containerName.get(), 0, data,
                                      params->ResourceDirectory, handler.get(), &call.status);
    if (!call.status.Ok()) return;
    XEL_SDK_LOG(u"DEBUG", u"NQSTInitialize: Calling AddProviderHandle.");
    // On success the handler is taken from `handler` into the table. A 0 return leaves it here.
    const uint32_t handle = SdkDllMgr().AddProviderHandle(handler, &call.status);
    if (handle == 0) {
      // The provider and its container are open: close them before the
      // handler goes with this frame, so their slots are not lost.
      CNQSTSdkStatus released;
      SdkDllMgr().ReleaseHandler(*handler, &released);
      return;
    }
    // The handle reaches the caller only after its slot is entered.
    provider->Handle = handle;
    call.Succeed(
        u"NQSTInitialize:Successfully initialized a provider. Provider handle(%d) returned.",
        handle);
  } catch (...) {
    call.Catch();
  }
}

// Release runs in a fixed order: check the handle, release the provider, then remove the slot. The
// flags are ignored.
void NQSTRelease(uint32_t flags, const NQST_PROVIDER_HANDLE* provider, NQST_STATUS* status) {
  SdkCall call(u"NQSTRelease", kHeaderRelease, status);
  try {
    (void)flags;
    if (!CheckProvider(call, provider)) return;
    // The lookup's code is replaced by Fail's code.
    if (!SdkDllMgr().IsValidSDKProviderHandle(provider->Handle, &call.status)) {
      call.Fail(kSdkInvalidProviderHandle, 0,
                u"NQSTRelease: Object Not found for Provider Handle(%d).", provider->Handle);
      return;
    }
    // If the provider release fails, the slot is kept and the handle stays valid in the table.
    SdkDllMgr().ReleaseOTPProvider(provider->Handle, &call.status);
    if (!call.status.Ok()) {
      XEL_SDK_LOG(u"ERROR", u"NQSTRelease: ReleaseOTPProvider returned failure.");
      return;
    }
    // Removal deletes the handler, so this step comes last.
    if (!SdkDllMgr().RemoveProviderHandle(provider->Handle, &call.status)) {
      XEL_SDK_LOG(u"ERROR", u"NQSTRelease: Failed to remove the internal object.");
      return;
    }
    call.Succeed(u"NQSTRelease:Successfully released the provider handle(%d).", provider->Handle);
  } catch (...) {
    call.Catch();
  }
}

// Add needs XEL or UA, and XEL also needs EVENT or TIME. UA alone passes the first check but is
// then refused as not implemented. XEL alone fails as invalid flags.
void NQSTAddCredential(const NQST_PROVIDER_HANDLE* provider, uint32_t flags,
                       const char16_t* activationCode, const char16_t* tokenXml,
                       uint32_t* credential, NQST_STATUS* status) {
  SdkCall call(u"NQSTAddCredential", kHeaderAddCredential, status);
  try {
    if (!CheckProvider(call, provider)) return;
    // UA with neither EVENT nor TIME passes this check, unlike in NQSTAcquireCredential.
    if ((flags & (NQST_TOKEN_XEL | NQST_TOKEN_UA)) == 0 ||
        ((flags & NQST_TOKEN_XEL) != 0 && (flags & (NQST_TOKEN_EVENT | NQST_TOKEN_TIME)) == 0)) {
      call.Fail(kSdkInvalidFlags, 0, u"NQSTAddCredential: CredentialFlags(%d) is invalid.", flags);
      return;
    }
    if ((flags & NQST_TOKEN_XEL) == 0) {
      call.Fail(kSdkNotImplemented, 0, u"NQSTAddCredential: UA tokens are not supported.");
      return;
    }
    if (activationCode == nullptr) {
      call.Fail(kSdkInvalidInput, 2, u"NQSTAddCredential: ActivationCode is null.");
      return;
    }
    if (tokenXml == nullptr) {
      call.Fail(kSdkInvalidInput, 3, u"NQSTAddCredential: TokenInfo is null.");
      return;
    }
    if (credential == nullptr) {
      call.Fail(kSdkMissingOutput, 4, u"NQSTAddCredential: CredentialHandle is null.");
      return;
    }
    // The provider's handle is not looked up here; the forwarder finds its handler or fails. On
    // success the forwarder's result is what the INFO line reports.
    SdkDllMgr().AddCredential(provider->Handle, flags, activationCode, tokenXml, credential,
                              &call.status);
    if (call.status.Ok()) {
      call.Succeed(u"NQSTAddCredential:Successfully added a credential. Credential handle(%d).",
                   *credential);
    }
  } catch (...) {
    call.Catch();
  }
}

// Unlike add, acquire checks its flags with ValidTokenFlags, so UA also needs EVENT or TIME before
// it reaches the not-implemented refusal.
void NQSTAcquireCredential(const NQST_PROVIDER_HANDLE* provider, uint32_t flags,
                           const char16_t* url, const char16_t* activationCode,
                           const NQST_PARAM_LIST* params, uint32_t* credential,
                           NQST_STATUS* status) {
  SdkCall call(u"NQSTAcquireCredential", kHeaderAcquireCredential, status);
  try {
    if (!CheckProvider(call, provider)) return;
    // Invalid flags are reported before unsupported ones: UA alone gives kSdkInvalidFlags, while
    // UA|TIME gives kSdkNotImplemented.
    if (!ValidTokenFlags(flags)) {
      call.Fail(kSdkInvalidFlags, 0, u"NQSTAcquireCredential: CredentialFlags(%d) is invalid.",
                flags);
      return;
    }
    if ((flags & NQST_TOKEN_XEL) == 0) {
      call.Fail(kSdkNotImplemented, 0, u"NQSTAcquireCredential: UA tokens are not supported.");
      return;
    }
    if (url == nullptr) {
      call.Fail(kSdkInvalidInput, 2, u"NQSTAcquireCredential: ProvURL is NULL.");
      return;
    }
    if (activationCode == nullptr) {
      call.Fail(kSdkInvalidInput, 3, u"NQSTAcquireCredential: ActivationCode is NULL.");
      return;
    }
    // The list needs a block, a nonzero count and entries; when the block is null, the log shows a
    // count of 0.
    if (params == nullptr || params->Count == 0 || params->Params == nullptr) {
      call.Fail(kSdkInvalidInput, 4,
                u"NQSTAcquireCredential: Count(%d) of Param struct is invalid.",
                params ? params->Count : 0u);
      return;
    }
    if (credential == nullptr) {
      call.Fail(kSdkMissingOutput, 5, u"NQSTAcquireCredential: CredentialHandle is null.");
      return;
    }
    SdkDllMgr().AcquireCredential(provider->Handle, flags, url, activationCode, params, credential,
                                  &call.status);
    if (call.status.Ok())
      call.Succeed(u"NQSTAcquireCredential:Successfully acquired a credential.");
  } catch (...) {
    call.Catch();
  }
}

// A zero handle is not refused here; the forwarder decides. A header of 0 keeps this function's
// summary to its name.
void NQSTGetAcquireReq(const NQST_PROVIDER_HANDLE* provider, uint32_t* requirement,
                       NQST_STATUS* status) {
  // With no header text, a failure summary reads only "NQSTGetAcquireReq Error".
  SdkCall call(u"NQSTGetAcquireReq", 0, status);
  try {
    if (provider == nullptr) {
      call.Fail(kSdkInvalidProviderHandle, 0, u"NQSTGetAcquireReq: ProviderHandle is null.");
      return;
    }
    if (requirement == nullptr) {
      call.Fail(kSdkInvalidInput, 2, u"NQSTGetAcquireReq: Requirement is null.");
      return;
    }
    // The forwarder writes its failure code into the frame's status, and success is logged only
    // when none was set.
    SdkDllMgr().GetAcquireReq(provider->Handle, requirement, &call.status);
    if (call.status.Ok()) call.Succeed(u"NQSTGetAcquireReq:Successfully returned the requirement.");
  } catch (...) {
    call.Catch();
  }
}

// Null and zero handles, a missing output list and an unknown handle are refused here, in that
// order. A null filter is allowed.
void NQSTGetCredentialList(const NQST_PROVIDER_HANDLE* provider,
                           const NQST_CREDENTIAL_FILTER* filter, NQST_CREDENTIAL_LIST* list,
                           NQST_STATUS* status) {
  SdkCall call(u"NQSTGetCredentialList", kHeaderGetCredentialList, status);
  try {
    if (provider == nullptr) {
      call.Fail(kSdkInvalidProviderHandle, 0, u"NQSTGetCredentialList: ProviderHandle is null.");
      return;
    }
    XEL_SDK_LOG(u"DEBUG", u"NQSTGetCredentialList: ProviderHandle(%d) passed.", provider->Handle);
    // The handle is logged before the zero check, so a rejected 0 still appears in the DEBUG
    // trace.
    if (provider->Handle == 0) {
      call.Fail(kSdkInvalidProviderHandle, 0, u"NQSTGetCredentialList: ProviderHandle is invalid.");
      return;
    }
    if (filter == nullptr) {
      // Not a failure: the provider lists with its default filter.
      XEL_SDK_LOG(u"ERROR", u"NQSTGetCredentialList: FilterParam struct is null.");
    }
    if (list == nullptr) {
      call.Fail(kSdkMissingOutput, 2, u"NQSTGetCredentialList: CredentialList is null.");
      return;
    }
    // The table check comes before forwarding so this function can report its own message; the
    // lookup's code is replaced by Fail's.
    if (!SdkDllMgr().IsValidSDKProviderHandle(provider->Handle, &call.status)) {
      call.Fail(kSdkInvalidProviderHandle, 0,
                u"NQSTGetCredentialList: Object Not found for Provider Handle(%d).",
                provider->Handle);
      return;
    }
    SdkDllMgr().GetCredentialList(provider->Handle, filter, list, &call.status);
    if (call.status.Ok())
      call.Succeed(u"NQSTGetCredentialList:Successfully returned a credential list.");
  } catch (...) {
    call.Catch();
  }
}

// A null handle gives kSdkInvalidInput here, while a zero value gives kSdkInvalidCredential.
void NQSTGenerateOTP(const uint32_t* credential, char16_t** otp, NQST_STATUS* status) {
  SdkCall call(u"NQSTGenerateOTP", kHeaderGenerateOtp, status);
  try {
    // The check comes before the DEBUG line, which reads through the pointer.
    if (credential == nullptr) {
      call.Fail(kSdkInvalidInput, 0, u"NQSTGenerateOTP: CredentialHandle is null.");
      return;
    }
    XEL_SDK_LOG(u"DEBUG", u"NQSTGenerateOTP: CredentailHandle(%d) passed.", *credential);
    if (*credential == 0) {
      call.Fail(kSdkInvalidCredential, 0, u"NQSTGenerateOTP: CredentialHandle is invalid.");
      return;
    }
    // The output pointer must exist before the forwarder can store the OTP through it.
    if (otp == nullptr) {
      call.Fail(kSdkMissingOutput, 1, u"NQSTGenerateOTP: lppstrOTP is null.");
      return;
    }
    // The pointer, not the text it points to: a reused variable would put
    // the previous security code into the log.
    XEL_SDK_LOG(u"DEBUG", u"NQSTGenerateOTP: lppstrOTP(%p) passed.",
                static_cast<const void*>(*otp));
    SdkDllMgr().GenerateOTP(credential, otp, &call.status);
    if (call.status.Ok()) {
      call.Succeed(u"NQSTGenerateOTP:Successfully generated an OTP for credential handle(%d).",
                   *credential);
    }
  } catch (...) {
    call.Catch();
  }
}

// Only a null pointer is refused here; a zero handle and a null info block are passed through for
// the forwarder to handle.
void NQSTGetCredentialInfo(const uint32_t* credential, uint32_t value, NQST_CREDENTIAL_INFO* info,
                           NQST_STATUS* status) {
  SdkCall call(u"NQSTGetCredentialInfo", kHeaderGetCredentialInfo, status);
  try {
    // A null handle would be read through below; it is refused instead.
    if (credential == nullptr) {
      call.Fail(kSdkInvalidCredential, 0, u"NQSTGetCredentialInfo: CredentialHandle is null.");
      return;
    }
    // The forwarder's code, whether success or failure, is what the caller receives.
    SdkDllMgr().GetCredentialInfo(credential, value, info, &call.status);
    if (call.status.Ok())
      call.Succeed(u"NQSTGetCredentialInfo:Successfully returned the information.");
  } catch (...) {
    call.Catch();
  }
}

// The handle is checked the common way, and then the update block must be present.
void NQSTSetCredentialInfo(const uint32_t* credential, const NQST_CREDENTIAL_UPDATE* update,
                           NQST_STATUS* status) {
  SdkCall call(u"NQSTSetCredentialInfo", kHeaderSetCredentialInfo, status);
  try {
    if (!CheckCredential(call, credential, kSdkInvalidCredential)) return;
    if (update == nullptr) {
      call.Fail(kSdkInvalidInput, 1, u"NQSTSetCredentialInfo: CredentialUpdate struct is null.");
      return;
    }
    SdkDllMgr().SetCredentialInfo(credential, update, &call.status);
    if (call.status.Ok()) call.Succeed(u"NQSTSetCredentialInfo:Successfully set the information.");
  } catch (...) {
    call.Catch();
  }
}

// The handle is read again after the release for the INFO line, from the caller's memory.
void NQSTReleaseCredentialHandle(const uint32_t* credential, NQST_STATUS* status) {
  SdkCall call(u"NQSTReleaseCredentialHandle", kHeaderReleaseCredentialHandle, status);
  try {
    if (!CheckCredential(call, credential, kSdkInvalidCredential)) return;
    SdkDllMgr().ReleaseCredentialHandle(credential, &call.status);
    if (call.status.Ok()) {
      // The value logged is the one still held at the caller's address after the release.
      call.Succeed(u"NQSTReleaseCredentialHandle:Successfully released credential handle(%d).",
                   *credential);
    }
  } catch (...) {
    call.Catch();
  }
}

// Deletion goes through the forwarder once the handle passes the common check.
void NQSTDeleteCredential(const uint32_t* credential, NQST_STATUS* status) {
  SdkCall call(u"NQSTDeleteCredential", kHeaderDeleteCredential, status);
  try {
    if (!CheckCredential(call, credential, kSdkInvalidCredential)) return;
    SdkDllMgr().DeleteCredential(credential, &call.status);
    if (call.status.Ok())
      call.Succeed(u"NQSTDeleteCredential:Successfully deleted the credential.");
  } catch (...) {
    call.Catch();
  }
}

void NQSTResetCredential(const uint32_t* credential, NQST_STATUS* status) {
  // The failure summary uses the delete header's text.
  SdkCall call(u"NQSTResetCredential", kHeaderDeleteCredential, status);
  try {
    if (!CheckCredential(call, credential, kSdkInvalidCredential)) return;
    SdkDllMgr().ResetCredential(credential, &call.status);
    if (call.status.Ok()) call.Succeed(u"NQSTResetCredential:Successfully reset the credential.");
  } catch (...) {
    call.Catch();
  }
}

// The credential's key is used as entropy to seal the UTF-8 form of the input. The result is
// returned in a malloc buffer with one zero byte added, and the length counts that byte. For
// example, a 200-byte seal gives 201.
void NQSTEncryptData(const uint32_t* credential, uint8_t** out, uint32_t* outLength,
                     const char16_t* input, uint16_t keySelector, NQST_STATUS* status) {
  SdkCall call(u"NQSTEncryptData", kHeaderGenerateOtp, status);
  try {
    // Here a null handle pointer fails as invalid input, not as an invalid credential.
    if (!CheckCredential(call, credential, kSdkInvalidInput)) return;
    if (out == nullptr || outLength == nullptr) {
      call.Fail(kSdkMissingOutput, 1, u"NQSTEncryptData: lppbOutData is null.");
      return;
    }
    std::string key;
    if (!GenerateKey(call, credential, keySelector, &key)) {
      call.Fail(kSdkInternal, 1, u"NQSTEncryptData: KeyGeneration failed.");
      return;
    }
    std::string plain;
    // Null input, failed conversion and empty text are all refused. The key and any partly
    // converted text are zeroed first.
    if (input == nullptr || !platform::Utf16ToUtf8(std::u16string_view(input), &plain) ||
        plain.empty()) {
      platform::SecureZero(plain.data(), plain.size());
      platform::SecureZero(key.data(), key.size());
      call.Fail(kSdkInternal, 1, u"NQSTEncryptData: Input Data Length shouldn't be NULL");
      return;
    }
    crypto::CMSCrypt cipher;
    platform::DATA_BLOB entropy{static_cast<platform::DWORD>(key.size()),
                                reinterpret_cast<platform::BYTE*>(key.data())};
    platform::DATA_BLOB data{static_cast<platform::DWORD>(plain.size()),
                             reinterpret_cast<platform::BYTE*>(plain.data())};
    platform::DATA_BLOB sealed{0, nullptr};
    // An empty seal counts as a failure even when the call reports success.
    const bool ok = cipher.ProtectWithEntropy(&entropy, &data, &sealed) && sealed.cbData > 0;
    // Both secrets are zeroed before the result is checked, so the success and failure paths both
    // clear them.
    platform::SecureZero(key.data(), key.size());
    platform::SecureZero(plain.data(), plain.size());
    if (!ok) {
      if (sealed.pbData) cipher.FreeSystemBuffer(&sealed);
      call.Fail(kSdkInternal, 1, u"NQSTEncryptData: Encryption of input data failed.");
      return;
    }
    // One byte more than the seal, for the trailing zero.
    auto* buffer = static_cast<uint8_t*>(std::malloc(sealed.cbData + 1u));
    if (buffer == nullptr) {
      cipher.FreeSystemBuffer(&sealed);
      call.Fail(kSdkNoMemory, 1, u"NQSTEncryptData: Memory allocation failed.");
      return;
    }
    std::memcpy(buffer, sealed.pbData, sealed.cbData);
    // NQSTDecryptData strips this byte again when a first attempt with it fails.
    buffer[sealed.cbData] = 0;
    *outLength = sealed.cbData + 1u;
    *out = buffer;
    cipher.FreeSystemBuffer(&sealed);
    call.Succeed(u"NQSTEncryptData:Successfully Encrypted the Data.");
  } catch (...) {
    call.Catch();
  }
}

// The function undoes NQSTEncryptData with the same key. The text is returned as a malloc buffer
// of char16_t ending in a zero.
void NQSTDecryptData(const uint32_t* credential, char16_t** out, const uint8_t* input,
                     uint32_t inputLength, uint16_t keySelector, NQST_STATUS* status) {
  // Tracing is on, so the Start, End, failure and success lines also go to the XEL log.
  SdkCall call(u"NQSTDecryptData", kHeaderGenerateOtp, status, /*trace=*/true);
  try {
    if (credential == nullptr) {
      call.Fail(kSdkInvalidInput, 0, u"NQSTDecryptData: CredentialHandle is null.");
      return;
    }
    XEL_SDK_LOG(u"DEBUG", u"NQSTDecryptData: CredentailHandle(%d) passed.", *credential);
    if (*credential == 0) {
      call.Fail(kSdkInvalidCredential, 0, u"NQSTDecryptData: CredentialHandle is invalid.");
      return;
    }
    // A zero length or null data pointer is refused before any key is made.
    if (inputLength == 0 || input == nullptr) {
      call.Fail(kSdkInvalidInput, 0, u"NQSTDecryptData: Input data length is null.");
      return;
    }
    if (out == nullptr) {
      call.Fail(kSdkMissingOutput, 1, u"NQSTDecryptData: lppstrOutData is null.");
      return;
    }
    std::string key;
    if (!GenerateKey(call, credential, keySelector, &key)) {
      call.Fail(kSdkInternal, 1, u"NQSTDecryptData: KeyGeneration failed.");
      return;
    }
    crypto::CMSCrypt cipher;
    platform::DATA_BLOB entropy{static_cast<platform::DWORD>(key.size()),
                                reinterpret_cast<platform::BYTE*>(key.data())};
    // The extra zero byte NQSTEncryptData appends is not part of the blob.
    uint32_t length = inputLength;
    // The first attempt uses the full length as given.
    platform::DATA_BLOB sealed{length, const_cast<platform::BYTE*>(input)};
    platform::DATA_BLOB plain{0, nullptr};
    bool ok = cipher.UnprotectWithEntropy(&entropy, &sealed, &plain);
    // The retry drops one trailing zero byte. Data from NQSTEncryptData of 201 bytes is tried at
    // 201 and then at 200. If the first attempt succeeds, there is no retry.
    if (!ok && length > 1 && input[length - 1] == 0) {
      sealed.cbData = length - 1;
      ok = cipher.UnprotectWithEntropy(&entropy, &sealed, &plain);
    }
    // The key is zeroed after both attempts, whatever their outcome.
    platform::SecureZero(key.data(), key.size());
    // Empty plaintext counts as a failure; any buffer the attempt returned is freed.
    if (!ok || plain.cbData == 0) {
      if (plain.pbData) cipher.FreeSystemBuffer(&plain);
      call.Fail(kSdkInternal, 1, u"NQSTDecryptData: Decryption Failed. ");
      return;
    }
    // The text is copied out, and the system buffer is zeroed before it is freed.
    std::string text(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
    platform::SecureZero(plain.pbData, plain.cbData);
    cipher.FreeSystemBuffer(&plain);
    // Once the wide copy exists, the narrow copy is zeroed.
    std::u16string wide = platform::Widen(text);
    platform::SecureZero(text.data(), text.size());
    // One unit more for the terminator, so 5 characters take 12 bytes.
    auto* buffer = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (buffer == nullptr) {
      platform::SecureZero(wide.data(), wide.size() * sizeof(char16_t));
      // The code keeps kSdkNoMemory's app part with 202 as its value.
      call.Fail(SdkCode{kSdkNoMemory.app, 202}, 1, u"NQSTDecryptData: Memory allocation failed.");
      return;
    }
    // The terminator is written after the copy because the copy does not include it.
    std::char_traits<char16_t>::copy(buffer, wide.data(), wide.size());
    buffer[wide.size()] = u'\0';
    // The working copy is zeroed; only the caller's buffer keeps the text.
    platform::SecureZero(wide.data(), wide.size() * sizeof(char16_t));
    *out = buffer;
    call.Succeed(u"NQSTDecryptData:Successfully Decrypted the Data.");
  } catch (...) {
    call.Catch();
  }
}

}  // extern "C"
