#include "platform/dpapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hermetic.h"

namespace xel::platform {
namespace {

using Bytes = std::vector<BYTE>;

DATA_BLOB Blob(Bytes& bytes) { return {static_cast<DWORD>(bytes.size()), bytes.data()}; }

Bytes Take(DATA_BLOB* blob) {
  Bytes out(blob->pbData, blob->pbData + blob->cbData);
  EXPECT_EQ(LocalFree(blob->pbData), nullptr);
  *blob = {0, nullptr};
  return out;
}

std::filesystem::path MachineKey() {
  return xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key";
}
std::filesystem::path UserKey() { return xel::test::HomeDir() / ".local/share/xelaccess/user.key"; }

// Protects `data` and returns the blob; empty on failure (with the error).
Bytes Protect(Bytes data, Bytes entropy, DWORD flags, DWORD* error = nullptr,
              const WCHAR* description = u"Data") {
  DATA_BLOB in = Blob(data), ent = Blob(entropy), out{};
  BOOL ok = CryptProtectData(&in, description, entropy.empty() ? nullptr : &ent, nullptr, nullptr,
                             flags, &out);
  if (error) *error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok) {
    EXPECT_EQ(out.pbData, nullptr);
    return {};
  }
  return Take(&out);
}

// Unprotects; ERROR_SUCCESS and the data, or the error.
DWORD Unprotect(Bytes blob, Bytes entropy, Bytes* data = nullptr,
                std::u16string* description = nullptr) {
  DATA_BLOB in = Blob(blob), ent = Blob(entropy), out{};
  WCHAR* descr = nullptr;
  if (!CryptUnprotectData(&in, &descr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, 0,
                          &out)) {
    EXPECT_EQ(out.pbData, nullptr);
    EXPECT_EQ(descr, nullptr);
    return GetLastError();
  }
  if (description) *description = descr;
  LocalFree(descr);
  Bytes plain = Take(&out);
  if (data) *data = plain;
  return ERROR_SUCCESS;
}

const Bytes kSecret = {'t', 'o', 'k', 'e', 'n', ' ', 's', 'e', 'c', 'r', 'e', 't', 0, 1, 2, 3};
const Bytes kEntropy = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};

