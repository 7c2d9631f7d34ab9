/*
 * Implements the URL rules as plain substring searches over std::string_view, with no URL parser.
 * MatchUrlPatterns parses the page once with ParseUrlParameters, then parses each pattern in turn.
 * NextDomainCandidate is one step of a walk in which each candidate is fed back in as the next
 * text.
 */
#include "relyingparty/url_rules.h"

#include <algorithm>

namespace xel::relyingparty {

bool NextDomainCandidate(std::string_view text, std::string* candidate) {
  std::size_t slashes = text.find("//");
  std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  std::size_t end = text.find('/', start);
  std::string_view host = text.substr(start, end == std::string_view::npos ? end : end - start);
  if (slashes == std::string_view::npos && std::count(host.begin(), host.end(), '.') >= 2) {
    host = host.substr(host.find('.') + 1);
  }
  *candidate = std::string(host);
  return host != text;
}

std::map<std::string, std::string> ParseUrlParameters(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t q = text.find('?');
  std::string_view base = text.substr(0, q);
  // The base goes in first, so a parameter that uses the same key cannot replace it.
  out.emplace(kBaseUrlComparisonKey, base);
  std::string_view rest = q == std::string_view::npos ? text : text.substr(q + 1);
  while (!rest.empty()) {
    std::size_t e = rest.find('=');
    std::size_t a = rest.find('&');
    std::size_t pairEnd = a == std::string_view::npos ? rest.size() : a;
    std::string_view key;
    std::string_view value;
    // An "=" past pairEnd belongs to a later pair. Example: "p?a=1&b&a=2" yields base "p", a="1"
    // and b=""; the second a is dropped.
    if (e == std::string_view::npos || e > pairEnd) {
      // No "=" in this pair: the whole pair is the key.
      key = rest.substr(0, pairEnd);
    } else {
      key = rest.substr(0, e);
      value = rest.substr(e + 1, pairEnd - e - 1);
    }
    if (!key.empty()) out.emplace(key, value);  // the first occurrence wins
    rest = a == std::string_view::npos ? std::string_view() : rest.substr(a + 1);
  }
  return out;
}

bool MatchUrlPatterns(std::string_view url, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (url.starts_with(pattern)) return true;
  }
  if (url.find('?') == std::string_view::npos) return false;
  const std::map<std::string, std::string> page = ParseUrlParameters(url);
  for (const std::string& pattern : patterns) {
    const std::map<std::string, std::string> wanted = ParseUrlParameters(pattern);
    bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& kv) {
      auto it = page.find(kv.first);
      return it != page.end() && (kv.second.empty() || it->second == kv.second);
    });
    if (all) return true;
  }
  return false;
}

std::string AdaptRegistrationURL(std::string_view pageUrl, std::string_view registrationTemplate) {
  const std::string fallback(registrationTemplate);
  std::size_t pageScheme = pageUrl.find("://");
  std::size_t templateScheme = registrationTemplate.find("://");
  if (pageScheme == std::string_view::npos || templateScheme == std::string_view::npos) {
    return fallback;
  }
  std::size_t pageHostEnd = pageUrl.find('/', pageScheme + 3);
  std::size_t templateHostEnd = registrationTemplate.find('/', templateScheme + 3);
  if (pageHostEnd == std::string_view::npos || templateHostEnd == std::string_view::npos) {
    return fallback;
  }
  std::string_view segment;
  std::size_t pageSegmentEnd = pageUrl.find('/', pageHostEnd + 1);
  if (pageSegmentEnd != std::string_view::npos) {
    segment = pageUrl.substr(pageHostEnd + 1, pageSegmentEnd - pageHostEnd - 1);
    if (segment.empty()) return fallback;
  }
  std::size_t templateSegmentEnd = registrationTemplate.find('/', templateHostEnd + 1);
  if (templateSegmentEnd == std::string_view::npos || segment.empty()) return fallback;
  std::string adapted(registrationTemplate.substr(0, templateHostEnd + 1));
  adapted.append(segment);
  adapted.append(registrationTemplate.substr(templateSegmentEnd));
  return adapted;
}

}  // namespace xel::relyingparty
