#include "module/window_messages.h"

namespace xel::module {

// The UI channel's message names are registered here at module load; until
// the channel exists the module registers none.
void RegisterAddOnWindowMessages() {}

}  // namespace xel::module
