// The provider entry points. Each one follows the same shape: log its
// start, check the handle pointer, take the provider lock, look up the
// provider, the context and the credential, check the remaining arguments,
// run the token operation, and on failure write the summary line; then
// release the lock, log its end and copy the status to the caller. Nothing
// is thrown to the caller.
#include "provider/nqsofttokenproviders.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <source_location>
#include <string>

#include "log/xel_log.h"
#include "otp/nq_time.h"
#include "platform/text.h"
#include "provider/LockResource.h"
#include "provider/STOTPProvider.h"
#include "provider/STProvDllMgr.h"
#include "provider/provider_table.h"

namespace xel::provider {

namespace {

// The summary line of most entry points: name, "Error", header, status.
constexpr char16_t kSummary[] = u"%s Error : %s\n %s";

// The frame of one entry point call.
class EntryPoint {
 public:
  // `where` is the entry point's own position: the frame's lines name it.
  EntryPoint(const char16_t* name, const char16_t* startText, unsigned header,
             const char16_t* summaryFormat, NQST_STATUS* out, bool trace = false,
             std::source_location where = std::source_location::current())
      : name_(name),
        header_(header),
        summaryFormat_(summaryFormat),
        out_(out),
        trace_(trace),
        where_(where) {
    // The start line is logged at the entry point's position, not this constructor's, and is
    // mirrored to the trace log only when trace is set. The status starts as success, so the
    // destructor writes a summary only when something later sets a failure.
    XEL_PROV_LOG_AT(where_, u"DEBUG", u"%s", startText);
    if (trace_) log::XelLogWriteLine(platform::Narrow(startText));
    status.Set(kProvSuccess);
  }
  EntryPoint(const EntryPoint&) = delete;
  EntryPoint& operator=(const EntryPoint&) = delete;

  // Runs on every return from the entry point, including after Catch, which is what lets each
  // entry point simply return on failure. The summary and end lines sit in try blocks so that a
  // logging failure cannot escape a destructor. The status is copied to the caller last.
  ~EntryPoint() {
    try {
      if (!status.Ok()) {
        // The header text is a provider string looked up by the id given to the constructor.
        const std::u16string header = LoadProviderString(header_);
        // The shared form names the entry point; the entry points' own
        // forms carry their name in the text.
        const std::u16string line =
            summaryFormat_ == kSummary
                ? log::FormatW(summaryFormat_, name_, header, status.Render())
                : log::FormatW(summaryFormat_, header, status.Render());
        log::XelLogWriteLine(platform::Narrow(line));
      }
    } catch (...) {
    }
    // holder_ is set before Wait and locked_ after it. If Wait throws, a release call still
    // happens, with locked_ still false.
    if (locked_ || holder_) CLockResource::ReleaseLockInstance(locked_);
    try {
      XEL_PROV_LOG_AT(where_, u"DEBUG", u"%s End.", name_);
      if (trace_) log::XelLogWriteLine(platform::Narrow(name_) + " End.");
    } catch (...) {
    }
    status.CopyTo(out_);
  }

  // Takes the provider lock; false (with 20003/406) when no instance.
  bool Lock(std::source_location where = std::source_location::current()) {
    // The lock instance is fetched with the current manager log. A null result ends the entry
    // point before any table is touched.
    CLockResource* lock = CLockResource::GetLockInstance(&ProvDllMgr().Log());
    if (lock == nullptr) {
      XEL_PROV_LOG_AT(where, u"ERROR", u"%s: Unable to get the Lock Instance.", name_);
      status.Set(kProvInternal);
      return false;
    }
    holder_ = true;
    lock->Wait();
    locked_ = true;
    return true;
  }

  // Logs `text` at ERROR and sets the status.
  template <class... A>
  void Fail(ProvCode code, log::SourceFormat format, const A&... args) {
    // The source position travels inside the format argument, so the ERROR line names the code
    // that called Fail rather than this helper.
    FailAt(format.where, code, format.text, args...);
  }
  // The same for a helper that fails on behalf of the code at `where`.
  template <class... A>
  void FailAt(const std::source_location& where, ProvCode code, const char16_t* format,
              const A&... args) {
    // The line is logged before the status is set, and the code replaces whatever a lookup may
    // already have written.
    XEL_PROV_LOG_AT(where, u"ERROR", format, args...);
    status.Set(code);
  }

  // Used by the entry points' catch-all blocks: any exception becomes the internal status code,
  // logged at the catch site.
  void Catch(std::source_location where = std::source_location::current()) {
    XEL_PROV_LOG_AT(where, u"ERROR", u"%s: Inside Catch block.", name_);
    status.Set(kProvInternal);
  }

  const char16_t* Name() const { return name_; }

  CNQSTStatus status;

