// One security code through the SDK, counter written back: the provider
// opens the store (read, check value, decrypt, parse), computes the code,
// updates the document and saves it (serialise, encrypt, atomic replace,
// registry mirror). Beside it liboath's oath_authenticate_usersfile, which
// reads a users file, checks a code and rewrites the file atomically, and
// the durable floor of any write-back: a temporary file of the store's size
// written and flushed, renamed over the old one, and the folder flushed.
//
// Both run in a private temporary home, so the user's own store is never
// touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/text.h"
#include "sdk/nqsofttokensdk.h"

#ifdef XEL_HAVE_LIBOATH
#include <liboath/oath.h>
#endif

namespace {

const std::filesystem::path& Home() {
  static const std::filesystem::path home = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xel-sdk-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    ::setenv("XEL_MACHINE_ROOT", (root / "machine").c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(Home()); });
    return root;
  }();
  return home;
}

// An initialised provider with the sample token in the store.
struct Provider {
  NQST_PROVIDER_HANDLE handle{};
  uint32_t credential = 0;
  const char* error = nullptr;

  Provider() {
    Home();
    std::u16string resources = xel::platform::Widen(XEL_RESOURCE_DIR);
    NQST_PROVIDER_DATA data{1, NQST_PROVIDER_OTP, NQST_OTP_PROVIDER_NAME, 0, nullptr};
    NQST_PROVIDER_DATA* providers[1] = {&data};
    NQST_INIT_PARAMS params{1, resources.c_str(), 1, providers};
    NQST_STATUS status{};
    NQSTInitialize(0, &params, &handle, &status);
    if (status.AppErr != 0) {
      error = "NQSTInitialize failed";
      return;
    }
    std::ifstream in(XEL_SAMPLE_TOKEN, std::ios::binary);
    std::u16string xml = xel::platform::Widen(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    NQSTAddCredential(&handle, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, u"4721-9034-5518", xml.c_str(),
                      &credential, &status);
    if (status.AppErr != 0 && status.AppErr != NQST_E_ALREADY_EXISTS) {
      error = "NQSTAddCredential failed";
      return;
    }
    NQST_CREDENTIAL_FILTER filter{1, 3, 0, 2, nullptr, nullptr};
    NQST_CREDENTIAL_LIST list{};
    NQSTGetCredentialList(&handle, &filter, &list, &status);
    if (status.AppErr != 0 || list.Count != 1) {
      error = "no credential";
      return;
    }
    credential = list.Items[0]->CredentialHandle;
  }
  ~Provider() {
    NQST_STATUS status{};
    NQSTRelease(1, &handle, &status);
  }
};

// The store file the provider writes (the platform's local low folder).
std::filesystem::path StoreFile() {
  return Home() / ".local/share/xelaccess/LocalLow/Kestrix/XELAccessToolbar/CredentialStore";
}

void BM_SdkCodeWithWriteBack(benchmark::State& state) {
  Provider provider;
  if (provider.error != nullptr) return state.SkipWithError(provider.error);
  NQST_STATUS status{};
  for (auto _ : state) {
    char16_t* otp = nullptr;
    NQSTGenerateOTP(&provider.credential, &otp, &status);
    if (status.AppErr != 0) state.SkipWithError("NQSTGenerateOTP failed");
    std::free(otp);
  }
  state.counters["store_bytes"] = static_cast<double>(std::filesystem::file_size(StoreFile()));
}

// What durability costs whatever the program: the store's bytes written to
// a temporary file in the store's folder and flushed, the temporary renamed
// over the file, and the folder flushed so that the rename survives a crash.
void BM_DurableReplaceFloor(benchmark::State& state) {
  Provider provider;
  if (provider.error != nullptr) return state.SkipWithError(provider.error);
  const std::filesystem::path file = StoreFile().parent_path() / "floor";
  const std::string temp = file.string() + ".tmp";
  const std::string bytes(std::filesystem::file_size(StoreFile()), 'x');
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
      return state.SkipWithError("temporary file, fsync or rename failed");
    }
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) {
      return state.SkipWithError("folder fsync failed");
    }
  }
  state.counters["store_bytes"] = static_cast<double>(bytes.size());
}

#ifdef XEL_HAVE_LIBOATH
void BM_LiboathUsersFile(benchmark::State& state) {
  oath_init();
  const std::string file = (Home() / "users.oath").string();
  {
    std::ofstream out(file, std::ios::trunc);
    out << "HOTP user - 3132333435363738393031323334353637383930 0\n";
  }
  const char secret[] = "12345678901234567890";
  uint64_t counter = 0;
  for (auto _ : state) {
    // The next code, as a user would type it.
    char otp[10];
    oath_hotp_generate(secret, 20, counter, 6, false, OATH_HOTP_DYNAMIC_TRUNCATION, otp);
    time_t last = 0;
    if (oath_authenticate_usersfile(file.c_str(), "user", otp, 1, nullptr, &last) != OATH_OK) {
      state.SkipWithError("oath_authenticate_usersfile failed");
    }
    ++counter;
  }
  oath_done();
}
BENCHMARK(BM_LiboathUsersFile)->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_SdkCodeWithWriteBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DurableReplaceFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
