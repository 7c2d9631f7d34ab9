// The machine identifier that other products of the maker leave in the
// registry, carried in the device identifier when one is there.
//
//   HKLM\SOFTWARE\Pellan\{025BC04F-DCA5-4DF6-83AC-6E8B8FCA4DF3}\Identifiers  MID
//   HKLM\SOFTWARE\Korvane\Korvane Endpoint
//   Protection\{F1348A57-E68D-4ADC-9AAE-83C302EA1DDD}\Identifiers  MID
//
// The first key is read first; the second only when the first has no
// identifier. The value counts only as REG_SZ of up to 129 characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace xel::deviceid {

inline constexpr char16_t kPellanIdentifiersKey[] =
    u"SOFTWARE\\Pellan\\{025BC04F-DCA5-4DF6-83AC-6E8B8FCA4DF3}\\Identifiers";
inline constexpr char16_t kEndpointProtectionIdentifiersKey[] =
    u"SOFTWARE\\Korvane\\Korvane Endpoint Protection\\"
    u"{F1348A57-E68D-4ADC-9AAE-83C302EA1DDD}\\Identifiers";
inline constexpr char16_t kMachineIdentifierValue[] = u"MID";
// Longest identifier read, in characters (without the terminator).
inline constexpr std::size_t kMaxMachineIdentifierLength = 129;

// The identifier as 8-bit (ANSI code page) text; empty when neither key
// has one.
std::optional<std::string> ReadSiblingMachineIdentifier();

}  // namespace xel::deviceid
