// The managers look hosts up through a hash index and keep the matched map
// entry as the current record. These tests hold both against the plain
// rules: a domain walk whose every lookup scans the records one by one, and
// a current record that is a copy written back into the list on every mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hermetic.h"
#include "relyingparty/host_index.h"
#include "relyingparty/list_file.h"
#include "relyingparty/relying_party_manager.h"
#include "relyingparty/url_rules.h"

namespace xel::relyingparty {
namespace {

// Keys that differ only in case, by a port, by a label, or that are
// prefixes and suffixes of each other; an empty key and keys too long to sit
// inside a string object.
const std::vector<std::string> kTrickyKeys = {
    "bank.test",
    "Bank.test",
    "BANK.TEST",
    "bank.test:8443",
    "bank.test:443",
    "ank.test",
    "bank.tes",
    "www.bank.test",
    "c.d",
    "www.c.d",
    "localhost",
    "test",
    "",
    ".",
    "a..b",
    "bank.test/",
    "bank.test.evil",
    "xn--bnk-5qa.test",
    "a-rather-long-host-name-beyond-any-small-string.example.test:65535",
};

// A hash that sends every key to the same slot, so lookups must tell keys
// apart by comparing them.
struct OneSlot {
  std::size_t operator()(std::string_view) const { return 42; }
};

template <typename Hash>
void ExpectSameAsMapFind(std::map<std::string, int>& map, const HostIndex<int, Hash>& index,
                         const std::vector<std::string>& probes) {
  EXPECT_EQ(index.size(), map.size());
  for (const std::string& probe : probes) {
    auto it = map.find(probe);
    auto* found = index.Find(probe);
    if (it == map.end()) {
      EXPECT_EQ(found, nullptr) << "[" << probe << "]";
    } else {
      EXPECT_EQ(found, &*it) << "[" << probe << "]";
    }
  }
}

TEST(HostIndex, FindsExactlyWhatTheMapFinds) {
  std::vector<std::string> probes = kTrickyKeys;
  for (const std::string& key : kTrickyKeys) {
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    probes.insert(probes.end(), {upper, key + " ", " " + key, key + ":80"});
    if (!key.empty()) probes.push_back(key.substr(1));
    probes.push_back(std::string(key) + '\0');
  }
  // Every subset size: from the empty map up, and with a half of the keys.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, kTrickyKeys.size() / 2, kTrickyKeys.size()}) {
    std::map<std::string, int> map;
    for (std::size_t i = 0; i < n; ++i) map.emplace(kTrickyKeys[i], static_cast<int>(i));
    ExpectSameAsMapFind(map, HostIndex<int>(map), probes);
    ExpectSameAsMapFind(map, HostIndex<int, OneSlot>(map), probes);
  }
}

TEST(HostIndex, GrowsAsKeysAreAdded) {
  // Keys added one at a time through every growth of the table, found in
  // full after each step.
  std::map<std::string, int> map;
  HostIndex<int> index(map);
  HostIndex<int, OneSlot> colliding(map);
  std::vector<std::string> probes;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "site" + std::to_string(i) + ".test";
    probes.push_back(key);
    probes.push_back("x" + key);
    auto [entry, added] = map.emplace(key, i);
    ASSERT_TRUE(added);
    index.Add(*entry);
    if (i < 300) colliding.Add(*entry);
    if (i % 500 == 0 || i == 299) {
      ExpectSameAsMapFind(map, index, probes);
      if (i <= 299) ExpectSameAsMapFind(map, colliding, probes);
    }
  }
  ExpectSameAsMapFind(map, index, probes);
  // Room made ahead of time is kept: entries found before and after.
  index.Reserve(10000);
  ExpectSameAsMapFind(map, index, probes);
}

// ---- the manager against the plain rules ----

// A list entry of the reference: the key it is stored under and the record.
template <typename Record>
struct RefEntry {
  std::string key;
  Record record;
};

// The plain rules: the domain walk with each lookup a scan of the entries,
// the last URL, and the current record held as a copy.
template <typename Record>
struct Reference {
  std::vector<RefEntry<Record>> entries;
  std::string last;
  std::optional<Record> current;

  explicit Reference(const std::map<std::string, Record>& map) {
    for (const auto& [key, record] : map) entries.push_back({key, record});
  }

