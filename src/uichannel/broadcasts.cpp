/*
 * Builds and posts the add-on's broadcast messages. Each public function picks its codes with
 * Code, then packs endpoint and code or sums the geometry. It hands the pair to Post, which shows
 * it to the test observer when one is set and then broadcasts it. The observer lives in a
 * never-freed shared_ptr slot behind a mutex. An atomic flag lets sends without an observer skip
 * the lock.
 */
#include "uichannel/broadcasts.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/desktop.h"
#include "uichannel/window_messages.h"

namespace xel::uichannel {

namespace {

// A null pointer counts as not kind 1.
bool KindOne(const std::int32_t* browserKind) {
  return browserKind != nullptr && *browserKind == 1;
}

// The kind-2 or the kind-1 code.
std::int32_t Code(const std::int32_t* browserKind, std::int32_t kind2, std::int32_t kind1) {
  return KindOne(browserKind) ? kind1 : kind2;
}

// Geometry sums wrap as 32-bit values do on the wire, without overflow.
std::int32_t Sum(std::int32_t a, std::int32_t b) {
  // Unsigned addition avoids signed overflow: 0x7FFFFFFF plus 1 gives INT32_MIN.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

using Observer = std::function<void(std::uint32_t, std::int32_t, std::int32_t)>;
std::mutex& ObserverMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<Observer>& ObserverSlot() {
  static auto* slot = new std::shared_ptr<Observer>;
  return *slot;
}
std::atomic<bool> g_observed{false};

void Post(UINT message, std::int32_t wParam, std::int32_t lParam) {
  if (g_observed.load(std::memory_order_relaxed)) {
    // The observer is copied under the lock and called after the lock is released. An observer
    // that triggers another broadcast, or replaces itself, therefore does not deadlock on the
    // mutex.
    std::shared_ptr<Observer> observer;
    {
      std::lock_guard lock(ObserverMutex());
      observer = ObserverSlot();
    }
    if (observer) (*observer)(message, wParam, lParam);
  }
  // Sign-extended to the message parameters, as 32-bit values are.
  platform::BroadcastSystemMessageW(
      kBroadcastFlags, nullptr, message,
      static_cast<platform::WPARAM>(static_cast<std::intptr_t>(wParam)),
      static_cast<platform::LPARAM>(lParam));
}

}  // namespace

void SetBroadcastObserverForTesting(Observer observer) {
  std::lock_guard lock(ObserverMutex());
  // An empty function clears both the flag and the slot, and both change under the same lock.
  g_observed.store(static_cast<bool>(observer));
  ObserverSlot() = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
}

void BroadcastWelcome(const std::int32_t* browserKind, std::int32_t endpoint, std::int32_t cookie) {
  // Endpoint 3 from a kind-2 sender gives wParam (3 << 16) | 101 = 196709.
  Post(XEL_WELCOME_MSG, PackEndpointAndCode(endpoint, Code(browserKind, 101, 102)), cookie);
}

void BroadcastWelcomeError(const std::int32_t* browserKind, std::int32_t endpoint,
                           std::int32_t cookie) {
  Post(XEL_WELCOME_ERROR_MSG, PackEndpointAndCode(endpoint, Code(browserKind, 2001, 2002)), cookie);
}

void BroadcastRegistrationFillBegins(const std::int32_t* browserKind) {
  // lParam is 802, the kind-1 code, whichever kind sends.
  Post(XEL_AUTH_MSG, Code(browserKind, 801, 802), 802);
}

void BroadcastCodePageSubmit(const std::int32_t* browserKind) {
  // Here too lParam is the kind-1 code, 602, for both kinds.
  Post(XEL_AUTH_MSG, Code(browserKind, 601, 602), 602);
}

void BroadcastCloseAuth(const std::int32_t* browserKind) {
  Post(XEL_CLOSE_AUTH_MSG, Code(browserKind, 701, 702), 702);
}

void BroadcastRegistrationFillFailed(const std::int32_t* browserKind) {
  // lParam stays 222, the kind-2 code, for both kinds.
  Post(XEL_ERROR_MSG, Code(browserKind, 222, 220), 222);
}

void BroadcastRegistrationPageNotFilled(const std::int32_t*) {
  // The codes are fixed; the browser kind is not consulted.
  Post(XEL_LOADED_REG_PAGE_MSG, 401, 402);
}

void BroadcastRegistrationPageStillThere(const std::int32_t*) {
  Post(XEL_LOADED_REG_PAGE_MSG, 401, 404);
}

void BroadcastSubmitFailed(const std::int32_t*) { Post(XEL_LOADED_REG_PAGE_MSG, 901, 905); }

void BroadcastCodePageNotFilled(const std::int32_t*) { Post(XEL_LOADED_LOGIN_PAGE, 901, 902); }

void BroadcastRegistrationSucceeded(const std::int32_t* browserKind) {
  Post(XEL_REG_STAT_MSG, Code(browserKind, 501, 502), 502);
}

void BroadcastGetOtp(const std::int32_t*, std::int32_t endpoint) {
  // The 1000 is fixed. The endpoint is not packed, so all 32 bits of it arrive.
  Post(XEL_GETOTP_MSG, 1000, endpoint);
}

void BroadcastBrowserSize(const std::int32_t*, std::int32_t width, std::int32_t height) {
  Post(XEL_IE_SETHEIGHTANDWIDTH_MSG, width, height);
}

void BroadcastBrowserPosition(const std::int32_t*, std::int32_t left, std::int32_t top,
                              std::int32_t width, std::int32_t height) {
  // Left -8 and width 1024 give 1024, because left is clamped to 0 first. Top 20 and height 768
  // give 788.
  Post(XEL_IEPOS_MSG, Sum(left < 0 ? 0 : left, width), Sum(top < 0 ? 0 : top, height));
}

void BroadcastBrowserResize(const std::int32_t*, std::int32_t left, std::int32_t top,
                            std::int32_t width, std::int32_t height) {
  // Without clamping, left -8 and width 1024 give 1016.
  Post(XEL_IE_RESIZE_MSG, Sum(left, width), Sum(top, height));
}

}  // namespace xel::uichannel