 private:
  const char16_t* name_;
  // Resource id of the header text used in the summary line.
  unsigned header_;
  // Either kSummary, which takes the name as its first argument, or an entry point's own form,
  // which does not.
  const char16_t* summaryFormat_;
  // The caller's status record, written in the destructor.
  NQST_STATUS* out_;
  bool trace_;
  std::source_location where_;
  // True once a lock instance was obtained.
  bool holder_ = false;
  // True once Wait returned.
  bool locked_ = false;
};

// The activation code protects the token's secret: its lines keep their
// place in the log with the value masked, whatever its length.
constexpr char16_t kMaskedSecret[] = u"********";

// The lookups every handle-taking entry point runs in turn; each failure
// is logged and leaves 20004/415 (or 20002/401 for a provider that is not
// an OTP provider).
CSTCredentialProvider* LookUpProvider(
    EntryPoint& ep, std::uint32_t providerHandle, bool requireOtp,
    std::source_location where = std::source_location::current()) {
  // GetCredentialProvider already writes the invalid-handle status. FailAt writes it again,
  // together with a log line naming the entry point.
  CSTCredentialProvider* provider = ProvDllMgr().GetCredentialProvider(providerHandle, &ep.status);
  if (provider == nullptr) {
    ep.FailAt(where, kProvInvalidHandle, u"%s: Provider Handle(%d) is invalid.", ep.Name(),
              providerHandle);
    return nullptr;
  }
  // The OTP check compares the whole flag word for equality rather than testing a single bit.
  if (requireOtp && provider->Flags() != kProviderFlagOtp) {
    ep.FailAt(where, kProvNotImplemented, u"%s: Not Implemented.", ep.Name());
    return nullptr;
  }
  return provider;
}

CSTContext* LookUpContext(EntryPoint& ep, CSTCredentialProvider* provider,
                          std::uint32_t contextHandle,
                          std::source_location where = std::source_location::current()) {
  // On a miss, whatever GetContext wrote is replaced by the invalid-handle code along with a log
  // line.
  CSTContext* context = provider->GetContext(contextHandle, &ep.status);
  if (context == nullptr) {
    ep.FailAt(where, kProvInvalidHandle, u"%s: Context Handle(%d) is invalid.", ep.Name(),
              contextHandle);
  }
  return context;
}

// Resolves a credential handle to its context (and, when asked, the
// credential itself).
struct Resolved {
  // Each member stays null until its lookup succeeds. credential stays null when the caller did
  // not ask for it.
  CSTCredentialProvider* provider = nullptr;
  CSTContext* context = nullptr;
  CCredential* credential = nullptr;
};

bool ResolveCredential(EntryPoint& ep, std::uint32_t handle, bool requireOtp, bool needCredential,
                       Resolved* out,
                       std::source_location where = std::source_location::current()) {
  // Handles nest: the context handle is derived from the credential handle, and the provider
  // handle from the context handle, so one credential handle locates all three. The caller's
  // position is forwarded so that each failure line names the entry point.
  const std::uint32_t contextHandle = CSTContext::ContextOf(handle);
  const std::uint32_t providerHandle = CSTCredentialProvider::ProviderOf(contextHandle);
  out->provider = LookUpProvider(ep, providerHandle, requireOtp, where);
  if (out->provider == nullptr) return false;
  out->context = LookUpContext(ep, out->provider, contextHandle, where);
  if (out->context == nullptr) return false;
  // Callers passing false either use only the context or look up the credential themselves with a
  // message of their own.
  if (!needCredential) return true;
  out->credential = out->context->GetCredential(handle, &ep.status);
  if (out->credential == nullptr) {
    ep.FailAt(where, kProvInvalidHandle, u"%s: Credential Handle(%d) is invalid.", ep.Name(),
              handle);
    return false;
  }
  return true;
}

bool ContainsForbidden(const char16_t* text) {
  // Scans up to the first NUL, so an empty string passes. The three rejected characters are the
  // ones that are special in XML.
  for (const char16_t* p = text; *p != u'\0'; ++p) {
    if (*p == u'<' || *p == u'>' || *p == u'&') return true;
  }
  return false;
}

bool ValidTokenFlags(std::uint32_t flags) {
  // Needs at least one usage bit and at least one of EVENT or TIME. XEL|TIME passes, XEL alone or
  // TIME alone fails, and XEL|UA|EVENT passes too.
  return (flags & (NQST_TOKEN_XEL | NQST_TOKEN_UA)) != 0 &&
         (flags & (NQST_TOKEN_EVENT | NQST_TOKEN_TIME)) != 0;
}

}  // namespace

void FillProviderTable(_OTPProviderVTL* table) {
  // Module is cleared, and every other slot points at one of this file's extern "C" entry points.
  table->Module = nullptr;
  table->SPInitProvider = ::SPInitProvider;
  table->SPReleaseProvider = ::SPReleaseProvider;
  table->SPInitContainer = ::SPInitContainer;
  table->SPReleaseContainer = ::SPReleaseContainer;
  table->SPAddToken = ::SPAddToken;
  table->SPAcquireToken = ::SPAcquireToken;
  table->SPGenerateOTP = ::SPGenerateOTP;
  table->SPGetTokenList = ::SPGetTokenList;
  table->SPGetTokenInfo = ::SPGetTokenInfo;
  table->SPSetTokenInfo = ::SPSetTokenInfo;
  table->SPReleaseCredentialHandle = ::SPReleaseCredentialHandle;
  table->SPReplaceToken = ::SPReplaceToken;
  table->SPDeleteToken = ::SPDeleteToken;
  table->SPGetAcquireReq = ::SPGetAcquireReq;
  table->SPResetToken = ::SPResetToken;
  table->SPGenerateOTPKey = ::SPGenerateOTPKey;
}

}  // namespace xel::provider

