/*
 * Returns the platform clock's seconds cut to 32 bits through Cut.
 */
#include "otp/nq_time.h"

#include "platform/clock.h"

namespace xel::otp {

std::uint32_t CNQTime::Now() { return Cut(platform::Time64()); }

}  // namespace xel::otp