TEST(Dpapi, RoundTripInBothScopesWithKeysCreatedOnFirstUse) {
  for (DWORD flags : {CRYPTPROTECT_LOCAL_MACHINE, DWORD{0}}) {
    SCOPED_TRACE(flags);
    Bytes blob = Protect(kSecret, kEntropy, flags, nullptr, u"Store Data \u00e9");
    ASSERT_FALSE(blob.empty());
    // The plaintext does not appear in the blob, and sealing is randomised.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), kSecret.begin(), kSecret.begin() + 12),
              blob.end());
    EXPECT_NE(Protect(kSecret, kEntropy, flags), blob);

    Bytes plain;
    std::u16string description;
    ASSERT_EQ(Unprotect(blob, kEntropy, &plain, &description), ERROR_SUCCESS);
    EXPECT_EQ(plain, kSecret);
    EXPECT_EQ(description, u"Store Data \u00e9");
  }
  struct stat st {};
  ASSERT_EQ(::stat(MachineKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(UserKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // No temporary files are left beside the keys.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(MachineKey().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Dpapi, EmptyDataAndMissingEntropyRoundTrip) {
  Bytes blob = Protect({}, {}, CRYPTPROTECT_LOCAL_MACHINE, nullptr, nullptr);
  ASSERT_FALSE(blob.empty());
  Bytes plain = {1};
  std::u16string description = u"x";
  ASSERT_EQ(Unprotect(blob, {}, &plain, &description), ERROR_SUCCESS);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(description, u"");
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<BYTE>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Blobs sealed elsewhere under a known user key (bytes 0x40..0x5f), salt
// 00..0f and nonce a0..ab: the layout and the key derivation stay the same,
// so data stored before still opens.
TEST(Dpapi, KnownBlobsOpenUnderTheirKey) {
  std::string key;
  for (int i = 0x40; i < 0x60; ++i) key.push_back(static_cast<char>(i));
  std::filesystem::create_directories(UserKey().parent_path());
  xel::test::WriteFile(UserKey(), key);
  struct Case {
    const char* name;
    Bytes entropy;
    std::string_view blob;
  } cases[] = {
      {"with entropy", kEntropy,
       "58454c5001000000000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaab0400000044006100"
       "74006100f2ca67e09dcd6b503c212769c2fffa5100f1ae3853ce827828440448b9eaa1c0"},
      {"without entropy",
       {},
       "58454c5001000000000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaab0400000044006100"
       "7400610089b14cba2e3619346bc1339572b91d0c0166d1d85a269d28292297020c6e1574"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain;
    std::u16string description;
    ASSERT_EQ(Unprotect(FromHex(c.blob), c.entropy, &plain, &description), ERROR_SUCCESS);
    EXPECT_EQ(plain, kSecret);
    EXPECT_EQ(description, u"Data");
  }
  // A blob sealed now opens in the same way, and only under its entropy.
  Bytes blob = Protect(kSecret, kEntropy, 0);
  ASSERT_EQ(blob.size(), FromHex(cases[0].blob).size());
  EXPECT_EQ(Unprotect(blob, kEntropy), ERROR_SUCCESS);
  EXPECT_EQ(Unprotect(blob, {}), ERROR_INVALID_DATA);
}

TEST(Dpapi, WrongEntropyOrAnotherMachinesKeyDoesNotOpen) {
  Bytes blob = Protect(kSecret, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(blob.empty());
  Bytes otherEntropy = kEntropy;
  otherEntropy.back() ^= 1;
  Bytes longerEntropy = kEntropy;
  longerEntropy.push_back(0);
  EXPECT_EQ(Unprotect(blob, otherEntropy), ERROR_INVALID_DATA);
  EXPECT_EQ(Unprotect(blob, longerEntropy), ERROR_INVALID_DATA);
  EXPECT_EQ(Unprotect(blob, {}), ERROR_INVALID_DATA);
  // Entropy-less blobs need no entropy to open and refuse any.
  Bytes plainBlob = Protect(kSecret, {}, CRYPTPROTECT_LOCAL_MACHINE);
  EXPECT_EQ(Unprotect(plainBlob, {}), ERROR_SUCCESS);
  EXPECT_EQ(Unprotect(plainBlob, kEntropy), ERROR_INVALID_DATA);

  // Another machine: same layout, another key.
  std::string key = xel::test::ReadFile(MachineKey());
  ASSERT_EQ(key.size(), 32u);
  key[0] = static_cast<char>(key[0] ^ 0x80);
  xel::test::WriteFile(MachineKey(), key);
  EXPECT_EQ(Unprotect(blob, kEntropy), ERROR_INVALID_DATA);
}

// A process keeps the scope keys it has read; a key that another process
// publishes meanwhile (a finished file renamed over the old one), or that
// is written back in place, is the one used from the next call on.
TEST(Dpapi, AKeyReplacedByAnotherProcessIsUsedFromTheNextCall) {
  const Bytes before = Protect(kSecret, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(before.empty());
  const std::string oldKey = xel::test::ReadFile(MachineKey());
  ASSERT_EQ(oldKey.size(), 32u);
  const auto sealed = xel::test::TestRoot() / "sealed";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string fresh = oldKey;
    for (char& c : fresh) c = static_cast<char>(c ^ 0x5A);
    const std::string temp = MachineKey().string() + ".new";
    xel::test::WriteFile(temp, fresh);
    if (::rename(temp.c_str(), MachineKey().c_str()) != 0) _exit(2);
    const Bytes blob = Protect(kSecret, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
    xel::test::WriteFile(sealed, std::string(blob.begin(), blob.end()));
    _exit(blob.empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string sealedBytes = xel::test::ReadFile(sealed);
  const Bytes after(sealedBytes.begin(), sealedBytes.end());
  Bytes plain;
  EXPECT_EQ(Unprotect(after, kEntropy, &plain), ERROR_SUCCESS);
  EXPECT_EQ(plain, kSecret);
  EXPECT_EQ(Unprotect(before, kEntropy), ERROR_INVALID_DATA);

  // The old key written back into the same file, at the same size.
  xel::test::WriteFile(MachineKey(), oldKey);
  EXPECT_EQ(Unprotect(before, kEntropy), ERROR_SUCCESS);
  EXPECT_EQ(Unprotect(after, kEntropy), ERROR_INVALID_DATA);
}

TEST(Dpapi, EveryTruncationAndEveryFlippedBitFails) {
  Bytes blob = Protect(kSecret, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(blob.empty());
  for (std::size_t size = 0; size < blob.size(); ++size) {
    DWORD error = Unprotect(Bytes(blob.begin(), blob.begin() + size), kEntropy);
    EXPECT_TRUE(error == NTE_BAD_DATA || error == ERROR_INVALID_DATA) << size << " " << error;
  }
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(Unprotect(longer, kEntropy), ERROR_INVALID_DATA);

  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes tampered = blob;
    tampered[bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
    DWORD error = Unprotect(tampered, kEntropy);
    // A flipped scope bit may point at a user key that does not exist yet.
    EXPECT_TRUE(error == NTE_BAD_DATA || error == ERROR_INVALID_DATA || error == NTE_BAD_KEY_STATE)
        << "bit " << bit << " error " << error;
  }
}

TEST(Dpapi, UserScopeBelongsToTheUserMachineScopeToEveryone) {
  Bytes userBlob = Protect(kSecret, kEntropy, 0);
  Bytes machineBlob = Protect(kSecret, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_FALSE(userBlob.empty());
  ASSERT_FALSE(machineBlob.empty());

  // Another user: a home of its own, no user key yet.
  auto other = xel::test::TestRoot() / "other";
  ::setenv("XDG_DATA_HOME", (other / ".local/share").c_str(), 1);
  EXPECT_EQ(Unprotect(userBlob, kEntropy), NTE_BAD_KEY_STATE);
  EXPECT_FALSE(std::filesystem::exists(other / ".local/share/xelaccess/user.key"))
      << "unprotecting never creates a key";
  EXPECT_EQ(Unprotect(machineBlob, kEntropy), ERROR_SUCCESS);
  // Once that user has a key of its own, the first user's blob still fails.
  ASSERT_FALSE(Protect(kSecret, kEntropy, 0).empty());
  EXPECT_EQ(Unprotect(userBlob, kEntropy), ERROR_INVALID_DATA);
}

TEST(Dpapi, KeyProblemsAreReportedAndNeverRepaired) {
  // No machine key yet: unprotecting does not create one.
  Bytes blob = Protect(kSecret, {}, CRYPTPROTECT_LOCAL_MACHINE);
  std::filesystem::remove(MachineKey());
  EXPECT_EQ(Unprotect(blob, {}), NTE_BAD_KEY_STATE);
  EXPECT_FALSE(std::filesystem::exists(MachineKey()));

  // A damaged key file is refused and left as it is.
  xel::test::WriteFile(MachineKey(), "short");
  DWORD error = 0;
  EXPECT_TRUE(Protect(kSecret, {}, CRYPTPROTECT_LOCAL_MACHINE, &error).empty());
  EXPECT_EQ(error, NTE_BAD_KEY_STATE);
  EXPECT_EQ(xel::test::ReadFile(MachineKey()), "short");

  // A key folder that cannot be made (a file in its place, which stops root
  // too) leaves the machine scope unusable but not the user's.
  std::filesystem::remove_all(MachineKey().parent_path());
  xel::test::WriteFile(MachineKey().parent_path(), "not a folder");
  EXPECT_TRUE(Protect(kSecret, {}, CRYPTPROTECT_LOCAL_MACHINE, &error).empty());
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Protect(kSecret, {}, 0).empty());
}

TEST(Dpapi, BadArguments) {
  Bytes data = kSecret;
  DATA_BLOB in = Blob(data), out{};
  DATA_BLOB nullData{4, nullptr};
  CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof(CRYPTPROTECT_PROMPTSTRUCT), 1, nullptr, u"?"};
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"null input",
       [&] { return CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out); },
       ERROR_INVALID_PARAMETER},
      {"null output",
       [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"length without bytes",
       [&] { return CryptProtectData(&nullData, nullptr, nullptr, nullptr, nullptr, 0, &out); },
       ERROR_INVALID_PARAMETER},
      {"entropy without bytes",
       [&] { return CryptProtectData(&in, nullptr, &nullData, nullptr, nullptr, 0, &out); },
       ERROR_INVALID_PARAMETER},
      {"unknown flag",
       [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0x100, &out); },
       ERROR_INVALID_PARAMETER},
      {"prompt", [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, &prompt, 0, &out); },
       ERROR_NOT_SUPPORTED},
      {"unprotect null input",
       [&] { return CryptUnprotectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out); },
       ERROR_INVALID_PARAMETER},
      {"unprotect garbage",
       [&] { return CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out); },
       NTE_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.call(), FALSE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(out.pbData, nullptr);
  }
}

TEST(Dpapi, LocalAllocAndFree) {
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  auto* p = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
}

// Processes that protect at the same moment on a fresh machine all agree on
// one machine key: every blob opens afterwards.
TEST(Dpapi, RacingProcessesAgreeOnOneMachineKey) {
  constexpr int kProcesses = 8;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      Bytes data = {static_cast<BYTE>(i)};
      DATA_BLOB in = Blob(data), out{};
      if (!CryptProtectData(&in, u"Data", nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                            &out)) {
        _exit(2);
      }
      xel::test::WriteFile(xel::test::TestRoot() / ("blob" + std::to_string(i)),
                           std::string(out.pbData, out.pbData + out.cbData));
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::string bytes = xel::test::ReadFile(xel::test::TestRoot() / ("blob" + std::to_string(i)));
    Bytes plain;
    ASSERT_EQ(Unprotect(Bytes(bytes.begin(), bytes.end()), {}, &plain), ERROR_SUCCESS) << i;
    EXPECT_EQ(plain, Bytes{static_cast<BYTE>(i)});
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(MachineKey().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace xel::platform
