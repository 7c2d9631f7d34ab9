/*
 * Keeps the process's sign-in state as an atomic value, and the pending security code behind one
 * mutex with a flag for a delivery that held no usable code. Setters zero the old code before
 * replacing it, and the take call hands the code back and empties it. Test-adjustable timings sit
 * behind their own mutex and are returned as a copy.
 */
#include "browser/page_state.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/crypt.h"

namespace xel::browser {

namespace {

std::atomic<std::int32_t> g_signInState{Idle};

// Allocated on first use and never deleted, so the mutex and the code stay usable during static
// destruction.
std::mutex& CodeMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& PendingCode() {
  static std::string* code = new std::string;
  return *code;
}
// A delivery arrived that held no usable code (guarded by CodeMutex).
bool g_pendingUnusable = false;

std::mutex g_timingsMutex;
BrowserTimings g_timings;

}  // namespace

SignInState GetSignInState() { return static_cast<SignInState>(g_signInState.load()); }

void SetSignInState(SignInState state) { g_signInState.store(state); }

std::optional<std::string> TakePendingSecurityCode() {
  std::lock_guard lock(CodeMutex());
  std::string& code = PendingCode();
  if (code.empty()) {
    // With no code stored, the unusable flag (cleared here) chooses between an empty string and
    // nullopt.
    if (!std::exchange(g_pendingUnusable, false)) return std::nullopt;
    return std::string();
  }
  g_pendingUnusable = false;
  std::string taken = code;
  platform::SecureZero(code.data(), code.size());
  code.clear();
  return taken;
}

void SetPendingSecurityCode(const std::string& code) {
  std::lock_guard lock(CodeMutex());
  std::string& pending = PendingCode();
  platform::SecureZero(pending.data(), pending.size());
  pending = code;
  g_pendingUnusable = false;
}

void SetPendingSecurityCodeUnusable() {
  std::lock_guard lock(CodeMutex());
  std::string& pending = PendingCode();
  platform::SecureZero(pending.data(), pending.size());
  pending.clear();
  g_pendingUnusable = true;
}

void ClearPendingSecurityCode() { SetPendingSecurityCode(std::string()); }

BrowserTimings Timings() {
  // Written only by tests before the pages they drive; read everywhere.
  std::lock_guard lock(g_timingsMutex);
  return g_timings;
}

void SetTimingsForTesting(const BrowserTimings& timings) {
  std::lock_guard lock(g_timingsMutex);
  g_timings = timings;
}

}  // namespace xel::browser
