// Acquiring a token from xel-provisioning-service on 127.0.0.1, whole and in
// its parts:
//   BM_AcquireThroughTheSdk   NQSTAcquireCredential: request, the service's
//                             work (PBKDF2, encryption, its SQLite write),
//                             the client's PBKDF2 and decryption, the store
//                             write;
//   BM_XelctlTokenAcquire     the same as `xelctl token acquire`, a process
//                             per token;
//   BM_Pbkdf2AtServiceCount   one PBKDF2-HMAC-SHA1 at the service's iteration
//                             count (100000): the client pays it once and
//                             the service once;
//   BM_Exchange               one HTTP exchange with the service
//                             (GetServerTime), without any PBKDF2;
//   BM_StoreWrite             adding a parsed token to the credential store.
// Each token is deleted again outside the timing. Everything runs in a
// private temporary home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypt.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/http_transport.h"
#include "sdk/nqsofttokensdk.h"
#include "otp/usage.h"
#include "store/CredentialStore.h"
#include "store/token_info.h"

namespace {

// The activation codes written for the service. Each acquiring iteration spends one through
// NextCode, and the two acquire benchmarks are fixed at 30 and 20 iterations, far below this
// count.
constexpr int kCodes = 5000;
// Passed to the service with --iterations and reused by BM_Pbkdf2AtServiceCount, so that benchmark
// costs exactly one of the service's derivations.
constexpr std::uint32_t kServiceIterations = 100000;

// Makes the private home once per process and points HOME, the XDG folders and XEL_MACHINE_ROOT
// into it, so the SDK, xelctl and the service work on a scratch store and hive. Each benchmark
// calls it first so that the variables are set before anything reads them; the folder is removed
// at exit.
const std::filesystem::path& Home() {
  static const std::filesystem::path home = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xel-prov-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    ::setenv("XEL_MACHINE_ROOT", (root / "machine").c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    std::atexit([] { std::filesystem::remove_all(Home()); });
    return root;
  }();
  return home;
}

// The service with kCodes activation codes ("BENCH-<n>"), for the whole run.
struct Service {
  Service() {
    const std::filesystem::path codes = Home() / "codes.txt";
    {
      // The stream is scoped so that it is flushed and closed before the fork below; otherwise the
      // service could read only part of the list.
      std::ofstream out(codes);
      for (int i = 0; i < kCodes; ++i) out << "BENCH-" << i << "\n";
    }
    // The constructor polls this file below to learn the service's port, which is also how it
    // tells that the service has started.
    const std::filesystem::path portFile = Home() / "port";
    std::vector<std::string> args = {XEL_PROVISIONING_SERVICE, "serve", "--db",
                                     (Home() / "service.db").string(), "--port-file",
                                     portFile.string(), "--activation-file", codes.string(),
                                     "--iterations", std::to_string(kServiceIterations)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the executed program, but the copies that dup2 makes
    // onto 1 and 2 do not carry the flag, so the service keeps writing to service.log.
    const int log = ::open((Home() / "service.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid = ::fork();
    // In the child, _exit(127) runs only when execv fails, and it skips the parent's atexit
    // handlers, one of which would delete the home.
    if (pid == 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(log);
    // Up to 500 polls 20 ms apart, about 10 s. If the file never holds a number, port stays 0 and
    // every benchmark that needs the service skips with an error.
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(portFile);
      in >> port;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    url = "http://127.0.0.1:" + std::to_string(port) + "/provisioning";
  }
  // Home's static and its removal handler are registered before the Service finishes constructing,
  // so this destructor runs first at exit: the service is stopped and reaped before its folder is
  // removed.
  ~Service() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Hands out BENCH-0, BENCH-1, … in order and never reuses one, so every acquisition, from either
  // acquire benchmark, spends a fresh code.
  std::string NextCode() { return "BENCH-" + std::to_string(next++); }
  int pid = -1;
  int port = 0;
  int next = 0;
  std::string url;
};

// Starts the service on first use; every benchmark in the process shares it.
Service& TheService() {
  static Service service;
  return service;
}

// params points at this object's own members (resources, providers, data), so an Sdk has to stay
// where it was built; a copy would point back into the original.
struct Sdk {
  Sdk() {
    resources = xel::platform::Widen(XEL_RESOURCE_DIR);
    data = {1, NQST_PROVIDER_OTP, NQST_OTP_PROVIDER_NAME, 0, nullptr};
    providers[0] = &data;
    params = {1, resources.c_str(), 1, providers};
    NQSTInitialize(0, &params, &provider, &status);
  }
  ~Sdk() {
    NQST_STATUS released{};
    NQSTRelease(1, &provider, &released);
  }
  std::u16string resources;
  NQST_PROVIDER_DATA data{};
  NQST_PROVIDER_DATA* providers[1] = {};
  NQST_INIT_PARAMS params{};
  NQST_PROVIDER_HANDLE provider{};
  NQST_STATUS status{};
};

void BM_AcquireThroughTheSdk(benchmark::State& state) {
  Home();
  Service& service = TheService();
  // The early return only leaves the benchmark: with no port, every request would fail.
  if (service.port == 0) return state.SkipWithError("the service did not start");
  Sdk sdk;
  if (sdk.status.AppErr != 0) return state.SkipWithError("NQSTInitialize failed");
  // The key is copied without a terminator, so it relies on the value-initialized, zeroed Key
  // array; Value holds the single character 'B' followed by zeros.
  NQST_PARAM prefix{};
  std::u16string key = u"TokenPrefix";
  std::copy(key.begin(), key.end(), prefix.Key);
  prefix.Value[0] = u'B';
  NQST_PARAM_LIST params{1, &prefix};
  const std::u16string url = xel::platform::Widen(service.url);
  for (auto _ : state) {
    const std::u16string code = xel::platform::Widen(service.NextCode());
    uint32_t credential = 0;
    NQST_STATUS status{};
    // The timed part is the whole acquisition, up to the stored credential.
    NQSTAcquireCredential(&sdk.provider, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, url.c_str(),
                          code.c_str(), &params, &credential, &status);
    // Timing pauses for the check and the deletion, so the store does not grow from one iteration
    // to the next and the deletion is not counted.
    state.PauseTiming();
    if (status.AppErr != 0) {
      state.SkipWithError("NQSTAcquireCredential failed");
      break;
    }
    NQSTDeleteCredential(&credential, &status);
    state.ResumeTiming();
  }
}
// A fixed 30 iterations, since each one costs two PBKDF2 runs at 100000 iterations and spends one
// activation code.
BENCHMARK(BM_AcquireThroughTheSdk)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_XelctlTokenAcquire(benchmark::State& state) {
  Home();
  Service& service = TheService();
  if (service.port == 0) return state.SkipWithError("the service did not start");
  for (auto _ : state) {
    // The program path and the URL are single-quoted for the shell; the code is left unquoted,
    // since BENCH-<n> holds no shell characters.
    const std::string command = std::string("'") + XELCTL_PROGRAM + "' token acquire --url '" +
                                service.url + "' --activation " + service.NextCode() +
                                " --prefix X >/dev/null";
    // The timed part includes starting xelctl, the acquisition and the process exit.
    const int rc = std::system(command.c_str());
    state.PauseTiming();
    // Lists the tokens, drops the first line of the listing, keeps each line's first tab-separated
    // field and deletes those tokens; -r keeps xargs from running the delete when nothing is left.
    const std::string remove = std::string("'") + XELCTL_PROGRAM +
                               "' token list | tail -n +2 | cut -f1 | xargs -r '" +
                               XELCTL_PROGRAM + "' token delete >/dev/null";
    // A failed cleanup ends the run as a failed acquisition does, because a leftover token would
    // change the store the next iteration writes to.
    if (rc != 0 || std::system(remove.c_str()) != 0) {
      state.SkipWithError("xelctl token acquire failed");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_XelctlTokenAcquire)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Pbkdf2AtServiceCount(benchmark::State& state) {
  const std::string password = "BENCH-1";
  // Only three bytes are set and the rest are zero; only the cost is measured, so the salt's
  // content does not matter.
  std::uint8_t salt[16] = {1, 2, 3};
  std::uint8_t key[32];
  for (auto _ : state) {
    // Passing the result to DoNotOptimize keeps the call from being dropped.
    benchmark::DoNotOptimize(xel::platform::Pbkdf2HmacSha1(password.data(), password.size(), salt,
                                                           sizeof salt, kServiceIterations, key,
                                                           sizeof key));
  }
}
BENCHMARK(BM_Pbkdf2AtServiceCount)->Unit(benchmark::kMillisecond);

void BM_Exchange(benchmark::State& state) {
  Home();
  Service& service = TheService();
  if (service.port == 0) return state.SkipWithError("the service did not start");
  const std::u16string url = xel::platform::Widen(service.url);
  // Built once, outside the loop, so the loop times only the exchange and the service's answer.
  const std::string request = xel::provisioning::CServerRequestResponse::GetServerTimeRequest();
  const xel::provisioning::HttpCredentials none;
  for (auto _ : state) {
    char* response = nullptr;
    std::uint32_t length = 0;
    const std::uint32_t rc = xel::provisioning::SendAndGetInfoOnHTTP(
        url.c_str(), nullptr, request.c_str(), 2, none, none, &response, &length, nullptr);
    // The response is freed before the check, so the iteration that fails does not leak it.
    std::free(response);
    if (rc != 40000) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_Exchange)->Unit(benchmark::kMillisecond);

void BM_StoreWrite(benchmark::State& state) {
  Home();
  std::ifstream in(XEL_SAMPLE_TOKEN, std::ios::binary);
  const std::u16string xml = xel::platform::Widen(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  xel::provisioning::CServerRequestResponse reader(nullptr);
  xel::store::CNQTokenInfoEx token;
  xel::store::CNQStoreError error;
  // Parsed once, outside the loop, so every iteration stores the same token with the same ID.
  if (!reader.ParseResponse(xml.c_str(), 0x20, &token, "4721-9034-5518", false, false, {},
                            &error)) {
    return state.SkipWithError("the sample token does not parse");
  }
  // What the provider sets before it stores an acquired XEL event token.
  token.Container = u"XEL";
  if (xel::otp::CNQEventOtpUsage* usage = token.EventUsage()) {
    usage->Type = xel::store::kUsageXel;
    usage->OtpType = xel::otp::kOtpTypeEvent;
  }
  const xel::store::CNQStoreInitData init{nullptr, nullptr};
  for (auto _ : state) {
    bool added = false;
    {
      // A fresh store for each iteration, scoped so that its destructor runs before the timing
      // pauses: the timed part covers opening, adding and closing.
      xel::store::CCCredentialStore store;
      added = store.Initialize(&init, &error) && store.AddCredentials(1, &token, &error);
    }
    // The deletion uses a second store, untimed, so every iteration adds the same token ID to a
    // store that no longer holds it.
    state.PauseTiming();
    {
      xel::store::CCCredentialStore store;
      const std::u16string container = u"XEL";
      if (!added || !store.Initialize(&init, &error) ||
          !store.DeleteCredential(1, &container, &token.TokenId, &error)) {
        // Both AppErr and SysErr are put in the message, so a failed run shows which of the two
        // errors was set.
        const std::string why = "the store write failed: AppErr " + std::to_string(error.AppErr) +
                                ", SysErr " + std::to_string(error.SysErr);
        state.SkipWithError(why.c_str());
        break;
      }
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
