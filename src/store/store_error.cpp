/*
 * Renders the error's two codes and its description in the form the store logs.
 */
#include "store/store_error.h"

#include "log/format.h"

namespace xel::store {

std::u16string CNQStoreError::Render() const {
  return log::FormatW(u"AppErr:%d, SysErr:%d, Desc:%s", AppErr, SysErr, Desc);
}

}  // namespace xel::store
