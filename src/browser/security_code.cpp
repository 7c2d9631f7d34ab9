#include "browser/security_code.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "browser/page_state.h"
#include "log/event_reporter.h"
#include "platform/browser.h"
#include "platform/crypt.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sdk/nqsofttokensdk.h"
#include "store/FileResource.h"
#include "uichannel/broadcasts.h"

namespace xel::browser {

using namespace platform;

namespace {

constexpr char16_t kClientKey[] = u"SOFTWARE\\Korvane\\XEL Access Client";
constexpr char16_t kComponentKey64[] = u"SOFTWARE\\Wow6432Node\\Intel\\Services\\IPT";
constexpr char16_t kComponentUserKey[] = u"SOFTWARE\\AppDataLow\\IntelIPT";
constexpr DWORD kPrivateIdBytes = 260;
constexpr std::size_t kStoreTextUnits = 2048;
constexpr std::size_t kDeliveredCodeChars = 6;

void ReportError(const std::u16string& text) {
  log::AddOnEventReporter().Report(EVENTLOG_ERROR_TYPE, text.c_str());
}
void ReportWarning(const char16_t* text) {
  log::AddOnEventReporter().Report(EVENTLOG_WARNING_TYPE, text);
}

}  // namespace

// One listing of the SDK's credentials. Its handles are released when the
// last holder lets it go: the process-wide state holds the latest listing,
// and each tab the one its credential was read from.
struct CredentialListing {
  NQST_CREDENTIAL_LIST list{};

  CredentialListing() = default;
  CredentialListing(const CredentialListing&) = delete;
  CredentialListing& operator=(const CredentialListing&) = delete;
  ~CredentialListing() {
    for (std::uint32_t i = 0; i < list.Count; ++i) {
      if (list.Items == nullptr || list.Items[i] == nullptr) continue;
      NQST_STATUS released{};
      const std::uint32_t handle = list.Items[i]->CredentialHandle;
      NQSTReleaseCredentialHandle(&handle, &released);
      std::free(list.Items[i]->TokenId);
      std::free(list.Items[i]->Issuer);
      std::free(list.Items[i]);
    }
    std::free(list.Items);
  }

  const NQST_CREDENTIAL_ITEM* First() const {
    if (list.Count == 0 || list.Items == nullptr) return nullptr;
    return list.Items[0];
  }
};

namespace {

// Everything the tabs and the RPC threads share, behind one lock.
struct State {
  std::recursive_mutex mutex;
  HardwarePathMode mode = kModeUndecided;
  ComPtr<IXelHardwareOtp> component;
  bool privateIdRead = false;
  BSTR privateId;
  BSTR storeText;
  bool sdkReady = false;
  NQST_PROVIDER_HANDLE provider{};
  NQST_STATUS status{};
  // The latest listing; tabs may still hold older ones.
  std::shared_ptr<const CredentialListing> listing;
  // The Protected Mode answer, once the library gave one worth keeping.
  bool protectedKnown = false;
  bool protectedMode = false;
};

State& Shared() {
  // Never destroyed: RPC threads may still call while the process ends.
  static State* state = new State;
  return *state;
}

// The first listed credential of the tab's listing becomes the tab's
// credential.
std::u16string TakeFirstCredential(TabCodeContext* tab) {
  const NQST_CREDENTIAL_ITEM* first = tab->listing ? tab->listing->First() : nullptr;
  if (first == nullptr) {
    tab->credential = 0;
    return {};
  }
  tab->credential = first->CredentialHandle;
  return first->TokenId ? std::u16string(first->TokenId) : std::u16string();
}

bool ComponentInstalled() {
  HKEY key = nullptr;
  // This system is 64-bit: the component's machine key is read from its
  // 32-bit view.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponentKey64, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  const bool present =
      RegQueryValueExW(key, u"FILELOCALE", nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return present;
}

bool ComponentUserKeyOpens() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kComponentUserKey, 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegQueryValueExW(key, u"IPTEnabled", nullptr, nullptr, nullptr);  // read, not tested
  RegCloseKey(key);
  return true;
}

HardwarePathMode DecideMode(State& s) {
  if (s.mode != kModeUndecided) return s.mode;
  for (const char16_t* library : {u"otpIha.dll", u"Iha.dll"}) {
    if (HMODULE module = LoadLibraryW(library)) {
      FreeLibrary(module);
      s.mode = kModeLibrary;
      return s.mode;
    }
  }
  if (s.component) {
    s.mode = kModeComponent;
    return s.mode;
  }
  // On a browser thread (a single-threaded apartment) this changes nothing
  // and the creation runs in that apartment.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HRESULT hr = CoCreateInstance(CLSID_XelHardwareOtp, nullptr, CLSCTX_ALL,
                                      IXelHardwareOtp::kIid, s.component.PutVoid());
  s.mode = SUCCEEDED(hr) && s.component ? kModeComponent : kModeSdk;
  return s.mode;
}

// The hardware component's check: its private credential ID and the text of
// the credential store, read once.
int CheckComponentCredential(State& s, TabCodeContext* tab) {
  if (!s.privateIdRead) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      tab->credentialPresent = false;
      return 0;
    }
    std::vector<BYTE> bytes(kPrivateIdBytes, 0);
    DWORD size = kPrivateIdBytes;
    const LSTATUS rc = RegQueryValueExW(key, u"PRIVATEID", nullptr, bytes.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return -1;
    s.privateId = BytesLEToUtf16(bytes.data(), std::min<DWORD>(size, kPrivateIdBytes));
    // The first 2048 units of the store: a larger store is read that far.
    std::string file;
    const std::filesystem::path path = store::CredentialStorePath();
    if (path.empty() || CreatePrivateDirectories(path.parent_path()) != ERROR_SUCCESS ||
        ReadFileStart(path, kStoreTextUnits * 2, &file) != ERROR_SUCCESS || file.empty()) {
      return -1;
    }
    s.storeText = BytesLEToUtf16(reinterpret_cast<const BYTE*>(file.data()), file.size());
    SecureZero(file.data(), file.size());
    s.privateIdRead = true;
  }
  tab->credentialPresent = true;
  return 0;
}