  RefEntry<Record>* Scan(const std::string& key) {
    for (auto& entry : entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  bool Match(const std::string& url, std::string* page) {
    if (url.empty()) {
      if (last.empty()) return false;
      *page = last;
    } else {
      *page = url;
    }
    if (*page == last) return true;
    std::string s = *page;
    for (;;) {
      std::string candidate;
      bool changed = NextDomainCandidate(s, &candidate);
      s = candidate;
      if (RefEntry<Record>* entry = Scan(s)) {
        current = entry->record;
        last = *page;
        return true;
      }
      if (!changed) return false;
    }
  }

  // A flag set in the current copy, which is then stored under its Domain.
  bool Mark(const std::string& url, bool Record::*flag) {
    std::string page;
    if (!Match(url, &page)) return false;
    (*current).*flag = true;
    if (RefEntry<Record>* entry = Scan(current->Domain)) {
      entry->record = *current;
    } else {
      entries.push_back({current->Domain, *current});
    }
    return true;
  }

  std::map<std::string, Record> Map() const {
    std::map<std::string, Record> map;
    for (const auto& entry : entries) map.emplace(entry.key, entry.record);
    return map;
  }
};

// Hosts built from labels that differ in case, with ports; most lists hold
// a site's host and its parent domain both, so the walk order decides.
struct Generator {
  std::mt19937 rng;

  explicit Generator(unsigned seed) : rng(seed) {}

  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }
  bool OneIn(std::size_t n) { return Pick(n) == 0; }

  std::string Label() {
    static const char* const labels[] = {"a", "b", "www", "WWW",  "bank", "Bank", "shop",
                                         "c", "d", "x",   "test", "TEST", "pay"};
    return labels[Pick(std::size(labels))];
  }

  std::string Host() {
    std::string host = Label();
    for (std::size_t n = Pick(4); n > 0; --n) host += "." + Label();
    if (OneIn(4)) host += OneIn(2) ? ":8443" : ":80";
    return host;
  }

  // Bytes a page address may carry where a host is expected: separators,
  // a zero byte, bytes above 127.
  std::string Bytes() {
    static const char alphabet[] = {'a', 'A', '.', '.', '/', ':', '?', '\0', '\xff', '\xc3'};
    std::string text;
    for (std::size_t n = Pick(9); n > 0; --n) text += alphabet[Pick(std::size(alphabet))];
    return text;
  }

  std::string Key() {
    if (OneIn(60)) return "";
    if (OneIn(20)) return Bytes();
    return Host();
  }

  // A host written with one letter in the other case.
  std::string FlipCase(std::string host) {
    if (host.empty()) return host;
    char& c = host[Pick(host.size())];
    c = std::isupper(static_cast<unsigned char>(c))
            ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
            : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return host;
  }

  // A page of one of the listed hosts (or of a subdomain, in other case,
  // with a port), of a made-up host, or the last page again.
  std::string Url(const std::vector<std::string>& keys, const std::string& last) {
    if (OneIn(20)) return "";    // the last URL
    if (OneIn(10)) return last;  // the same page again
    if (OneIn(15)) return Bytes() + Bytes();
    std::string host;
    if (!keys.empty() && !OneIn(3)) {
      host = keys[Pick(keys.size())];
      for (std::size_t n = Pick(3); n > 0; --n) host = Label() + "." + host;
      if (OneIn(6)) host = FlipCase(host);
      if (OneIn(8)) host += ":8443";
    } else {
      host = Host();
    }
    static const char* const schemes[] = {"https://", "http://", "", "//", "file:///"};
    static const char* const paths[] = {"",         "/",         "/login",   "/otp?step=otp",
                                        "/x?a=1&b", "/p//q.r.s", "?step=otp"};
    return schemes[Pick(std::size(schemes))] + host + paths[Pick(std::size(paths))];
  }

  XELRelyingPartyList Lists(std::size_t sites) {
    XELRelyingPartyList list;
    for (std::size_t i = 0; i < sites; ++i) {
      XELRelyingParty rp;
      const std::string key = Key();
      // Now and then a record stored under a key other than its Domain.
      rp.Domain = OneIn(15) ? Key() : key;
      rp.Organization = "rp " + std::to_string(i);
      rp.LoginPage.LoginPageURLs = {"https://" + key + "/login"};
      if (OneIn(2)) rp.LoginPage.CodePageURLs = {"?step=otp"};
      rp.Registered = OneIn(3);
      list.RelyingParties.insert_or_assign(key, rp);

      XELIDRelyingParty id;
      const std::string idKey = Key();
      id.Domain = OneIn(15) ? Key() : idKey;
      id.Organization = "id " + std::to_string(i);
      id.IdPageURLs = {"https://" + idKey + "/"};
      list.IdRelyingParties.insert_or_assign(idKey, id);
    }
    return list;
  }
};

TEST(IndexedMatch, AnswersAsTheLinearWalkDoes) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator gen(seed);
    const XELRelyingPartyList lists = gen.Lists(seed % 2 == 0 ? 40 : 250);
    XELRelyingPartyList idOnly;
    idOnly.IdRelyingParties = lists.IdRelyingParties;
    XELRelyingPartyList rpOnly = lists;
    rpOnly.IdRelyingParties.clear();
    CRelyingPartyManager m(rpOnly, idOnly);
    Reference<XELRelyingParty> ref(lists.RelyingParties);
    Reference<XELIDRelyingParty> idRef(lists.IdRelyingParties);
    std::vector<std::string> keys;
    std::vector<std::string> idKeys;
    for (const auto& entry : ref.entries) keys.push_back(entry.key);
    for (const auto& entry : idRef.entries) idKeys.push_back(entry.key);

