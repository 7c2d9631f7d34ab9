// Runs the URL rules on arbitrary text: the domain walk must end, the
// parameter split must keep its base key, and the managers must answer
// without touching memory they do not own. The input is split at the first
// zero byte into a page URL and a pattern list separated by newlines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "relyingparty/relying_party_manager.h"
#include "relyingparty/url_rules.h"

using namespace xel::relyingparty;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t zero = input.find('\0');
  std::string url = input.substr(0, zero);
  std::vector<std::string> patterns;
  if (zero != std::string::npos) {
    std::string rest = input.substr(zero + 1);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = rest.find('\n', start);
      patterns.push_back(rest.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }

  // Every step that changes the text shortens it, so the walk ends within
  // as many steps as the URL is long.
  std::string s = url;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > url.size() + 1) std::abort();
    std::string next;
    bool changed = NextDomainCandidate(s, &next);
    if (changed && next.size() >= s.size()) std::abort();
    if (!changed) break;
    s = next;
  }

  if (ParseUrlParameters(url).count(std::string(kBaseUrlComparisonKey)) != 1) std::abort();
  bool matched = MatchUrlPatterns(url, patterns);
  for (const std::string& p : patterns) {
    if (url.starts_with(p) && !matched) std::abort();
  }
  std::string registration = AdaptRegistrationURL(url, patterns.empty() ? "" : patterns[0]);
  (void)registration;

  // The same text through a manager whose sites are the patterns.
  XELRelyingPartyList list;
  for (const std::string& p : patterns) {
    if (p.empty()) continue;
    XELRelyingParty rp;
    rp.Domain = p;
    rp.LoginPage.CodePageURLs = patterns;
    rp.RegistrationPage.RegistrationURL = p;
    list.RelyingParties[p] = rp;
  }
  CRelyingPartyManager m(std::move(list));
  std::string text;
  (void)m.IsCodePage(url);
  (void)m.GetRegistrationURL("", &text);
  (void)m.MarkOfferDismissed(url);
  return 0;
}