int CheckSdkCredential(State& s, TabCodeContext* tab) {
  tab->credentialPresent = false;
  s.status = NQST_STATUS{};
  if (!s.sdkReady) {
    NQST_PROVIDER_DATA data{1, NQST_PROVIDER_OTP, NQST_OTP_PROVIDER_NAME, 0, nullptr};
    NQST_PROVIDER_DATA* providers[] = {&data};
    NQST_INIT_PARAMS params{1, nullptr, 1, providers};
    NQSTInitialize(0, &params, &s.provider, &s.status);
    // Initialised once for the process: a second initialisation per page
    // would take a new provider handle each time, and there are eight.
    s.sdkReady = s.status.AppErr == 0;
  }
  std::uint32_t requirement = 0;
  NQSTGetAcquireReq(&s.provider, &requirement, &s.status);
  if (s.status.AppErr != 0) {
    ReportError(u"GetacquireReq failed : " + std::u16string(s.status.Desc));
    return -1;
  }
  auto listing = std::make_shared<CredentialListing>();
  NQST_CREDENTIAL_FILTER filter{1, 3, 0, 2, nullptr, nullptr};
  NQSTGetCredentialList(&s.provider, &filter, &listing->list, &s.status);
  if (s.status.AppErr != 0) {
    ReportError(u"GetCredentialList failed : " + std::u16string(s.status.Desc));
    return -1;
  }
  // The previous listing's handles go when its last tab lets it go.
  s.listing = listing;
  tab->listing = std::move(listing);
  tab->credential = 0;
  tab->credentialPresent = tab->listing->list.Count > 0;
  return 0;
}

// The next code from the current source for the tab's credential, as
// UTF-16; empty when none.
std::u16string GenerateCode(State& s, const TabCodeContext& tab) {
  if (s.mode == kModeComponent) {
    BSTR code;
    if (!s.component ||
        FAILED(s.component->GenerateOTP(u"XELUser", s.privateId, s.storeText, &code))) {
      return {};
    }
    return code;
  }
  char16_t* otp = nullptr;
  NQSTGenerateOTP(&tab.credential, &otp, &s.status);
  if (s.status.AppErr != 0 || otp == nullptr) {
    std::free(otp);
    ReportWarning(
        u"XEL Access was not able to obtain the next Security Code (this often is a temporary "
        u"condition which does not impact the operation of the software)");
    return {};
  }
  std::u16string code(otp);
  SecureZero(otp, code.size() * sizeof(char16_t));
  std::free(otp);
  return code;
}

