// Classifying page addresses against relying-party lists of 100 and 100,000
// sites. Every iteration asks about a different page than the one before, so
// the last-URL shortcut never answers and each query walks the domain keys
// through the list. Each key is looked up in a hash index of the list's
// hosts and the matched record is used where it lies, so a query touches
// the same few cache lines whatever the list's size; the run ends with the
// 100,000/100 ratio of each case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relyingparty/relying_party_manager.h"

namespace {

using namespace xel::relyingparty;

std::string SiteName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "site%06d.test", i);
  return buf;
}

std::unique_ptr<CRelyingPartyManager> MakeManager(int sites) {
  XELRelyingPartyList list;
  for (int i = 0; i < sites; ++i) {
    XELRelyingParty rp;
    rp.Domain = SiteName(i);
    const std::string base = "https://www." + rp.Domain;
    rp.LoginPage.LoginPageURLs = {base + "/en/login", base + "/de/login"};
    rp.LoginPage.CodePageURLs = {base + "/en/verify", base + "/auth?factor=otp", "?step=otp&flow="};
    rp.RegistrationPage.RegistrationURL = base + "/en/xel/register";
    list.RelyingParties.emplace(rp.Domain, std::move(rp));
  }
  return std::make_unique<CRelyingPartyManager>(std::move(list));
}

// 1024 page addresses with four-label hosts spread over the list (or, for
// misses, of sites not in it).
std::vector<std::string> Pages(int sites, bool listed, const char* path) {
  std::vector<std::string> pages;
  for (int k = 0; k < 1024; ++k) {
    int i = static_cast<int>((static_cast<long long>(k) * 7919) % sites);
    std::string host = listed ? SiteName(i) : "other" + SiteName(i);
    pages.push_back("https://secure.www." + host + path + std::to_string(k));
  }
  return pages;
}

CRelyingPartyManager& Manager(int sites) {
  static std::map<int, std::unique_ptr<CRelyingPartyManager>> managers;
  auto& m = managers[sites];
  if (!m) m = MakeManager(sites);
  return *m;
}

void BM_Hit(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  CRelyingPartyManager& m = Manager(sites);
  const auto pages = Pages(sites, true, "/en/account?page=");
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.IsRelyingParty(pages[k++ & 1023]));
  }
}

void BM_Miss(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  CRelyingPartyManager& m = Manager(sites);
  const auto pages = Pages(sites, false, "/en/account?page=");
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.IsRelyingParty(pages[k++ & 1023]));
  }
}

void BM_CodePage(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  CRelyingPartyManager& m = Manager(sites);
  const auto pages = Pages(sites, true, "/auth/start?step=otp&flow=");
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.IsCodePage(pages[k++ & 1023]));
  }
}

// The same page asked again: the last-URL shortcut answers.
void BM_SamePageAgain(benchmark::State& state) {
  CRelyingPartyManager& m = Manager(static_cast<int>(state.range(0)));
  const std::string page = Pages(static_cast<int>(state.range(0)), true, "/x?")[0];
  for (auto _ : state) benchmark::DoNotOptimize(m.IsRelyingParty(page));
}

BENCHMARK(BM_Hit)->Arg(100)->Arg(100000);
BENCHMARK(BM_Miss)->Arg(100)->Arg(100000);
BENCHMARK(BM_CodePage)->Arg(100)->Arg(100000);
BENCHMARK(BM_SamePageAgain)->Arg(100)->Arg(100000);

// Prints the usual table, then the 100,000/100 ratio of each case, in wall
// and in CPU time. With --benchmark_repetitions the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Times& t = times_[run.run_name.function_name][run.run_name.args];
      if (t.median && !median) continue;
      t = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio of 100000 sites to 100 sites, wall time (CPU time):\n");
    for (const auto& [name, bySize] : times_) {
      auto small = bySize.find("100");
      auto large = bySize.find("100000");
      if (small == bySize.end() || large == bySize.end()) continue;
      const Times& a = small->second;
      const Times& b = large->second;
      if (a.real <= 0 || a.cpu <= 0) continue;
      std::printf("  %-18s %8.1f ns -> %8.1f ns   x%.2f   (CPU %7.1f ns -> %7.1f ns   x%.2f)\n",
                  name.c_str(), a.real, b.real, b.real / a.real, a.cpu, b.cpu, b.cpu / a.cpu);
    }
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
    bool median = false;
  };
  std::map<std::string, std::map<std::string, Times>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
