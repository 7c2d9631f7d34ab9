/*
 * Holds one provider's function table and handles. Initialize creates a zeroed table; for
 * ProviderFlag 1, InitOTPVTLStatic fills it with this module's own entry points. TakeHandles later
 * stores the cells the provider filled in. Destruction frees only the table and any library it
 * names; provider release calls go through the manager's ReleaseHandler.
 */
#include "sdk/STProviderHandler.h"

#include <new>

#include "log/nq_log.h"
#include "platform/library.h"
#include "provider/STOTPProvider.h"
#include "provider/provider_table.h"
#include "sdk/STSdkDllMgr.h"

namespace xel::sdk {

namespace {

// The acquire-requirement slot: asks the token operations directly, without
// the provider lock, and copies their status.
void AcquireRequirementAdapter(const uint32_t*, uint32_t* requirement, NQST_STATUS* status) {
  provider::CNQSTStatus st;
  // Starting at success means success is copied out unless the token operations set another
  // status.
  st.Set(provider::kProvSuccess);
  provider::CSPOTPProvider().SPOTPGetAcquireReq(requirement, &st);
  st.CopyTo(status);
}

}  // namespace

CSTProviderHandler::CSTProviderHandler(std::uint32_t flags)
    : flags_(flags), config_(new std::uint8_t[1]{0}) {}

CSTProviderHandler::~CSTProviderHandler() { ReleaseTable(); }

void CSTProviderHandler::ReleaseTable() {
  if (!m_OTPVtl) return;
  log::CNQLog& log = SdkDllMgr().Log();
  log.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"_OTPProviderVTL::_OTPProviderVTL Start.");
  if (m_OTPVtl->Module != nullptr)
    platform::FreeLibrary(static_cast<platform::HMODULE>(m_OTPVtl->Module));
  *m_OTPVtl = _OTPProviderVTL{};
  m_OTPVtl.reset();
  log.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"_OTPProviderVTL::_OTPProviderVTL End.");
}

void CSTProviderHandler::Initialize(const NQST_PROVIDER_DATA* data, CNQSTSdkStatus* status) {
  log::CNQLog& log = SdkDllMgr().Log();
  log.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"CSTProviderHandler::Initialize Start.");
  status->Set(kSdkSuccess, 0);
  if (m_OTPVtl) {
    status->Set(kSdkTableAlreadySet, 0);
    return;
  }
  m_OTPVtl.reset(new (std::nothrow) _OTPProviderVTL{});
  if (!m_OTPVtl) {
    status->Set(kSdkNoMemory, 0);
    return;
  }
  // With any other flag, or with null data, the table stays all null and the status stays success.
  if (data != nullptr && data->ProviderFlag == 1) InitOTPVTLStatic(status);
  // A failed fill drops the table, so a later Initialize does not report it as already set.
  if (!status->Ok()) m_OTPVtl.reset();
  log.Log(XEL_LOG_POS, u"SDK", u"DEBUG", u"CSTProviderHandler::Initialize End.");
}

void CSTProviderHandler::InitOTPVTLStatic(CNQSTSdkStatus* status) {
  if (!m_OTPVtl) {
    SdkDllMgr().Log().Log(XEL_LOG_POS, u"SDK", u"ERROR",
                          u"CSTProviderHandler::InitOTPVTLStatic: OTP VTL is not valid.");
    status->Set(kSdkInternal, 0);
    return;
  }
  provider::FillProviderTable(m_OTPVtl.get());
  // With Module null, ReleaseTable frees no library. The acquire-requirement slot is set after the
  // fill, replacing whatever FillProviderTable put there.
  m_OTPVtl->Module = nullptr;
  m_OTPVtl->SPGetAcquireReq = AcquireRequirementAdapter;
  status->Set(kSdkSuccess, 0);
}

bool CSTProviderHandler::HasProvider(std::uint32_t flag) const {
  switch (flag) {
    case 1:
      return providerHandle_ != nullptr;
    case 2:
      return provider2Handle_ != nullptr;
    case 4:
      return provider4Handle_ != nullptr;
    default:
      return false;
  }
}

void CSTProviderHandler::TakeHandles(std::unique_ptr<std::uint32_t> provider,
                                     std::unique_ptr<std::uint32_t> container) {
  // Any handles held before are freed here.
  providerHandle_ = std::move(provider);
  containerHandle_ = std::move(container);
}

}  // namespace xel::sdk
