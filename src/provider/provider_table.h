// Filling the provider function table from this module.
#pragma once

#include "provider/nqsofttokenproviders.h"

namespace xel::provider {

// Sets the module slot to null and the sixteen entry-point slots to this
// module's SP* functions.
void FillProviderTable(_OTPProviderVTL* table);

}  // namespace xel::provider
