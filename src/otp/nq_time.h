// Time as the token records keep it: whole seconds since 1970-01-01 UTC cut
// to their low 32 bits.
#pragma once

#include <cstdint>

namespace xel::otp {

class CNQTime {
 public:
  // The current time (from the platform clock), low 32 bits.
  static std::uint32_t Now();
  // A 64-bit time cut to its low 32 bits, as Now does.
  static constexpr std::uint32_t Cut(std::int64_t seconds) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
  }
  // Seconds from `earlier` to `later`, in 32-bit modular arithmetic so that
  // the difference stays right across the wrap of the 32-bit time in 2106.
  static constexpr std::uint32_t Difference(std::uint32_t later, std::uint32_t earlier) {
    return later - earlier;
  }
};

}  // namespace xel::otp