    for (int step = 0; step < 4000; ++step) {
      const bool id = gen.OneIn(4);
      const std::string url = id ? gen.Url(idKeys, idRef.last) : gen.Url(keys, ref.last);
      SCOPED_TRACE("step " + std::to_string(step) + " [" + url + "]");
      std::string page;
      std::string text;
      if (id) {
        switch (gen.Pick(3)) {
          case 0:
            ASSERT_EQ(m.IsIdRelyingParty(url), idRef.Match(url, &page));
            break;
          case 1: {
            bool expected =
                idRef.Match(url, &page) && MatchUrlPatterns(page, idRef.current->IdPageURLs);
            ASSERT_EQ(m.IsIdPage(url), expected);
            break;
          }
          default: {
            bool expected = idRef.Match(url, &page);
            ASSERT_EQ(m.GetIdDomain(url, &text), expected);
            if (expected) {
              ASSERT_EQ(text, idRef.current->Domain);
            }
          }
        }
        ASSERT_EQ(m.LastIdURL(), idRef.last);
        ASSERT_EQ(m.CurrentIdRecord(), idRef.current);
        continue;
      }
      switch (gen.Pick(8)) {
        case 0:
          ASSERT_EQ(m.IsRelyingParty(url), ref.Match(url, &page));
          break;
        case 1: {
          bool expected =
              ref.Match(url, &page) && MatchUrlPatterns(page, ref.current->LoginPage.CodePageURLs);
          ASSERT_EQ(m.IsCodePage(url), expected);
          break;
        }
        case 2: {
          bool expected =
              ref.Match(url, &page) && MatchUrlPatterns(page, ref.current->LoginPage.LoginPageURLs);
          ASSERT_EQ(m.IsLoginPage(url), expected);
          break;
        }
        case 3: {
          bool expected = ref.Match(url, &page);
          ASSERT_EQ(m.GetDomain(url, &text), expected);
          if (expected) {
            ASSERT_EQ(text, ref.current->Domain);
          }
          break;
        }
        case 4:
          ASSERT_EQ(m.IsRegistered(url), ref.Match(url, &page) && ref.current->Registered);
          break;
        case 5:
          ASSERT_EQ(m.MarkOfferDismissed(url), ref.Mark(url, &XELRelyingParty::OfferDismissed));
          break;
        case 6:
          ASSERT_EQ(m.MarkRegistrationFilled(url),
                    ref.Mark(url, &XELRelyingParty::RegistrationFilled));
          break;
        default:
          // No file to save to: the flag is set in memory and false answered.
          ASSERT_FALSE(m.MarkRegistered(url));
          ref.Mark(url, &XELRelyingParty::Registered);
      }
      ASSERT_EQ(m.LastURL(), ref.last);
      ASSERT_EQ(m.CurrentRecord(), ref.current);
    }
    EXPECT_EQ(m.RelyingPartyList().RelyingParties, ref.Map());
    EXPECT_EQ(m.IdList().IdRelyingParties, lists.IdRelyingParties);
  }
}

std::string Domain(CRelyingPartyManager& m, const std::string& url) {
  std::string d;
  return m.GetDomain(url, &d) ? d : "<none>";
}

