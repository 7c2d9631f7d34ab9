// The registered window messages of the add-on's UI channel are registered
// once when the module is loaded, before any object exists.
#pragma once

namespace xel::module {

void RegisterAddOnWindowMessages();

}  // namespace xel::module