// Waits for the user-interface process to deliver a code, asked for by a
// broadcast. Bounded: a process that never answers leaves an empty code
// (the fill then fails) instead of a tab blocked for ever.
std::string AwaitDeliveredCode(const TabCodeContext& tab) {
  const BrowserTimings timings = Timings();
  // A code left from an earlier request (delivered after its tab gave up)
  // belongs to no one now.
  ClearPendingSecurityCode();
  uichannel::BroadcastGetOtp(tab.browserKind, tab.endpointNumber);
  const auto deadline = std::chrono::steady_clock::now() + timings.deliveredCodeLimit;
  for (;;) {
    std::this_thread::sleep_for(timings.deliveredCodePoll);
    if (std::optional<std::string> code = TakePendingSecurityCode()) return *code;
    if (std::chrono::steady_clock::now() >= deadline) return {};
  }
}

}  // namespace

HardwarePathMode GetHardwarePathMode() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return DecideMode(s);
}

int CheckCredential(TabCodeContext* tab) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  if (DecideMode(s) == kModeComponent) return CheckComponentCredential(s, tab);
  return CheckSdkCredential(s, tab);
}

std::string GetCredentialId(TabCodeContext* tab) {
  CheckCredential(tab);
  if (!tab->credentialPresent) return {};
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  const std::u16string id = s.mode == kModeComponent ? s.privateId : TakeFirstCredential(tab);
  return Narrow(id);
}

std::string GetSecurityCode(TabCodeContext* tab) {
  tab->codeUnavailable = true;
  ++tab->codesRequested;
  std::string narrow;
  if (IsProtectedModeProcess() && ComponentInstalled() && ComponentUserKeyOpens()) {
    narrow = AwaitDeliveredCode(*tab);
  } else if (tab->credentialPresent) {
    State& s = Shared();
    std::lock_guard lock(s.mutex);
    std::u16string code = GenerateCode(s, *tab);
    narrow = Narrow(code);
    SecureZero(code.data(), code.size() * sizeof(char16_t));
  }
  // An empty code is one that could not be had: it is never filled.
  tab->codeUnavailable = narrow.empty();
  return narrow;
}

void OnSecurityCode(std::span<const std::uint8_t> data) {
  if (!data.empty()) {
    State& s = Shared();
    std::unique_lock lock(s.mutex);
    // The latest listing's first credential, held while it is used.
    const std::shared_ptr<const CredentialListing> listing = s.listing;
    lock.unlock();
    const NQST_CREDENTIAL_ITEM* first = listing ? listing->First() : nullptr;
    const std::uint32_t credential = first != nullptr ? first->CredentialHandle : 0;
    char16_t* plain = nullptr;
    NQST_STATUS status{};
    NQSTDecryptData(&credential, &plain, data.data(), static_cast<std::uint32_t>(data.size()), 0,
                    &status);
    std::string code;
    if (status.AppErr == 0 && plain != nullptr) {
      std::u16string text(plain);
      code = Narrow(text.substr(0, std::min(text.size(), kDeliveredCodeChars)));
      // A character that takes more than one byte may not be cut in half.
      if (code.size() > kDeliveredCodeChars) code.resize(kDeliveredCodeChars);
      SecureZero(text.data(), text.size() * sizeof(char16_t));
      SecureZero(plain, text.size() * sizeof(char16_t));
    }
    std::free(plain);
    if (!code.empty()) {
      SetPendingSecurityCode(code);
      SecureZero(code.data(), code.size());
      return;
    }
  }
  // Nothing usable arrived: the tab's wait ends without a code, and nothing
  // is filled or submitted.
  SetPendingSecurityCodeUnusable();
}

bool IsProtectedModeProcess() {
  State& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    if (s.protectedKnown) return s.protectedMode;
  }
  HMODULE library = LoadLibraryW(kProtectedModeLibrary);
  if (library == nullptr) return false;
  BOOL flag = FALSE;
  HRESULT hr = E_FAIL;
  if (auto test = GetProcAddressAs<IEIsProtectedModeProcessFn>(library, kProtectedModeFunction)) {
    hr = test(&flag);
  }
  FreeLibrary(library);
  const bool answer = SUCCEEDED(hr) && flag != FALSE;
  if (hr == S_OK || hr == E_NOTIMPL) {
    std::lock_guard lock(s.mutex);
    s.protectedKnown = true;
    s.protectedMode = answer;
  }
  return answer;
}

void ResetSecurityCodeStateForTesting() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.listing.reset();
  if (s.sdkReady) {
    NQST_STATUS released{};
    NQSTRelease(0, &s.provider, &released);
  }
  s.sdkReady = false;
  s.provider = {};
  s.mode = kModeUndecided;
  s.component.Reset();
  s.privateIdRead = false;
  s.privateId.clear();
  s.storeText.clear();
  s.protectedKnown = false;
  s.protectedMode = false;
}

}  // namespace xel::browser