TEST(IndexedMatch, TheWalkOrderChoosesAmongListedHosts) {
  XELRelyingPartyList list;
  for (const std::string& key : kTrickyKeys) {
    if (key.empty()) continue;
    list.RelyingParties[key].Domain = key;
  }
  struct Case {
    std::string url;
    std::string domain;
  } cases[] = {
      // The longest listed host wins over its parent domain.
      {"https://www.c.d/", "www.c.d"},
      {"https://a.www.c.d/", "www.c.d"},
      {"https://x.c.d/", "c.d"},
      {"https://www.bank.test/", "www.bank.test"},
      {"https://x.bank.test/", "bank.test"},
      // Case, port and one character more or less each name another site.
      {"https://BANK.TEST/", "BANK.TEST"},
      {"https://www.Bank.test/", "Bank.test"},
      {"https://bAnk.test/", "<none>"},
      {"https://x.bank.test:8443/", "bank.test:8443"},
      {"https://x.bank.test:8080/", "<none>"},
      {"https://x.ank.test/", "ank.test"},
      {"https://x.bank.tes/", "bank.tes"},
      {"https://bank.test.evil/", "bank.test.evil"},
      {"https://www.bank.test.evil.x/", "<none>"},
      // A long host is found whole, and only whole.
      {"https://www.a-rather-long-host-name-beyond-any-small-string.example.test:65535/x",
       "a-rather-long-host-name-beyond-any-small-string.example.test:65535"},
      {"https://a-rather-long-host-name-beyond-any-small-string.example.test:6553/x", "<none>"},
      // Without "//" the first label goes before the first lookup, so a bare
      // host finds its parent domain first.
      {"www.c.d", "c.d"},
      {"q.www.c.d/login", "www.c.d"},
      {"q.x.bank.test", "bank.test"},
      {"//", "<none>"},
      {"localhost", "localhost"},
      {"https://a..b/", "a..b"},
  };
  for (const Case& c : cases) {
    CRelyingPartyManager m(list);
    EXPECT_EQ(Domain(m, c.url), c.domain) << c.url;
  }
}

// A record stored under a key other than its Domain: a mark stores the
// flagged copy under the Domain, which pages of that host then find.
TEST(IndexedMatch, AMarkAddsTheDomainOfARecordStoredUnderAnotherKey) {
  XELRelyingPartyList list;
  list.RelyingParties["alias.test"].Domain = "real.test";
  list.RelyingParties["alias.test"].Organization = "Real";
  CRelyingPartyManager m(list);
  EXPECT_FALSE(m.IsRelyingParty("https://real.test/"));
  EXPECT_TRUE(m.MarkOfferDismissed("https://alias.test/"));
  // The current record is the flagged copy; the entry under the alias is
  // left as it was.
  EXPECT_TRUE(m.IsOfferDismissed(""));
  EXPECT_FALSE(m.IsOfferDismissed("https://www.alias.test/"));
  EXPECT_TRUE(m.IsOfferDismissed("https://www.real.test/"));
  EXPECT_EQ(m.CurrentRecord()->Organization, "Real");
  EXPECT_EQ(m.RelyingPartyList().RelyingParties.size(), 2u);
}

// Another process rewrites the list file; the next saved flag reads it, and
// every host is then looked up in the fresh list only.
TEST(IndexedMatch, TheIndexFollowsAListReadAgainAtASave) {
  auto path = xel::test::TestRoot() / "Xel.xwl";
  auto file = std::make_shared<PlainListFile>();
  XELRelyingPartyList before;
  for (int i = 0; i < 2000; ++i) {
    std::string key = "old" + std::to_string(i) + ".test";
    before.RelyingParties[key].Domain = key;
  }
  before.RelyingParties["kept.test"].Domain = "kept.test";
  ASSERT_TRUE(file->Save(path, before));
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path, file);
  ASSERT_TRUE(m->IsRelyingParty("https://www.kept.test/"));
  ASSERT_TRUE(m->MarkOfferDismissed(""));

  XELRelyingPartyList after;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "new" + std::to_string(i) + ".test";
    after.RelyingParties[key].Domain = key;
  }
  after.RelyingParties["kept.test"].Domain = "kept.test";
  after.RelyingParties["kept.test"].Organization = "Kept, renamed";
  ASSERT_TRUE(file->Save(path, after));

  EXPECT_TRUE(m->MarkRegistered(""));
  // The current record is the fresh entry, with this process's flags.
  ASSERT_TRUE(m->CurrentRecord());
  EXPECT_EQ(m->CurrentRecord()->Organization, "Kept, renamed");
  EXPECT_TRUE(m->IsOfferDismissed(""));
  EXPECT_TRUE(m->IsRegistered(""));
  for (int i = 0; i < 3000; i += 7) {
    EXPECT_EQ(Domain(*m, "https://old" + std::to_string(i) + ".test/"), "<none>");
    const std::string key = "new" + std::to_string(i) + ".test";
    EXPECT_EQ(Domain(*m, "https://www." + key + "/"), key);
  }
  EXPECT_TRUE(m->IsRegistered("https://kept.test/"));
}

}  // namespace
}  // namespace xel::relyingparty
