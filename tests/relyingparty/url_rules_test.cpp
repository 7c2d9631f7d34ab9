#include "relyingparty/url_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xel::relyingparty {
namespace {

// The keys the domain walk looks up for a URL, in order.
std::vector<std::string> Walk(const std::string& url) {
  std::vector<std::string> keys;
  std::string s = url;
  for (int guard = 0; guard < 100; ++guard) {
    std::string candidate;
    bool changed = NextDomainCandidate(s, &candidate);
    keys.push_back(candidate);
    s = candidate;
    if (!changed) return keys;
  }
  ADD_FAILURE() << "the walk did not end for " << url;
  return keys;
}

TEST(UrlRules, DomainWalk) {
  struct Case {
    std::string url;
    std::vector<std::string> keys;
  } cases[] = {
      // Four labels: the last two are tried twice, then the walk ends.
      {"https://a.b.c.d/path?q=1", {"a.b.c.d", "b.c.d", "c.d", "c.d"}},
      // A port stays part of the host.
      {"https://www.c.d:8443/x", {"www.c.d:8443", "c.d:8443", "c.d:8443"}},
      // Capitals are kept as given.
      {"https://WWW.Example.test/", {"WWW.Example.test", "Example.test", "Example.test"}},
      // Without "//" the walk starts at the first character and a three-label
      // host loses its first label before the first lookup.
      {"a.b.c", {"b.c", "b.c"}},
      {"a.b.c/login", {"b.c", "b.c"}},
      // A one-label host is looked up once.
      {"localhost", {"localhost"}},
      {"http://localhost/x", {"localhost", "localhost"}},
      // Only the first "//" opens the host.
      {"https://h.test/redirect//x.y.z", {"h.test", "h.test"}},
      {"", {""}},
      {"//", {"", ""}},
      {"..", {".", "."}},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.url), c.keys) << c.url;
}

TEST(UrlRules, ParseUrlParameters) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Map expected;
  } cases[] = {
      {"https://h/p?a=1&b=2", {{"baseUrlComparison", "https://h/p"}, {"a", "1"}, {"b", "2"}}},
      // Without "?" the whole text is the base and also one key.
      {"https://h/login", {{"baseUrlComparison", "https://h/login"}, {"https://h/login", ""}}},
      // "?" first: empty base.
      {"?x=1", {{"baseUrlComparison", ""}, {"x", "1"}}},
      // Key without "=", "&" before "=", empty value, empty key skipped.
      {"b?flag&k=v", {{"baseUrlComparison", "b"}, {"flag", ""}, {"k", "v"}}},
      {"b?k=", {{"baseUrlComparison", "b"}, {"k", ""}}},
      {"b?=v&&k=1", {{"baseUrlComparison", "b"}, {"k", "1"}}},
      // The first occurrence wins; a later "?" or "=" is literal value text.
      {"b?id=7&id=8", {{"baseUrlComparison", "b"}, {"id", "7"}}},
      {"b?u=x?y=z&v=a=b", {{"baseUrlComparison", "b"}, {"u", "x?y=z"}, {"v", "a=b"}}},
      // No decoding, no case folding, no trimming.
      {"b?K%20=%41 ", {{"baseUrlComparison", "b"}, {"K%20", "%41 "}}},
      // A page parameter cannot override the base.
      {"b?baseUrlComparison=zz", {{"baseUrlComparison", "b"}}},
      {"", {{"baseUrlComparison", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUrlParameters(c.text), c.expected) << c.text;
}

TEST(UrlRules, MatchUrlPatterns) {
  const std::string B = "https://bank.test";
  struct Case {
    std::string url;
    std::vector<std::string> patterns;
    bool match;
  } cases[] = {
      // Prefix: a pattern ending in /login also covers /login2.
      {B + "/login2", {B + "/login"}, true},
      {B + "/Login", {B + "/login"}, false},
      {B + "/other", {}, false},
      {B + "/other", {B + "/x", ""}, true},  // an empty pattern matches everything
      // Parameters: key present, any value or an equal value.
      {B + "/login?id=7&x", {B + "/login?id="}, true},
      {B + "/login?id=7&x", {B + "/login?x"}, true},
      {B + "/login?id=7&x", {B + "/login?id=8"}, false},
      {B + "/login?x=1&id=7", {B + "/login?id=7"}, true},
      {B + "/login?x=1", {B + "/login?id="}, false},
      // The base before "?" is compared whole.
      {B + "/loginX?id=7", {B + "/loginY?id="}, false},
      {B + "/loginX?id=7", {B + "/loginX?id="}, true},
      {B + "/loginXY?id=7", {B + "/loginX?id="}, false},
      // A pattern with an empty base accepts any base.
      {B + "/any/page?step=otp", {"?step=otp"}, true},
      {B + "/any/page?step=pwd", {"?step=otp"}, false},
      // The page's first value of a repeated key counts.
      {B + "/c?step=otp&step=pwd", {"?step=otp"}, true},
      {B + "/c?step=pwd&step=otp", {"?step=otp"}, false},
      // Without "?" in the page only prefixes count; a pattern without "?"
      // acts by prefix only.
      {B + "/c", {"?step="}, false},
      {B + "/c?a=1", {B + "/d"}, false},
      // Later patterns are tried when earlier ones fail.
      {B + "/c?a=1", {B + "/d?a=", B + "/c?a=1"}, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& p : c.patterns) joined += "[" + p + "]";
    EXPECT_EQ(MatchUrlPatterns(c.url, c.patterns), c.match) << c.url << " vs " << joined;
  }
}

TEST(UrlRules, AdaptRegistrationURL) {
  struct Case {
    std::string page;
    std::string templ;
    std::string result;
  } cases[] = {
      {"https://host/en/login", "https://host/us/enroll/start", "https://host/en/enroll/start"},
      // The template's host is never changed.
      {"https://other/en/login", "https://host/us/enroll", "https://host/en/enroll"},
      // The page has no second "/" after its host: no segment.
      {"https://host/en", "https://host/us/enroll", "https://host/us/enroll"},
      // An empty page segment keeps the template.
      {"https://host//login", "https://host/us/enroll", "https://host/us/enroll"},
      // The template has no segment to replace.
      {"https://host/en/login", "https://host/enroll", "https://host/enroll"},
      {"https://host/en/login", "https://host", "https://host"},
      // Missing "://" or a host without "/" keeps the template.
      {"host/en/login", "https://host/us/enroll", "https://host/us/enroll"},
      {"https://host/en/login", "host/us/enroll", "host/us/enroll"},
      {"https://host", "https://host/us/enroll", "https://host/us/enroll"},
      {"https://host/en/login", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdaptRegistrationURL(c.page, c.templ), c.result) << c.page << " / " << c.templ;
  }
}

}  // namespace
}  // namespace xel::relyingparty
