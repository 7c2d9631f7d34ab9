#include "module/window_messages.h"

#include "uichannel/window_messages.h"

namespace xel::module {

// The 23 names of the UI channel, registered in their order before any
// object of the module exists; each identifier lands in its own
// process-wide variable.
void RegisterAddOnWindowMessages() { uichannel::RegisterMessageNames(); }

}  // namespace xel::module
