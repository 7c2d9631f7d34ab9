/*
 * Defines the process-wide identifier variables of the UI channel's messages and the table that
 * ties each name to its variable. The variables stay 0 until RegisterMessageNames walks the table
 * in order and stores what the platform returns for each name. Decoders then compare received
 * identifiers against these variables and use the variables' addresses to tell rows apart.
 */
#include "uichannel/window_messages.h"

namespace xel::uichannel {

UINT XEL_WELCOME_MSG = 0;
UINT XEL_WELCOME_ERROR_MSG = 0;
UINT XEL_FF_WELCOME_MSG = 0;
UINT XEL_ENABLING_MSG = 0;
UINT XEL_CLOSE_ENABLING_MSG = 0;
UINT XEL_REG_STAT_MSG = 0;
UINT XEL_LOADED_REG_PAGE_MSG = 0;
UINT XEL_AUTH_MSG = 0;
UINT XEL_CLOSE_AUTH_MSG = 0;
UINT XEL_LOADED_LOGIN_PAGE = 0;
UINT XEL_ERROR_MSG = 0;
UINT XEL_CLOSE_MSG = 0;
UINT XEL_MINIMIZE_MSG = 0;
UINT XEL_MAXIMIZE_MSG = 0;
UINT XEL_IE_RESIZE_MSG = 0;
UINT XEL_FF_RESIZE_MSG = 0;
UINT XEL_IEPOS_MSG = 0;
UINT XEL_FFPOS_MSG = 0;
UINT XEL_IE_SETHEIGHTANDWIDTH_MSG = 0;
UINT XEL_FF_SETHEIGHTANDWIDTH_MSG = 0;
UINT XEL_USER_LAUNCHED = 0;
UINT XEL_ADDON_LAUNCHED = 0;
UINT XEL_GETOTP_MSG = 0;

const std::array<MessageName, kMessageNameCount>& MessageNames() {
  // Built on the first call and returned by reference afterwards. Each row's identifier pointer
  // points at one of the globals above, so registration writes through it.
  static const std::array<MessageName, kMessageNameCount> kNames = {{
      {u"XEL_WELCOME_MSG", &XEL_WELCOME_MSG, true},
      {u"XEL_WELCOME_ERROR_MSG", &XEL_WELCOME_ERROR_MSG, true},
      {u"XEL_FF_WELCOME_MSG", &XEL_FF_WELCOME_MSG, false},
      {u"XEL_ENABLING_MSG", &XEL_ENABLING_MSG, false},
      {u"XEL_CLOSE_ENABLING_MSG", &XEL_CLOSE_ENABLING_MSG, false},
      {u"XEL_REG_STAT_MSG", &XEL_REG_STAT_MSG, true},
      {u"XEL_LOADED_REG_PAGE_MSG", &XEL_LOADED_REG_PAGE_MSG, true},
      {u"XEL_AUTH_MSG", &XEL_AUTH_MSG, true},
      {u"XEL_CLOSE_AUTH_MSG", &XEL_CLOSE_AUTH_MSG, true},
      {u"XEL_LOADED_LOGIN_PAGE", &XEL_LOADED_LOGIN_PAGE, true},
      {u"XEL_ERROR_MSG", &XEL_ERROR_MSG, true},
      {u"XEL_CLOSE_MSG", &XEL_CLOSE_MSG, false},
      {u"XEL_MINIMIZE_MSG", &XEL_MINIMIZE_MSG, false},
      {u"XEL_MAXIMIZE_MSG", &XEL_MAXIMIZE_MSG, false},
      {u"XEL_IE_RESIZE_MSG", &XEL_IE_RESIZE_MSG, true},
      {u"XEL_FF_RESIZE_MSG", &XEL_FF_RESIZE_MSG, false},
      {u"XEL_IEPOS_MSG", &XEL_IEPOS_MSG, true},
      {u"XEL_FFPOS_MSG", &XEL_FFPOS_MSG, false},
      {u"XEL_IE_SETHEIGHTANDWIDTH_MSG", &XEL_IE_SETHEIGHTANDWIDTH_MSG, true},
      {u"XEL_FF_SETHEIGHTANDWIDTH_MSG", &XEL_FF_SETHEIGHTANDWIDTH_MSG, false},
      {u"XEL_USER_LAUNCHED", &XEL_USER_LAUNCHED, false},
      {u"XEL_ADDON_LAUNCHED", &XEL_ADDON_LAUNCHED, false},
      {u"XEL_GETOTP_MSG", &XEL_GETOTP_MSG, true},
  }};
  return kNames;
}

std::size_t RegisterMessageNames() {
  std::size_t failed = 0;
  for (const MessageName& row : MessageNames()) {
    *row.identifier = platform::RegisterWindowMessageW(row.name);
    // A failed registration stores 0 in its variable and is counted, and the loop carries on, so
    // the remaining names are still registered.
    if (*row.identifier == 0) ++failed;
  }
  return failed;
}

}  // namespace xel::uichannel
