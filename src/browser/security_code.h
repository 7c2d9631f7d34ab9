// The credential ID and the security code for a page, and the code the
// user-interface process delivers.
//
// Three sources, chosen per call: the soft-token SDK of this module; the
// platform's hardware OTP component through its COM class, when the
// component's libraries cannot be loaded into the browser; and the
// user-interface process, when the tab runs in Protected Mode on a machine
// with the hardware component (a broadcast asks for the code, RPC procedure
// 2 delivers it encrypted).
//
// The values shared by the tabs and the RPC threads (the SDK's provider
// handle, status record and credential list, the current credential
// handle, the hardware component) live in one process-wide object behind a
// lock. The SDK is initialised once per process. Every credential check
// makes a new listing; a listing's handles are released when the last tab
// that read its credential let it go, so a tab between reading the
// credential ID and asking for its code never finds its handle released by
// another tab, and neither the SDK's provider table nor its credential table
// can fill up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/com.h"

namespace xel::browser {

// One listing of the SDK's credentials with the handles it took.
struct CredentialListing;

// What one tab passes in and keeps: `credentialPresent` as the last
// credential check left it, the credential it read, and what a code request
// broadcast carries.
struct TabCodeContext {
  bool credentialPresent = false;
  // Set by GetSecurityCode when no code could be had (the SDK failed, there
  // is no credential, the user-interface process delivered none or nothing
  // usable): the fill then fails rather than write an empty code.
  bool codeUnavailable = false;
  // How many codes the tab asked for; each may move the token's counter.
  int codesRequested = 0;
  std::int32_t endpointNumber = 0;
  const std::int32_t* browserKind = nullptr;
  // The listing of the tab's last credential check, kept so that its
  // handles stay valid, and the handle of its first credential.
  std::shared_ptr<const CredentialListing> listing;
  std::uint32_t credential = 0;
};

// 1: one of the component's libraries loads; 2: neither loads and its COM
// class cannot be created; 3: neither loads but the class was created.
enum HardwarePathMode : int {
  kModeUndecided = 0,
  kModeLibrary = 1,
  kModeSdk = 2,
  kModeComponent = 3
};

// The hardware component's COM class and interface as the add-on creates
// and calls it.
inline constexpr platform::CLSID CLSID_XelHardwareOtp =
    platform::MakeGuid("6F0C2E4B-8D1A-4B73-9E55-2C7A1D3F8B90");
struct IXelHardwareOtp : platform::IDispatch {
  static constexpr platform::IID kIid = platform::MakeGuid("A4E3B1C2-5D6F-4A78-8B9C-0D1E2F3A4B5C");
  // The component's version text.
  virtual platform::HRESULT GetVersion(platform::BSTR* version) = 0;
  // The code for the user's private credential ID, given the text of the
  // credential store.
  virtual platform::HRESULT GenerateOTP(const platform::BSTR& user, const platform::BSTR& privateId,
                                        const platform::BSTR& storeText, platform::BSTR* code) = 0;

 protected:
  ~IXelHardwareOtp() = default;
};

// Decided on first need and kept.
HardwarePathMode GetHardwarePathMode();

// Sets `tab->credentialPresent`; 0, or -1 on a failure that was reported.
int CheckCredential(TabCodeContext* tab);
// The credential ID (8-bit text), or empty when there is no credential.
std::string GetCredentialId(TabCodeContext* tab);
// The current security code (8-bit text), or empty with
// `tab->codeUnavailable` set when none could be had.
std::string GetSecurityCode(TabCodeContext* tab);
// RPC procedure 2: the delivered bytes (empty when the caller sent none or
// an impossible length). Leaves the code, cut to six characters, for the
// waiting tab; when nothing usable came, the tab's wait ends without a code
// (a made-up code would only be refused by the site as a failed attempt).
void OnSecurityCode(std::span<const std::uint8_t> data);

// The Protected Mode test (answered from a cache once the library gave
// S_OK or E_NOTIMPL).
bool IsProtectedModeProcess();

// For tests: forget the decisions and the SDK state of the process.
void ResetSecurityCodeStateForTesting();

}  // namespace xel::browser
