// A tab's browser for the module tests: the in-memory browser, through
// whose connection point the tests fire DocumentComplete as a host does.
#pragma once

#include "in_memory_browser.h"

namespace xel::test {

using TestBrowser = InMemoryBrowser;

}  // namespace xel::test
