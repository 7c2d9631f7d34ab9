// The add-on's broadcasts to the user-interface process: one operation per
// occasion, each one posted message with the codes of the sending browser.
//
// `browserKind` is passed by pointer as the add-on keeps it: 2 for this
// add-on, 1 for the other browser's (some codes differ so that the UI
// process can tell the senders apart); any value but 1, and a null pointer,
// send the codes of kind 2. Every broadcast goes to all listeners of the
// session except this process, is not waited for, and its result is not
// looked at.
#pragma once

#include <cstdint>
#include <functional>

namespace xel::uichannel {

// Flags of every broadcast: posted, to hung windows too, not to this task.
constexpr std::uint32_t kBroadcastFlags = 0x32;

// wParam of the offer messages: the low 16 bits of the endpoint number in
// the high half, the code in the low half.
constexpr std::int32_t PackEndpointAndCode(std::int32_t endpoint, std::int32_t code) {
  return static_cast<std::int32_t>(((static_cast<std::uint32_t>(endpoint) & 0xFFFFu) << 16) |
                                   (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

// "XEL_WELCOME_MSG": offer to register (endpoint E, cookie C).
void BroadcastWelcome(const std::int32_t* browserKind, std::int32_t endpoint, std::int32_t cookie);
// "XEL_WELCOME_ERROR_MSG": a requested navigation missed the registration page.
void BroadcastWelcomeError(const std::int32_t* browserKind, std::int32_t endpoint,
                           std::int32_t cookie);
// "XEL_AUTH_MSG" 801/802: a registration fill begins.
void BroadcastRegistrationFillBegins(const std::int32_t* browserKind);
// "XEL_AUTH_MSG" 601/602: a registered site's code page is being submitted.
void BroadcastCodePageSubmit(const std::int32_t* browserKind);
// "XEL_CLOSE_AUTH_MSG" 701/702: end of a registration attempt, or of a
// code-page submit notice.
void BroadcastCloseAuth(const std::int32_t* browserKind);
// "XEL_ERROR_MSG" 222/220: the registration fill failed.
void BroadcastRegistrationFillFailed(const std::int32_t* browserKind);
// "XEL_LOADED_REG_PAGE_MSG" 401, 402: the registration page while filling is
// not allowed; the site is marked registered.
void BroadcastRegistrationPageNotFilled(const std::int32_t* browserKind);
// "XEL_LOADED_REG_PAGE_MSG" 401, 404: the registration page is still there
// after its submit.
void BroadcastRegistrationPageStillThere(const std::int32_t* browserKind);
// "XEL_LOADED_REG_PAGE_MSG" 901, 905: a submit failed, or a code page came
// back after its submit.
void BroadcastSubmitFailed(const std::int32_t* browserKind);
// "XEL_LOADED_LOGIN_PAGE" 901, 902: a registered site's code page while
// filling is not allowed.
void BroadcastCodePageNotFilled(const std::int32_t* browserKind);
// "XEL_REG_STAT_MSG" 501/502: registration succeeded.
void BroadcastRegistrationSucceeded(const std::int32_t* browserKind);
// "XEL_GETOTP_MSG" 1000, E: the add-on needs a security code (the whole
// endpoint number travels in lParam).
void BroadcastGetOtp(const std::int32_t* browserKind, std::int32_t endpoint);
// "XEL_IE_SETHEIGHTANDWIDTH_MSG": the browser's width and height.
void BroadcastBrowserSize(const std::int32_t* browserKind, std::int32_t width, std::int32_t height);
// "XEL_IEPOS_MSG": right and bottom edge, left and top clamped at 0.
void BroadcastBrowserPosition(const std::int32_t* browserKind, std::int32_t left, std::int32_t top,
                              std::int32_t width, std::int32_t height);
// For tests: `observer` sees every broadcast of this process (message,
// wParam, lParam) on the sending thread just before it is posted, as a
// user-interface process that answers at once would; empty removes it.
void SetBroadcastObserverForTesting(
    std::function<void(std::uint32_t, std::int32_t, std::int32_t)> observer);

// "XEL_IE_RESIZE_MSG": right and bottom edge as they are.
void BroadcastBrowserResize(const std::int32_t* browserKind, std::int32_t left, std::int32_t top,
                            std::int32_t width, std::int32_t height);

}  // namespace xel::uichannel
