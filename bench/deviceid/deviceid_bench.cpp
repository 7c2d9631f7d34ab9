// One device identifier for a typical domain, beside the floor of that work:
// the chain of c SHA-256 rounds that the key derivation runs (c = 7259 for
// "example-bank.test"), hashed with OpenSSL directly through one reused
// digest context. The difference is the hardware part, its digest, the
// registry reads for the sibling identifier, the AES encryption and the text.
//
// The machine root is a temporary folder with a machine hive: with a firmware table installed
// there the SMBIOS path is measured (the table read once, as in the add-on),
// without one the adapter list is read on every call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "deviceid/device_identifier.h"
#include "deviceid/identifier_cipher.h"
#include "deviceid/smbios.h"
#include "platform/registry.h"

namespace {

using namespace xel::deviceid;

constexpr char kDomain[] = "example-bank.test";

std::filesystem::path MachineRoot() {
  static const std::filesystem::path root = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("xel-deviceid-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    ::setenv("XEL_MACHINE_ROOT", path.c_str(), 1);
    // An installed product has a machine hive (its settings live there), so
    // the sibling identifier's keys are looked up in an open database.
    if (xel::platform::RegSetString(xel::platform::HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Korvane\\XEL Access Client", u"PolicyAutoFill",
                                    u"1") != 0) {
      std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(MachineRoot()); });
    return path;
  }();
  return root;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// BIOS information, then System Information with a UUID and four strings.
void InstallFirmwareTable() {
  const std::filesystem::path folder = MachineRoot() / "sys/firmware/dmi/tables";
  std::string entry = std::string("_SM3_", 5) + std::string(19, '\0');
  entry[6] = 0x18;
  entry[7] = 3;
  entry[8] = 4;
  std::string system = std::string("\x01\x1b\x01\x00\x01\x02\x03\x04", 8);
  for (int i = 0; i < 16; ++i) system.push_back(static_cast<char>(0x30 + i));
  system += std::string("\x06\x00\x00", 3);
  system += std::string(
      "Acme\0Model 7\0"
      "1.0\0SN-123\0\0",
      26);
  const std::string bios = std::string("\x00\x16\x00\x00\x01\x02\x00\xf0\x03", 9) +
                           std::string(13, '\0') +
                           std::string(
                               "Vendor\0"
                               "1.2.3\0\0",
                               14);
  WriteFile(folder / "smbios_entry_point", entry);
  WriteFile(folder / "DMI", bios + system + std::string("\x7f\x04\x00\x00\x00\x00", 6));
}

void RemoveFirmwareTable() { std::filesystem::remove_all(MachineRoot() / "sys"); }

void Identifier(benchmark::State& state, bool withTable) {
  MachineRoot();
  if (withTable) {
    InstallFirmwareTable();
  } else {
    RemoveFirmwareTable();
  }
  ForgetCachedSmbiosTable();
  char buffer[kDeviceIdBufferSize];
  for (auto _ : state) {
    if (!ComputeDeviceIdentifier(kDomain, buffer, sizeof buffer)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["rounds"] = KeyDerivationRounds(kDomain);
}

void BM_DeviceIdentifier_SmbiosUuid(benchmark::State& state) { Identifier(state, true); }
void BM_DeviceIdentifier_Adapter(benchmark::State& state) { Identifier(state, false); }

// The bare chain: H0 = domain || salt, c rounds of SHA-256.
void BM_Sha256Chain_OpenSSL(benchmark::State& state) {
  const std::uint32_t rounds = KeyDerivationRounds(kDomain);
  std::string seed(kDomain);
  seed.append(reinterpret_cast<const char*>(kDeviceIdSalt), kDeviceIdSaltSize);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char link[32];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    EVP_DigestFinal_ex(ctx, link, &size);
    for (std::uint32_t i = 1; i < rounds; ++i) {
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, link, sizeof link);
      EVP_DigestFinal_ex(ctx, link, &size);
    }
    benchmark::DoNotOptimize(link);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.counters["rounds"] = rounds;
}

BENCHMARK(BM_DeviceIdentifier_SmbiosUuid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceIdentifier_Adapter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256Chain_OpenSSL)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
