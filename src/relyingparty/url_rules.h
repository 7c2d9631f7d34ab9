// The rules that classify a page address. They work on the URL as 8-bit
// text, byte by byte and case-sensitively: nothing is lower-cased, decoded
// or normalised, and a port stays part of the host.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xel::relyingparty {

// The key under which ParseUrlParameters stores the text before the first "?".
inline constexpr std::string_view kBaseUrlComparisonKey = "baseUrlComparison";

// One step of the domain walk. The host is the text after the first "//"
// (or from the start when there is none) up to the next "/". With "//" the
// candidate is the host; without, a host of fewer than two dots is kept and a
// longer one loses its first label. Returns whether the candidate differs
// from `text`; the walk ends after the first step that returns false.
bool NextDomainCandidate(std::string_view text, std::string* candidate);

// True when `url` begins with one of the patterns, or when both carry
// parameters and a pattern's parameters are all present in the URL with equal
// values (an empty pattern value accepts any value; the text before "?"
// takes part as the key "baseUrlComparison" unless the pattern's is empty).
bool MatchUrlPatterns(std::string_view url, const std::vector<std::string>& patterns);

// Splits the text at its first "?" into the base (stored under
// "baseUrlComparison") and "&"-separated key[=value] pairs. Without "?" the
// whole text is both base and parameter text. The first occurrence of a key
// wins, empty keys are skipped, nothing is decoded or trimmed.
std::map<std::string, std::string> ParseUrlParameters(std::string_view text);

// The registration address for a page: `registrationTemplate` with its first
// path segment replaced by the page's first path segment, when both have one
// (the template's host is never changed); otherwise the template itself.
std::string AdaptRegistrationURL(std::string_view pageUrl, std::string_view registrationTemplate);

}  // namespace xel::relyingparty
