// Loading a sealed relying-party list of 100,000 sites, beside the floor of
// the same work: reading the file, running RC4 over it and computing its
// HMAC-SHA-512 tag, with nothing parsed. The difference is the key
// derivation, the tag check and building the list's records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/crypt.h"
#include "platform/files.h"
#include "relyingparty/list_format.h"
#include "relyingparty/sealed_list_file.h"

namespace {

using namespace xel::relyingparty;

// Builds the sealed file once per process through a function-local static, so both benchmarks read
// the same bytes and the 100,000-record build stays outside every timed loop; the file is deleted
// at exit.
const std::filesystem::path& SealedFile() {
  static const std::filesystem::path path = [] {
    XELRelyingPartyList list;
    // "%06d" gives names from site000000.test to site099999.test, all distinct and all the same
    // length, so every record has the same shape.
    for (int i = 0; i < 100000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "site%06d.test", i);
      XELRelyingParty rp;
      rp.Domain = name;
      rp.Organization = std::string("Organization of ") + name;
      const std::string base = std::string("https://www.") + name;
      rp.LoginPage.LoginPageURLs = {base + "/en/login"};
      rp.LoginPage.CodePageURLs = {base + "/en/verify", base + "/auth?factor=otp"};
      rp.RegistrationPage.RegistrationURL = base + "/en/xel/register";
      list.RelyingParties.emplace(rp.Domain, std::move(rp));
    }
    // The process ID in the name keeps two runs at once from writing over each other's file.
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("xel-listfile-bench-" + std::to_string(getpid()));
    if (!SaveListFile(file, list)) std::abort();
    std::atexit([] { std::filesystem::remove(SealedFile()); });
    return file;
  }();
  return path;
}

void BM_LoadSealedList(benchmark::State& state) {
  const auto& path = SealedFile();
  for (auto _ : state) {
    XELRelyingPartyList list;
    // A failed load is reported as an error on this benchmark instead of ending the process.
    if (!LoadListFile(path, &list)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(list);
  }
  // Bytes are counted over the whole sealed file for each iteration, so the two benchmarks' rates
  // can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

void BM_ReadRc4HmacOnly(benchmark::State& state) {
  const auto& path = SealedFile();
  // A fixed key, not the list's own: only the cost of RC4 and HMAC is wanted, so the decrypted
  // bytes are never used and the tag is compared to nothing.
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t tag[64];
  for (auto _ : state) {
    std::string bytes;
    // 1u << 30 only caps how much is read; any nonzero result counts as a failed read.
    if (xel::platform::ReadWholeFile(path, 1u << 30, &bytes) != 0) state.SkipWithError("read");
    // The final 64 bytes, the length of one HMAC-SHA-512 tag, are left out of both passes.
    if (!xel::platform::Rc4(key, sizeof key, bytes.data(), bytes.size() - 64))
      state.SkipWithError("rc4");
    if (!xel::platform::Hmac(xel::platform::HashAlg::Sha512, key, sizeof key, bytes.data(),
                             bytes.size() - 64, tag)) {
      state.SkipWithError("hmac");
    }
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

BENCHMARK(BM_LoadSealedList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRc4HmacOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
