// What a system error behind a failed store or SDK call means to the user,
// for the failures that otherwise all read "could not be opened".
#pragma once

#include <cstdint>
#include <string>

namespace xelctl {

// A sentence naming the cause (the damaged machine key, the unreadable
// registry, ...), or empty when the error has no more specific meaning.
std::string ExplainSystemError(std::uint32_t sysErr);

}  // namespace xelctl
