// What a list costs in memory compared with the file it came from. A list
// file is written by another process and read by every browser process, so
// a hostile file must not be able to make a small file cost much memory.
//
// The heap is measured with the test binary's own operator new, which counts
// the bytes of the blocks the measuring thread allocates and frees.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "hermetic.h"
#include "relyingparty/list_file.h"
#include "relyingparty/list_format.h"
#include "relyingparty/relying_party_manager.h"
#include "relyingparty/sealed_list_file.h"

namespace {

thread_local bool counting = false;
thread_local std::int64_t liveBytes = 0;
thread_local std::int64_t peakBytes = 0;

void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    liveBytes += static_cast<std::int64_t>(::malloc_usable_size(p));
    if (liveBytes > peakBytes) peakBytes = liveBytes;
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  if (counting) liveBytes -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace xel::relyingparty {
namespace {

// The heap a call leaves behind (`retained`) and the most it held at once
// (`peak`), both counted from the call's start.
struct HeapUse {
  std::int64_t retained = 0;
  std::int64_t peak = 0;
};

template <typename Fn>
HeapUse MeasureHeap(Fn fn) {
  liveBytes = 0;
  peakBytes = 0;
  counting = true;
  fn();
  counting = false;
  return {liveBytes, peakBytes};
}

// Builds plain list bytes value by value.
struct Bytes {
  std::string out;
  Bytes& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out.append(s);
    return *this;
  }
  Bytes& Bool(bool b) {
    U32(1);
    out.push_back(b ? '\1' : '\0');
    return *this;
  }
  Bytes& Int(std::int32_t v) { return U32(4).U32(static_cast<std::uint32_t>(v)); }
  Bytes& Header() { return Str(kListFormatTag).Str(kListFormatVersion).Str("").Str(""); }
  // A relying-party record whose fields are all empty but its Domain; the
  // login page's URL list holds `emptyUrls` empty patterns.
  Bytes& BareRecord(std::string_view domain, std::int32_t emptyUrls = 0) {
    Bool(false).Bool(false).Str(domain).Str("");
    Bool(false).Bool(true);
    for (int i = 0; i < 10; ++i) Str("");
    Int(emptyUrls);
    for (std::int32_t i = 0; i < emptyUrls; ++i) Str("");
    Int(0);
    Bool(true).Int(0).Str("").Str("");
    for (int i = 0; i < 8; ++i) Str("");
    return *this;
  }
  Bytes& BareIdRecord(std::string_view domain) {
    Str(domain).Str("");
    for (int i = 0; i < 4; ++i) Str("");
    return Int(0);
  }
};

// A short distinct text for record i: three bytes cover 16 million records.
std::string ShortKey(std::size_t i) {
  return {static_cast<char>('A' + i % 50), static_cast<char>('A' + i / 50 % 50),
          static_cast<char>('A' + i / 2500 % 50)};
}

constexpr std::size_t kHostileSize = 1 << 20;

// Plain lists of about kHostileSize bytes built to cost as much memory as
// the format lets one byte cost.
std::vector<std::pair<std::string, std::string>> HostileLists() {
  std::vector<std::pair<std::string, std::string>> lists;
  {
    // One site whose login page lists nothing but empty patterns, one more
    // than a power of two of them (where a doubling vector wastes most).
    const std::int32_t n = kHostileSize / 8 + 1;
    Bytes b;
    b.Header().Int(1).BareRecord("a.test", n);
    lists.emplace_back("empty URL patterns", b.out);
  }
  {
    Bytes b;
    const std::size_t record = Bytes().BareRecord("AAA").out.size();
    const std::size_t n = kHostileSize / record;
    b.Header().Int(static_cast<std::int32_t>(n));
    for (std::size_t i = 0; i < n; ++i) b.BareRecord(ShortKey(i));
    lists.emplace_back("bare relying-party records", b.out);
  }
  {
    Bytes b;
    const std::size_t record = Bytes().BareIdRecord("AAA").out.size();
    const std::size_t n = kHostileSize / record;
    b.Header().Int(0).Int(static_cast<std::int32_t>(n));
    for (std::size_t i = 0; i < n; ++i) b.BareIdRecord(ShortKey(i));
    lists.emplace_back("bare ID records", b.out);
  }
  {
    // Patterns just too long to be kept inside a string object.
    Bytes b;
    const std::int32_t n = kHostileSize / 20;
    b.Header().Int(1).Bool(false).Bool(false).Str("a.test").Str("").Bool(false).Bool(true);
    for (int i = 0; i < 10; ++i) b.Str("");
    b.Int(n);
    for (std::int32_t i = 0; i < n; ++i) b.Str("0123456789abcdef");
    lists.emplace_back("16-byte URL patterns", b.out);
  }
  {
    // Records without a Domain are dropped, but each is read first.
    Bytes b;
    const std::size_t record = Bytes().BareRecord("").out.size();
    const std::size_t n = kHostileSize / record;
    b.Header().Int(static_cast<std::int32_t>(n));
    for (std::size_t i = 0; i < n; ++i) b.BareRecord("");
    lists.emplace_back("records without a Domain", b.out);
  }
  return lists;
}

// A list as a member list fills it: hundreds of sites with their pages.
XELRelyingPartyList RealisticList(std::size_t sites) {
  XELRelyingPartyList list;
  list.Version = "2026.03.1";
  list.LastUpdateTime = "2026-03-01T04:00:00Z";
  for (std::size_t i = 0; i < sites; ++i) {
    XELRelyingParty rp;
    rp.Domain = "bank" + std::to_string(i) + ".example.com";
    rp.Organization = "Example Bank " + std::to_string(i);
    const std::string base = "https://www." + rp.Domain;
    rp.LoginPage.OTPInput = {"otp", "otpField"};
    rp.LoginPage.Submit = {"", "signInButton"};
    rp.LoginPage.PasswordInput = {"password", ""};
    rp.LoginPage.LoginPageURLs = {base + "/login", base + "/signin?step=1"};
    rp.LoginPage.CodePageURLs = {base + "/login/verify"};
    rp.RegistrationPage.RegistrationURL = base + "/en/security/register";
    rp.RegistrationPage.CredentialIDFormInput = {"credentialId", "credId"};
    rp.RegistrationPage.OTPInput = {"code1", ""};
    rp.RegistrationPage.Submit = {"", "registerButton"};
    list.RelyingParties[rp.Domain] = rp;
  }
  return list;
}

// Every hostile list costs at most this many bytes of heap per file byte,
// while it is read and afterwards. A list as the member list fills it costs
// about three.
constexpr double kMaxHeapPerFileByte = 10;

TEST(ListMemory, AHostileListCostsASmallMultipleOfItsSize) {
  for (const auto& [name, plain] : HostileLists()) {
    ASSERT_LE(plain.size(), kMaxListFileBytes) << name;
    XELRelyingPartyList list;
    HeapUse read = MeasureHeap([&] { ReadRelyingPartyList(plain, &list); });
    const double size = static_cast<double>(plain.size());
    EXPECT_LE(static_cast<double>(read.peak), kMaxHeapPerFileByte * size) << name;

    // The same list sealed in its file, as a browser process loads it: the
    // file's bytes and the opened bytes are held for a while as well.
    auto path = xel::test::TestRoot() / "Xel.xwl";
    std::string sealed;
    ASSERT_TRUE(SealListBytes(plain, &sealed));
    xel::test::WriteFile(path, sealed);
    XELRelyingPartyList loaded;
    HeapUse load = MeasureHeap([&] { LoadListFile(path, &loaded); });
    EXPECT_LE(static_cast<double>(load.peak), kMaxHeapPerFileByte * size) << name;
    EXPECT_EQ(loaded, list) << name;
    std::printf("%-28s %8zu bytes: list %4.1f, peak while reading %4.1f, loading %4.1f bytes per byte\n",
                name.c_str(), plain.size(), static_cast<double>(read.retained) / size,
                static_cast<double>(read.peak) / size, static_cast<double>(load.peak) / size);
  }
  const std::string real = WriteRelyingPartyList(RealisticList(500));
  XELRelyingPartyList list;
  HeapUse read = MeasureHeap([&] { ReadRelyingPartyList(real, &list); });
  EXPECT_LE(static_cast<double>(read.retained), 4.0 * static_cast<double>(real.size()));
}

}  // namespace
}  // namespace xel::relyingparty