using namespace xel;
using namespace xel::provider;

extern "C" {

void SPInitProvider(uint32_t flags, const NQST_PROVIDER_INIT* init, uint32_t* providerHandle,
                    NQST_STATUS* status) {
  EntryPoint ep(u"SPInitProvider", u"SPInitProvider Start.", kHeaderInitProvider,
                u"SPInitProvider Error :%s\n %s", status);
  try {
    // At least one of the low three bits must be set. Flags 4 passes here but fails the bit 1 test
    // below, after the lock is taken and the provider is allocated.
    if ((flags & 7u) == 0) {
      ep.Fail(kProvInvalidFlags, u"SPInitProvider: Invalid Flags(%d).", flags);
      return;
    }
    if (providerHandle == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPInitProvider: ProviderHandle is null.");
      // SysErr is set after Fail, so it is part of the status copied out.
      ep.status.SysErr = 2;
      return;
    }
    // The lock is held from here until the EntryPoint destructor runs.
    if (!ep.Lock()) return;
    // Allocated without throwing, so failure shows as a null pointer. If a later step returns
    // early, the unique_ptr frees the provider.
    auto provider =
        std::unique_ptr<CSTCredentialProvider>(new (std::nothrow) CSTCredentialProvider(flags));
    if (provider == nullptr) {
      ep.Fail(kProvNoMemory, u"SPInitProvider: New CSTCredentialProvider failed.");
      return;
    }
    if ((flags & 1u) == 0) {
      ep.Fail(kProvNotImplemented, u"SPInitProvider: Not Implemented.");
      return;
    }
    // The OTP layer prepares the new provider before it enters the table, so a failure here leaves
    // the table unchanged.
    CSPOTPProvider().SPOTPInitProvider(flags, init, provider.get(), &ep.status);
    if (!ep.status.Ok()) return;
    // On success the manager takes ownership and provider becomes empty. When the table is full,
    // provider keeps it and it is destroyed on return, and the status the manager set produces the
    // summary line.
    const std::uint32_t handle = ProvDllMgr().AddCredentialProvider(provider, &ep.status);
    if (handle == 0) {
      XEL_PROV_LOG(u"ERROR",
                   u"SPInitProvider: Can't add the provider to the list. may be list maxed out.");
      *providerHandle = 0;
      return;
    }
    *providerHandle = handle;
    ep.status.Set(kProvSuccess);
    XEL_PROV_LOG(u"DEBUG", u"SPInitProvider: ProviderHandle(%d) Returned.", handle);
  } catch (...) {
    ep.Catch();
  }
}

void SPReleaseProvider(uint32_t flags, const uint32_t* providerHandle, NQST_STATUS* status) {
  EntryPoint ep(u"SPReleaseProvider", u"SPReleaseProvider Start.", kHeaderReleaseProvider,
                u"SPReleaseProvider Error: %s\n %s", status);
  try {
    // A null pointer and handle 0 are both rejected before the lock is taken.
    if (providerHandle == nullptr) {
      ep.Fail(kProvInvalidInput, u"SPReleaseProvider: ProviderHandle is null.");
      return;
    }
    const std::uint32_t handle = *providerHandle;
    if (handle == 0) {
      ep.Fail(kProvInvalidHandle, u"SPReleaseProvider: ProviderHandle is invalid.");
      return;
    }
    if (!ep.Lock()) return;
    // The handle is looked up before the flags are checked, so a bad handle is reported even when
    // the flags are unsupported.
    CSTCredentialProvider* provider = LookUpProvider(ep, handle, false);
    if (provider == nullptr) return;
    // Bit 2 is never accepted, and bit 4 only together with bit 1. Flags 1 and 5 release through
    // the OTP layer, 0 removes the entry without it, and 2, 3, 4, 6 and 7 are refused.
    if ((flags & 2u) != 0 || ((flags & 1u) == 0 && (flags & 4u) != 0)) {
      ep.Fail(kProvNotImplemented, u"SPReleaseProvider: Not Implemented.");
      return;
    }
    if ((flags & 1u) != 0) {
      CSPOTPProvider().SPOTPReleaseProvider(flags, provider, &ep.status);
      if (!ep.status.Ok()) {
        // The OTP layer's failure status is replaced by the release-failed code, and the provider
        // stays in the table.
        ep.Fail(kProvReleaseFailed, u"SPReleaseProvider: SPOTPReleaseProvider failed.");
        return;
      }
    }
    // Removal destroys the provider. Its bool result is not used, only the status it leaves.
    ProvDllMgr().RemoveCredentialProvider(handle, &ep.status);
    if (ep.status.Ok()) ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPInitContainer(const uint32_t* providerHandle, const char16_t* containerName,
                     uint32_t /*containerFlags*/, uint32_t* contextHandle, NQST_STATUS* status) {
  EntryPoint ep(u"SPInitContainer", u"SPInitContainer Start.", kHeaderInitContainer, kSummary,
                status);
  try {
    // Handle 0 is refused before locking. The output pointer is checked only after the provider
    // lookup, so a bad provider handle is reported first.
    if (providerHandle == nullptr || *providerHandle == 0) {
      ep.Fail(kProvInvalidInput, u"SPInitContainer: ProviderHandle is invalid.");
      return;
    }
    const std::uint32_t handle = *providerHandle;
    if (!ep.Lock()) return;
    CSTCredentialProvider* provider = LookUpProvider(ep, handle, false);
    if (provider == nullptr) return;
    if (contextHandle == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPInitContainer: ContextHandle is null.");
      return;
    }
    // A null container name becomes an empty one. The unique_ptr frees the context on any early
    // return while it still owns it.
    auto context = std::unique_ptr<CSTContext>(
        new (std::nothrow) CSTContext(containerName != nullptr ? containerName : u""));
    if (context == nullptr) {
      ep.Fail(kProvNoMemory, u"SPInitContainer: New CSTContext failed.");
      return;
    }
    // AddContext returns the new context handle, or 0 on failure. On failure the status is left as
    // AddContext wrote it, and that drives the summary.
    const std::uint32_t added = provider->AddContext(context, &ep.status);
    if (added == 0) {
      XEL_PROV_LOG(u"ERROR", u"SPInitContainer: Can't add the context. may be list maxed out.");
      return;
    }
    *contextHandle = added;
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPReleaseContainer(const uint32_t* contextHandle, uint32_t /*flags*/, NQST_STATUS* status) {
  EntryPoint ep(u"SPReleaseContainer", u"SPReleaseContainer Start.", kHeaderReleaseContainer,
                kSummary, status);
  try {
    if (contextHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPReleaseContainer: ContextHandle is null.");
      return;
    }
    const std::uint32_t handle = *contextHandle;
    if (!ep.Lock()) return;
    // The owning provider is found from the context handle itself. The context is not looked up
    // separately before removal.
    CSTCredentialProvider* provider =
        LookUpProvider(ep, CSTCredentialProvider::ProviderOf(handle), false);
    if (provider == nullptr) return;
    if (!provider->RemoveContext(handle, &ep.status)) {
      // Whatever status RemoveContext wrote is replaced by the remove-container code.
      ep.Fail(kProvRemoveContainerFailed, u"SPReleaseContainer: RemoveContext failed.");
      return;
    }
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPAddToken(const uint32_t* contextHandle, uint32_t flags, const char16_t* activationCode,
                const char16_t* tokenXml, uint32_t* credentialHandle, NQST_STATUS* status) {
  EntryPoint ep(u"SPAddToken", u"SPAddToken Start.", kHeaderAddToken, u"SPAddToken Error : %s\n %s",
                status);
  try {
    if (contextHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPAddToken: ContextHandle is null.");
      return;
    }
    const std::uint32_t handle = *contextHandle;
    if (!ep.Lock()) return;
    // These lookups are written inline rather than through LookUpProvider. They set the same
    // status codes but log messages of their own.
    const std::uint32_t providerHandle = CSTCredentialProvider::ProviderOf(handle);
    CSTCredentialProvider* provider =
        ProvDllMgr().GetCredentialProvider(providerHandle, &ep.status);
    if (provider == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPAddToken: Provider Handle(%d) is invalid.", providerHandle);
      return;
    }
    if (provider->Flags() != kProviderFlagOtp) {
      ep.Fail(kProvNotImplemented, u"SPAddToken: Not Implemented.");
      return;
    }
    // Checks run in a fixed order: provider, its kind, flags, activation code, token text, output
    // pointer, then context. The first failing argument decides the status.
    if (!ValidTokenFlags(flags)) {
      ep.Fail(kProvInvalidFlags, u"SPAddToken: Invalid Flags(%d).", flags);
      return;
    }
    if (activationCode == nullptr) {
      ep.Fail(kProvInvalidInput, u"SPAddToken: Activation code is null.");
      return;
    }
    if (ContainsForbidden(activationCode)) {
      ep.Fail(kProvForbiddenCharacter,
              u"SPAddToken: Activation code(%s) contains special characters.", kMaskedSecret);
      return;
    }
    // Logged at INFO on the success path, still masked.
    XEL_PROV_LOG(u"INFO", u"SPAddToken: Activation code is '%s'", kMaskedSecret);
    if (tokenXml == nullptr) {
      ep.Fail(kProvInvalidInput, u"SPAddToken: Token Information is null.");
      return;
    }
    if (credentialHandle == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPAddToken: CredentialHandle is null.");
      return;
    }
    // A missing context here is reported as an internal error, not as an invalid handle as in
    // LookUpContext.
    CSTContext* context = provider->GetContext(handle, &ep.status);
    if (context == nullptr) {
      ep.Fail(kProvInternal, u"SPAddToken: can't find context.");
      return;
    }
    // A CSTToken held through a CCredential pointer, the form AddCredential is given below.
    auto token = std::unique_ptr<CCredential>(new (std::nothrow) CSTToken());
    if (token == nullptr) {
      ep.Fail(kProvNoMemory, u"SPAddToken: New CSTToken failed.");
      return;
    }
    // XEL wins when both usage bits are set, since ValidTokenFlags lets both through.
    const char16_t* container = (flags & NQST_TOKEN_XEL) != 0 ? u"XEL" : u"UA";
    // The OTP layer fills the token from the activation code and token text before the context
    // takes it. On failure the token is freed on return and no handle is issued.
    CSPOTPProvider().SPOTPAddToken(context, container, flags, activationCode, tokenXml, token.get(),
                                   &ep.status);
    if (!ep.status.Ok()) return;
    // On success the context holds the token and returns its credential handle. 0 means it was not
    // added, and the status is left as AddCredential wrote it.
    const std::uint32_t added = context->AddCredential(token, &ep.status);
    if (added == 0) {
      XEL_PROV_LOG(u"ERROR", u"SPAddToken: Getting a Credential handle failed.");
      return;
    }
    *credentialHandle = added;
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPAcquireToken(const uint32_t* contextHandle, uint32_t flags, const char16_t* provisioningUrl,
                    const char16_t* activationCode, const NQST_PARAM_LIST* params,
                    uint32_t* credentialHandle, NQST_STATUS* status) {
  EntryPoint ep(u"SPAcquireToken", u"SPAcquireToken Start.", kHeaderAcquireToken, kSummary, status);
  try {
    if (contextHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPAcquireToken: ContextHandle is null.");
      return;
    }
    const std::uint32_t handle = *contextHandle;
    if (!ep.Lock()) return;
    CSTCredentialProvider* provider =
        ProvDllMgr().GetCredentialProvider(CSTCredentialProvider::ProviderOf(handle), &ep.status);
    if (provider == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPAcquireToken: Credential provider is null.");
      return;
    }
    if (provider->Flags() != kProviderFlagOtp) {
      ep.Fail(kProvNotImplemented, u"SPAcquireToken: Not Implemented.");
      return;
    }
    if (!ValidTokenFlags(flags)) {
      ep.Fail(kProvInvalidFlags, u"SPAcquireToken: Invalid Flags(%d).", flags);
      return;
    }
    // The configuration must have been stored through SetConfig before any token can be acquired.
    if (ProvDllMgr().Config() == nullptr) {
      ep.Fail(kProvInternal, u"SPAcquireToken: config is null.");
      return;
    }
    if (provisioningUrl == nullptr) {
      ep.Fail(kProvInvalidInput, u"SPAcquireToken: Provisioning URL is null.");
      return;
    }
    // The URL is logged in full, unlike the activation code.
    XEL_PROV_LOG(u"INFO", u"SPAcquireToken: Provisioning URL is '%s'", provisioningUrl);
    if (activationCode == nullptr) {
      // A null activation code has its own status code here, where SPAddToken uses the general
      // invalid-input code.
      ep.Fail(kProvActivationCodeMissing, u"SPAcquireToken: Activation code is null.");
      return;
    }
    if (ContainsForbidden(activationCode)) {
      ep.Fail(kProvForbiddenCharacter,
              u"SPAcquireToken: Activation code(%s) contains special characters.", kMaskedSecret);
      return;
    }
    if (credentialHandle == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPAcquireToken: CredentialHandle is null.");
      return;
    }
    CSTContext* context = provider->GetContext(handle, &ep.status);
    if (context == nullptr) {
      ep.Fail(kProvInternal, u"SPAcquireToken: can't find context.");
      return;
    }
    // The list must be non-empty and must point at its entries. The entries themselves are not
    // inspected here.
    if (params == nullptr || params->Count == 0 || params->Params == nullptr) {
      ep.Fail(kProvInvalidInput, u"SPAcquireToken: Param list is invalid.");
      return;
    }
    auto token = std::unique_ptr<CCredential>(new (std::nothrow) CSTToken());
    if (token == nullptr) {
      ep.Fail(kProvNoMemory, u"SPAcquireToken: New CSTToken failed.");
      return;
    }
    const char16_t* container = (flags & NQST_TOKEN_XEL) != 0 ? u"XEL" : u"UA";
    // Same pattern as SPAddToken: the OTP layer fills the token, and only then does the context
    // take it and hand back a handle.
    CSPOTPProvider().SPOTPAcquireToken(context, container, flags, provisioningUrl, activationCode,
                                       params, token.get(), &ep.status);
    if (!ep.status.Ok()) return;
    const std::uint32_t added = context->AddCredential(token, &ep.status);
    if (added == 0) {
      XEL_PROV_LOG(u"ERROR", u"SPAcquireToken: Getting a Credential handle failed.");
      return;
    }
    *credentialHandle = added;
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPReleaseCredentialHandle(const uint32_t* credentialHandle, NQST_STATUS* status) {
  EntryPoint ep(u"SPReleaseCredentialHandle", u"SPReleaseCredentialHandle Start.",
                kHeaderReleaseCredential, kSummary, status);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPReleaseCredentialHandle: CredentialHandle is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    if (!ep.Lock()) return;
    // There is no OTP check here, so a credential under any provider kind can be released.
    const std::uint32_t contextHandle = CSTContext::ContextOf(handle);
    CSTCredentialProvider* provider = ProvDllMgr().GetCredentialProvider(
        CSTCredentialProvider::ProviderOf(contextHandle), &ep.status);
    if (provider == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPReleaseCredentialHandle: Provider Handler is null.");
      return;
    }
    CSTContext* context = provider->GetContext(contextHandle, &ep.status);
    if (context == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPReleaseCredentialHandle: Can't get Context.");
      return;
    }
    // On failure, RemoveCredential's own status is replaced by the invalid-handle code.
    if (!context->RemoveCredential(handle, &ep.status)) {
      ep.Fail(kProvInvalidHandle,
              u"SPReleaseCredentialHandle: RemoveCredential of context failed.");
      return;
    }
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPGenerateOTP(const uint32_t* credentialHandle, char16_t** otp, NQST_STATUS* status) {
  // trace is set, so the start and end lines also go to XelLogWriteLine.
  EntryPoint ep(u"SPGenerateOTP", u"SPGenerateOTP Start", kHeaderGenerateOtp, kSummary, status,
                true);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPGenerateOTP: CredentialHandle is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    if (!ep.Lock()) return;
    Resolved r;
    // needCredential is true, so r.credential is set once this succeeds.
    if (!ResolveCredential(ep, handle, true, true, &r)) return;
    // The code is written through this pointer; without one there is
    // nowhere to put it and the counter must not move.
    if (otp == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPGenerateOTP: OTP pointer is null.");
      // SysErr 1 marks a null output pointer, as in SPGetAcquireReq and SPGenerateOTPKey.
      ep.status.SysErr = 1;
      return;
    }
    // The status is left as the OTP layer reports it, and is reset to success only when it is
    // already ok.
    CSPOTPProvider().SPOTPGenrateOTP(r.credential, otp, &ep.status);
    if (ep.status.Ok()) ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPGetTokenList(const uint32_t* contextHandle, const NQST_CREDENTIAL_FILTER* filter,
                    NQST_CREDENTIAL_LIST* list, NQST_STATUS* status) {
  EntryPoint ep(u"SPGetTokenList", u"SPGetTokenList Start.", kHeaderGetTokenList, kSummary, status,
                true);
  try {
    if (contextHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPGetTokenList: ContextHandle is null.");
      return;
    }
    const std::uint32_t handle = *contextHandle;
    if (!ep.Lock()) return;
    // The context handle goes through both lookups directly, and the provider must be an OTP
    // provider.
    CSTCredentialProvider* provider =
        LookUpProvider(ep, CSTCredentialProvider::ProviderOf(handle), true);
    if (provider == nullptr) return;
    CSTContext* context = LookUpContext(ep, provider, handle);
    if (context == nullptr) return;

    // The caller's filter as the store's; a missing one is kind 0.
    store::CNQCredentialFilter converted;
    // TokenId and Issuer count as present only when non-null and non-empty. An absent one leaves
    // the converted field at its default.
    bool hasTokenId = false;
    bool hasIssuer = false;
    if (filter == nullptr) {
      // A null filter means kind all, with both type fields zeroed.
      converted.FilterKind = store::kFilterAll;
      converted.UsageType = 0;
      converted.CredentialType = 0;
      XEL_PROV_LOG(u"INFO", u"SPGetTokenList: Filter is NULL, use default: %d.",
                   converted.FilterKind);
    } else {
      converted.FilterKind = filter->FilterType;
      converted.UsageType = filter->UsageType;
      converted.CredentialType = filter->CredentialType;
      hasTokenId = filter->TokenId != nullptr && filter->TokenId[0] != u'\0';
      hasIssuer = filter->Issuer != nullptr && filter->Issuer[0] != u'\0';
      if (hasTokenId) converted.TokenId = filter->TokenId;
      if (hasIssuer) converted.Issuer = filter->Issuer;
      XEL_PROV_LOG(u"INFO", u"SPGetTokenList: Filter Type passed: %d.", converted.FilterKind);
    }
    bool valid = false;
    // Each kind needs its own field. Kind all always passes, issuer needs a non-empty issuer,
    // credential id needs a non-empty token id, usage type needs exactly the XEL usage, and the
    // other credential kind needs exactly HOTP. For example, kind issuer with Issuer set to an
    // empty string leaves hasIssuer false and fails as invalid input. Unknown kinds fall to
    // default and fail the same way.
    switch (converted.FilterKind) {
      case store::kFilterAll:
        valid = true;
        break;
      case store::kFilterIssuer:
        valid = hasIssuer;
        break;
      case store::kFilterCredentialId:
        valid = hasTokenId;
        break;
      case store::kFilterUsageType:
        // UA usage is refused as not implemented, which differs from other unsupported values that
        // end as invalid input.
        if (converted.UsageType == store::kUsageUa) {
          ep.Fail(kProvNotImplemented, u"SPGetTokenList: UA token type filter is not implemented.");
          return;
        }
        valid = converted.UsageType == store::kUsageXel;
        break;
      case store::kFilterAllToo:
        if (converted.CredentialType == store::kCredentialChallengeResponse ||
            converted.CredentialType == store::kCredentialCertificate) {
          ep.Fail(kProvNotImplemented,
                  u"SPGetTokenList: Credential type filter(%d) is not implemented.",
                  converted.CredentialType);
          return;
        }
        valid = converted.CredentialType == store::kCredentialHotp;
        break;
      default:
        break;
    }
    // The log text names the none case but covers every rejected filter.
    if (!valid) {
      ep.Fail(kProvInvalidInput, u"SPGetTokenList: enumFilterType is set to None.");
      return;
    }
    // The output list is checked only after the filter, so a bad filter is reported first.
    if (list == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPGetTokenList: CredentialList is null.");
      return;
    }
    CSPOTPProvider().SPOTPGetTokenList(context, converted, list, &ep.status);
    if (ep.status.Ok()) ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPGetTokenInfo(const uint32_t* credentialHandle, uint32_t /*unused*/,
                    NQST_CREDENTIAL_INFO* info, NQST_STATUS* status) {
  EntryPoint ep(u"SPGetTokenInfo", u"SPGetTokenInfo Start.", kHeaderGetTokenInfo, kSummary, status);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPGetTokenInfo: Credential Handle is null.");
      return;
    }
    // Both caller pointers are checked before locking.
    if (info == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPGetTokenInfo: Token Info is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    if (!ep.Lock()) return;
    Resolved r;
    // The credential is looked up here rather than in ResolveCredential, so its failure gets this
    // entry point's own message.
    if (!ResolveCredential(ep, handle, true, false, &r)) return;
    r.credential = r.context->GetCredential(handle, &ep.status);
    if (r.credential == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPGetTokenInfo: Token Information is null.");
      return;
    }
    store::CNQTokenInfoEx token;
    // The OTP layer fills a local record. The caller's record is touched only once this succeeds.
    CSPOTPProvider().SPOTPGetTokenInfo(r.credential, &token, &ep.status);
    if (!ep.status.Ok()) return;
    // The caller's record, with C-heap copies of the strings; strings left
    // in it by an earlier call are freed first.
    char16_t** strings[] = {&info->TokenId, &info->Issuer,       &info->FriendlyName,
                            &info->Expiry,  &info->LogoMimeType, &info->Logo};
    // free is called on whatever each field holds, so the caller must pass each one as null or as
    // a C-heap pointer from an earlier call.
    for (char16_t** field : strings) {
      std::free(*field);
      *field = nullptr;
    }
    // Same order as strings. The three optional fields give null when absent, and the matching
    // caller fields stay null.
    const std::u16string* sources[] = {&token.TokenId,
                                       &token.Issuer,
                                       &token.FriendlyName,
                                       token.Expiry ? &*token.Expiry : nullptr,
                                       token.LogoMimeType ? &*token.LogoMimeType : nullptr,
                                       token.Logo ? &*token.Logo : nullptr};
    bool copied = true;
    for (std::size_t i = 0; i < 6; ++i) {
      if (sources[i] == nullptr) continue;
      const std::u16string& text = *sources[i];
      // calloc zero-fills, so the extra unit is the terminator. For "ABC", four units are
      // allocated, six bytes are copied, and the fourth unit stays zero.
      auto* copy = static_cast<char16_t*>(std::calloc(text.size() + 1, sizeof(char16_t)));
      if (copy == nullptr) {
        copied = false;
        break;
      }
      std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
      *strings[i] = copy;
    }
    // All or nothing: after an allocation failure, every field, including ones filled in this
    // call, is freed and set to null.
    if (!copied) {
      for (char16_t** field : strings) {
        std::free(*field);
        *field = nullptr;
      }
      ep.Fail(kProvInternal, u"SPGetTokenInfo: Class Adapter failed.");
      return;
    }
    // The numeric fields are written only after all strings were copied.
    info->Version = static_cast<std::uint32_t>(token.Version);
    info->CredentialType = token.CredentialType;
    const otp::CNQOtpUsage* usage = token.Usage.get();
    // Without usage data, the delay and the elapsed time both read 0.
    info->OtpDelay = usage != nullptr ? usage->LockTime : 0;
    info->SecondsSinceLastOtp =
        usage != nullptr ? otp::CNQTime::Difference(otp::CNQTime::Now(), usage->LastOTPTime) : 0;
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPSetTokenInfo(const uint32_t* credentialHandle, const NQST_CREDENTIAL_UPDATE* update,
                    NQST_STATUS* status) {
  EntryPoint ep(u"SPSetTokenInfo", u"SPSetTokenInfo Start.", kHeaderSetTokenInfo, kSummary, status);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPSetTokenInfo: CredentialHandle is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    if (!ep.Lock()) return;
    const std::uint32_t contextHandle = CSTContext::ContextOf(handle);
    CSTCredentialProvider* provider =
        LookUpProvider(ep, CSTCredentialProvider::ProviderOf(contextHandle), true);
    if (provider == nullptr) return;
    if (update == nullptr) {
      ep.Fail(kProvInvalidInput, u"SPSetTokenInfo: Update struct is null.");
      return;
    }
    // Converted before the context lookup. Null strings leave the optional fields unset, and
    // Version and OtpDelay are cast to signed.
    store::CNQTokenUpdate converted;
    converted.Version = static_cast<std::int32_t>(update->Version);
    if (update->FriendlyName) converted.FriendlyName = std::u16string(update->FriendlyName);
    if (update->LogoMimeType) converted.LogoMimeType = std::u16string(update->LogoMimeType);
    if (update->Logo) converted.Logo = std::u16string(update->Logo);
    converted.OtpDelay = static_cast<std::int32_t>(update->OtpDelay);
    // The credential itself is not resolved here. The OTP layer gets the context and the raw
    // credential handle.
    CSTContext* context = LookUpContext(ep, provider, contextHandle);
    if (context == nullptr) return;
    CSPOTPProvider().SPOTPSetTokenInfo(context, handle, &converted, &ep.status);
    if (ep.status.Ok()) ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPReplaceToken(const uint32_t* /*credentialHandle*/, const char16_t* /*activationCode*/,
                    const char16_t* /*tokenXml*/, NQST_STATUS* status) {
  // No lock and no try: the EntryPoint alone logs, writes the summary and copies out the
  // not-implemented status.
  EntryPoint ep(u"SPReplaceToken", u"SPReplaceToken Start.", kHeaderReplaceToken, kSummary, status);
  ep.Fail(kProvNotImplemented, u"SPReplaceToken: Not Implemented.");
}

void SPDeleteToken(const uint32_t* credentialHandle, NQST_STATUS* status) {
  EntryPoint ep(u"SPDeleteToken", u"SPDeleteToken Start.", kHeaderDeleteToken, kSummary, status);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPDeleteToken: CredentialHandle is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    if (!ep.Lock()) return;
    Resolved r;
    if (!ResolveCredential(ep, handle, true, false, &r)) return;
    // The OTP layer deletes the token first. If that fails, the handle stays registered in the
    // context.
    CSPOTPProvider().SPOTPDeleteToken(r.context, handle, &ep.status);
    if (!ep.status.Ok()) return;
    // If this fails, the status is replaced by the remove-credential code.
    if (!r.context->RemoveCredential(handle, &ep.status)) {
      ep.Fail(kProvRemoveCredentialFailed, u"SPDeleteToken: RemoveCredential failed.");
      return;
    }
    ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPGetAcquireReq(const uint32_t* /*providerHandle*/, uint32_t* requirement,
                     NQST_STATUS* status) {
  // No lock and no lookup: the provider handle is ignored, and the summary uses the acquire-token
  // header id.
  EntryPoint ep(u"SPGetAcquireReq", u"SPGetAcquireReq Start.", kHeaderAcquireToken, kSummary,
                status);
  try {
    if (requirement == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPGetAcquireReq: Requirement pointer is null.");
      ep.status.SysErr = 1;
      return;
    }
    // No success override: the status is whatever the OTP layer leaves, starting from the success
    // the EntryPoint set.
    CSPOTPProvider().SPOTPGetAcquireReq(requirement, &ep.status);
  } catch (...) {
    ep.Catch();
  }
}

void SPResetToken(const uint32_t* credentialHandle, NQST_STATUS* status) {
  // The summary uses the generate-OTP header id.
  EntryPoint ep(u"SPResetToken", u"SPResetToken Start.", kHeaderGenerateOtp, kSummary, status);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPResetToken: CredentialHandle is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    // The lookups read the handle tables, which other threads change under
    // the lock, so this entry point takes it as well.
    if (!ep.Lock()) return;
    Resolved r;
    if (!ResolveCredential(ep, handle, true, true, &r)) return;
    CSPOTPProvider().SPOTPResetToken(r.credential, &ep.status);
    if (ep.status.Ok()) ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

void SPGenerateOTPKey(const uint32_t* credentialHandle, char** key, uint16_t keySelector,
                      NQST_STATUS* status) {
  // Uses the same header id as SPGenerateOTP.
  EntryPoint ep(u"SPGenerateOTPKey", u"SPGenerateOTPKey Start.", kHeaderGenerateOtp, kSummary,
                status);
  try {
    if (credentialHandle == nullptr) {
      ep.Fail(kProvInvalidHandle, u"SPGenerateOTPKey: CredentialHandle is null.");
      return;
    }
    const std::uint32_t handle = *credentialHandle;
    if (!ep.Lock()) return;
    Resolved r;
    if (!ResolveCredential(ep, handle, true, true, &r)) return;
    // As in SPGenerateOTP, the output pointer is checked after the lookups, so a bad handle is
    // reported ahead of a null key.
    if (key == nullptr) {
      ep.Fail(kProvMissingOutput, u"SPGenerateOTPKey: Key pointer is null.");
      ep.status.SysErr = 1;
      return;
    }
    // keySelector is passed to the OTP layer unchanged.
    CSPOTPProvider().SPOTPGenerateOTPKey(r.credential, key, keySelector, &ep.status);
    if (ep.status.Ok()) ep.status.Set(kProvSuccess);
  } catch (...) {
    ep.Catch();
  }
}

}  // extern "C"
