// The registered window messages of the UI channel: the 23 names shared by
// the add-on, the user-interface process and the other browser's add-on, one
// process-wide identifier each.
#pragma once

#include <array>
#include <cstddef>

#include "platform/desktop.h"

namespace xel::uichannel {

using platform::UINT;

// Each holds its name's identifier after RegisterMessageNames, or 0 when the
// registration failed (a broadcast of message 0 reaches nobody).
extern UINT XEL_WELCOME_MSG;
extern UINT XEL_WELCOME_ERROR_MSG;
extern UINT XEL_FF_WELCOME_MSG;
extern UINT XEL_ENABLING_MSG;
extern UINT XEL_CLOSE_ENABLING_MSG;
extern UINT XEL_REG_STAT_MSG;
extern UINT XEL_LOADED_REG_PAGE_MSG;
extern UINT XEL_AUTH_MSG;
extern UINT XEL_CLOSE_AUTH_MSG;
extern UINT XEL_LOADED_LOGIN_PAGE;
extern UINT XEL_ERROR_MSG;
extern UINT XEL_CLOSE_MSG;
extern UINT XEL_MINIMIZE_MSG;
extern UINT XEL_MAXIMIZE_MSG;
extern UINT XEL_IE_RESIZE_MSG;
extern UINT XEL_FF_RESIZE_MSG;
extern UINT XEL_IEPOS_MSG;
extern UINT XEL_FFPOS_MSG;
extern UINT XEL_IE_SETHEIGHTANDWIDTH_MSG;
extern UINT XEL_FF_SETHEIGHTANDWIDTH_MSG;
extern UINT XEL_USER_LAUNCHED;
extern UINT XEL_ADDON_LAUNCHED;
extern UINT XEL_GETOTP_MSG;

// One row of the name table.
struct MessageName {
  const char16_t* name;
  UINT* identifier;  // the process-wide variable
  bool sentByAddOn;  // this add-on broadcasts it (the rest are registered only)
};

constexpr std::size_t kMessageNameCount = 23;

// The names in the order in which they are registered.
const std::array<MessageName, kMessageNameCount>& MessageNames();

// Registers the 23 names in table order and stores each identifier in its
// variable. The module calls it once at load, before any object exists;
// programs that listen call it before they receive. Returns how many
// registrations failed (0 when all succeeded); failed ones leave 0.
std::size_t RegisterMessageNames();

}  // namespace xel::uichannel
