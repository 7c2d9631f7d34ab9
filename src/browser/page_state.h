// The page state every tab and RPC thread of a browser process shares:
// where the registration or code-page flow stands (`SignInState`) and a
// security code the user-interface process delivered
// (`PendingSecurityCode`). One copy per process, guarded so that tabs and
// RPC threads read and write it whole; two tabs still share it.
//
// Also the waits of the page decisions, which tests shorten.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace xel::browser {

enum SignInState : std::int32_t {
  Idle = 0,
  NavigationRequested = 1,
  RegistrationSubmitted = 2,
  CodeSubmitted = 3,
};

SignInState GetSignInState();
void SetSignInState(SignInState state);

// Takes what the user-interface process delivered (emptying it): the code,
// an empty string when it delivered something that gave no usable code, or
// nothing when no delivery is waiting.
std::optional<std::string> TakePendingSecurityCode();
void SetPendingSecurityCode(const std::string& code);
// A delivery that gave no code: it ends the tab's wait without a code.
void SetPendingSecurityCodeUnusable();
void ClearPendingSecurityCode();

// The waits of a page decision.
struct BrowserTimings {
  // How long a page waits for its tab's init thread.
  std::chrono::milliseconds initThreadWait{3000};
  // The step between two looks for a code from the user-interface process,
  // and how long a page waits for one at most (then its fill fails rather
  // than block the tab for ever).
  std::chrono::milliseconds deliveredCodePoll{500};
  std::chrono::milliseconds deliveredCodeLimit{60000};
  // The step between two codes while the second registration code is
  // awaited, and how long at most: a little over the longest time step a
  // site is expected to use (two minutes), after which the fill fails.
  std::chrono::milliseconds secondCodeStep{5000};
  std::chrono::milliseconds secondCodeLimit{125000};
  // How long the notice of a code-page submit stays up.
  std::chrono::milliseconds authNoticeDuration{3000};
};

BrowserTimings Timings();
// For tests only: shorter waits.
void SetTimingsForTesting(const BrowserTimings& timings);

}  // namespace xel::browser
