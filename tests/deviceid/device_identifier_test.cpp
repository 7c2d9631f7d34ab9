// The device identifier end to end: sources, block, key, cipher, text and
// capacity, read back as the receiving service reads it.
#include "deviceid/device_identifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deviceid/base64.h"
#include "deviceid/identifier_cipher.h"
#include "deviceid/sibling_identifier.h"
#include "deviceid/smbios.h"
#include "platform/clock.h"
#include "platform/crypt.h"
#include "platform/hwinfo.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "smbios_builder.h"

namespace xel::deviceid {
namespace {

using namespace xel::platform;
using namespace xel::deviceid::test;

constexpr std::int64_t kTime = 1700000000;

// Lowercase hex of a byte range, high nibble first, so the byte 0x1f becomes "1f".
std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Gives the hex SHA-256 of `bytes`, used to compare with a decoded block's Digest. A failing Hash
// is recorded through EXPECT_TRUE and does not stop the test.
std::string Sha256Hex(const std::string& bytes) {
  std::uint8_t digest[32];
  EXPECT_TRUE(Hash(HashAlg::Sha256, bytes.data(), bytes.size(), digest));
  return Hex(digest, sizeof digest);
}

// Turns hex pairs back into bytes. The loop needs two characters left, so an odd last character is
// dropped: "abc" gives the single byte 0xab.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Builds an Ethernet adapter whose 6-byte address counts up from `first`. Ethernet(0x10) has the
// address 10 11 12 13 14 15, whose SHA-256 the fallback test expects under kind 3.
AdapterInfo Ethernet(std::uint8_t first) {
  AdapterInfo a;
  a.Type = MIB_IF_TYPE_ETHERNET;
  a.AddressLength = 6;
  for (int i = 0; i < 6; ++i) a.Address[i] = static_cast<BYTE>(first + i);
  return a;
}

// ASSERT_EQ inside a void helper only returns from the helper, so a failed registry write marks
// the test failed but lets the caller go on.
void SetMid(const char16_t* key, const std::u16string& text) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, kMachineIdentifierValue, text), ERROR_SUCCESS);
}

// Every test starts with no firmware table, no adapter and no sibling
// identifier, at a fixed time; the process's table is read afresh.
class DeviceIdentifier : public ::testing::Test {
 protected:
  // The table is cached per process, so dropping it first makes this test's InstallFirmwareTable
  // take effect. The empty adapter list removes the adapter fallback.
  void SetUp() override {
    ForgetCachedSmbiosTable();
    UseAdapters({});
  }
  void TearDown() override { ForgetCachedSmbiosTable(); }

  // Resetting first destroys the previous scoped list before the new one is built, so two
  // ScopedAdapterList objects never exist at once.
  void UseAdapters(std::vector<AdapterInfo> adapters) {
    adapters_.reset();
    adapters_ = std::make_unique<ScopedAdapterList>(std::move(adapters));
  }

  // The identifier in the add-on's 1024-byte buffer.
  std::string Compute(const char* domain) {
    // On failure the test is marked failed but "" is returned, so the caller goes on and normally
    // fails again in Decode.
    char buffer[kDeviceIdBufferSize];
    if (!ComputeDeviceIdentifier(domain, buffer, sizeof buffer)) {
      ADD_FAILURE() << "no identifier for " << domain;
      return "";
    }
    return buffer;
  }

  // Decodes as the receiving service does. A failure adds the decoder's own error text, and the
  // domain after "@" must equal `domain`. The block is returned even when decoding fails.
  DeviceIdentifierBlock Decode(const std::string& identifier, const std::string& domain) {
    std::string decodedDomain;
    std::string error;
    DeviceIdentifierBlock block;
    EXPECT_TRUE(DecodeDeviceIdentifier(identifier, &decodedDomain, &block, &error)) << error;
    EXPECT_EQ(decodedDomain, domain);
    return block;
  }

  // clock_ is declared before scopedClock_, which points at it, so it is built first and destroyed
  // last. Tests move time through Advance and Set.
  FixedClock clock_{kTime};
  ScopedClock scopedClock_{&clock_};
  std::unique_ptr<ScopedAdapterList> adapters_;
};

TEST_F(DeviceIdentifier, KnownAnswerComputedIndependently) {
  // tests/deviceid/known_answer.py computes these with Python's hashlib and
  // the cryptography package.
  InstallFirmwareTable(FromHex(
      "00160001010200f0030000000000000000000000000056656e646f7200312e322e330030312f30322f323032"
      "330000011b000101020304101112131415161718191a1b1c1d1e1f06050641636d65004d6f64656c20370031"
      "2e3000534e2d31323300534b550046616d696c7900007f0400010000"));
  // Writes the sibling identifier that goes into the block, so the expected text covers that field
  // too.
  SetMid(kPellanIdentifiersKey, u"MID-0042");
  EXPECT_EQ(Compute("example-bank.test"),
            "DkAYjaFZkCKdYt5xHx+SXtuhQIUF8wBsMp/VzTBSaZjLqqgvfb6XoJLGt7FwgdSV@example-bank.test");

  std::uint8_t key[kDeviceIdKeySize];
  // The key for "ab" comes from 3315 rounds, as the next test works out.
  ASSERT_TRUE(DeriveDeviceIdKey("ab", key));
  EXPECT_EQ(Hex(key, sizeof key), "2661400c60448da3e78cbd6d6a22827e");
}

TEST_F(DeviceIdentifier, IterationCountCountsTheFirstFourBytesUnsigned) {
  // The rounds are 17 times the sum of the first four bytes read unsigned. "ab" gives 17 x (97 +
  // 98) = 3315. Bytes after the fourth are ignored, 0xFF counts as 255 rather than -1, and ""
  // gives 0.
  EXPECT_EQ(KeyDerivationRounds("ab"), 3315u);  // 17 x (97 + 98)
  EXPECT_EQ(KeyDerivationRounds("abcd"), 17u * (97 + 98 + 99 + 100));
  EXPECT_EQ(KeyDerivationRounds("abcdefgh.test"), KeyDerivationRounds("abcd"));
  EXPECT_EQ(KeyDerivationRounds("\xff\xff\xff\xff\xff"), 17u * 4 * 255);
  EXPECT_EQ(KeyDerivationRounds(""), 0u);

  // The key of "ab" is the head of a 3315-deep SHA-256 chain over the domain
  // and the salt, hashed here one round at a time.
  std::string link = "ab" + std::string(reinterpret_cast<const char*>(kDeviceIdSalt), 8);
  // The first round hashes "ab" followed by the 8 salt bytes, and each later round hashes the
  // previous 32-byte digest.
  for (int i = 0; i < 3315; ++i) {
    std::uint8_t digest[32];
    ASSERT_TRUE(Hash(HashAlg::Sha256, link.data(), link.size(), digest));
    link.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  std::uint8_t key[kDeviceIdKeySize];
  ASSERT_TRUE(DeriveDeviceIdKey("ab", key));
  // The key is the first 16 bytes of the last digest in the chain.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 16), link.substr(0, 16));

  // Domains that are not text get no key.
  EXPECT_FALSE(DeriveDeviceIdKey("", key));
  // Here the rounds would be 17 x (0 + 97 + 98), yet the leading NUL alone makes the domain
  // refused.
  EXPECT_FALSE(DeriveDeviceIdKey(std::string_view("\0ab", 3), key));
}

TEST_F(DeviceIdentifier, TwoIdentifiersForOneSiteDifferOnlyInTheTimeStamp) {
  InstallFirmwareTable(TypicalTable());
  SetMid(kPellanIdentifiersKey, u"MID-7");
  const std::string first = Compute("example-bank.test");
  // Advancing the fixed clock is the only change between the two calls, so any difference has to
  // come from the Time field.
  clock_.Advance(5);
  const std::string second = Compute("example-bank.test");
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with("@example-bank.test"));

  DeviceIdentifierBlock a = Decode(first, "example-bank.test");
  DeviceIdentifierBlock b = Decode(second, "example-bank.test");
  EXPECT_EQ(a.Time, static_cast<std::uint32_t>(kTime));
  EXPECT_EQ(b.Time, static_cast<std::uint32_t>(kTime + 5));
  EXPECT_EQ(a.Digest, b.Digest);
  EXPECT_EQ(a.Kind, 1);
  // Kind 1 is the system UUID. The digest is taken over the canonical byte order, not the stored
  // 0x10..0x1f order.
  EXPECT_EQ(Hex(a.Digest.data(), 32), Sha256Hex(FromHex(kCanonicalUuidHex)));
  // Once the time is copied over, the serialized blocks must match byte for byte, which shows Time
  // is the only field that differs.
  b.Time = a.Time;
  EXPECT_EQ(SerializeDeviceIdentifierBlock(a), SerializeDeviceIdentifierBlock(b));
  EXPECT_EQ(a.SiblingId, "MID-7");

  // Another site's identifier does not open under this site's key.
  std::string other = Compute("shop.example.test");
  std::string domain;
  std::string error;
  DeviceIdentifierBlock block;
  // Keeps the other site's Base64 part and puts this domain after "@", so the decoder derives this
  // site's key and decryption fails.
  other = other.substr(0, other.find('@')) + "@example-bank.test";
  EXPECT_FALSE(DecodeDeviceIdentifier(other, &domain, &block, &error));
  EXPECT_NE(error.find("does not decrypt"), std::string::npos) << error;
}

TEST_F(DeviceIdentifier, TheTimeStampKeepsTheLow32Bits) {
  // 0x1'2345'6789 needs 33 bits; the stored Time keeps only its low 32, which is 0x23456789.
  clock_.Set(0x1'2345'6789);  // after 2106
  EXPECT_EQ(Decode(Compute("a.test"), "a.test").Time, 0x2345'6789u);
}

TEST_F(DeviceIdentifier, SourcesFallBackInOrder) {
  // UUID of all 0xFF: Manufacturer and Serial Number.
  InstallFirmwareTable(BiosInformation() + SystemInfoStructure(27, std::string(16, '\xff')));
  UseAdapters({Ethernet(0x10)});
  DeviceIdentifierBlock block = Decode(Compute("ab"), "ab");
  EXPECT_EQ(block.Kind, 2);
  EXPECT_EQ(Hex(block.Digest.data(), 32), Sha256Hex(std::string("Acme\0SN-123\0", 12)));

  // A table whose System Information is unusable: the first Ethernet adapter.
  InstallFirmwareTable(BiosInformation() + SystemInfoStructure(7));
  // Without forgetting the cache, the table read by the first Compute would still be used.
  ForgetCachedSmbiosTable();
  AdapterInfo other = Ethernet(0x50);
  // The non-Ethernet adapter comes first and is skipped. The first Ethernet adapter (0x10) is
  // chosen over the later one (0x20).
  other.Type = MIB_IF_TYPE_OTHER;
  UseAdapters({other, Ethernet(0x10), Ethernet(0x20)});
  block = Decode(Compute("ab"), "ab");
  EXPECT_EQ(block.Kind, 3);
  EXPECT_EQ(Hex(block.Digest.data(), 32), Sha256Hex(FromHex("101112131415")));

  // No table at all: the adapter again.
  std::filesystem::remove_all(xel::test::MachineRootDir() / "sys");
  ForgetCachedSmbiosTable();
  EXPECT_EQ(Decode(Compute("ab"), "ab").Kind, 3);

  // No table and no adapter: kind 0 and the digest of nothing.
  ForgetCachedSmbiosTable();
  UseAdapters({});
  block = Decode(Compute("ab"), "ab");
  // With no table and no adapter the block still decodes, with kind 0 and the SHA-256 of empty
  // input.
  EXPECT_EQ(block.Kind, 0);
  EXPECT_EQ(Hex(block.Digest.data(), 32),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(block.SiblingId, "");
}

// The first Compute caches TypicalTable. Replacing or deleting the files leaves the digest
// unchanged until the cache is forgotten. After that the missing table and empty adapter list give
// kind 0.
TEST_F(DeviceIdentifier, TheFirmwareTableIsReadOncePerProcess) {
  InstallFirmwareTable(TypicalTable());
  const auto before = Decode(Compute("ab"), "ab").Digest;
  InstallFirmwareTable(BiosInformation() + SystemInfoStructure(27, std::string(16, '\x42')));
  EXPECT_EQ(Decode(Compute("ab"), "ab").Digest, before);
  std::filesystem::remove_all(xel::test::MachineRootDir() / "sys");
  EXPECT_EQ(Decode(Compute("ab"), "ab").Digest, before);
  ForgetCachedSmbiosTable();
  EXPECT_EQ(Decode(Compute("ab"), "ab").Kind, 0);
}

TEST_F(DeviceIdentifier, ConcurrentFirstCallsShareOneTable) {
  InstallFirmwareTable(TypicalTable());
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      char buffer[kDeviceIdBufferSize];
      // Each thread uses its own stack buffer and writes only results[i]. The vector is sized
      // before any thread starts, so it never reallocates under them.
      if (ComputeDeviceIdentifier("a.test", buffer, sizeof buffer)) results[i] = buffer;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& id : results) {
    EXPECT_EQ(id, results[0]);
    EXPECT_EQ(Decode(id, "a.test").Kind, 1);
  }
}

TEST_F(DeviceIdentifier, ThePellanIdentifierComesFirst) {
  // Each euro sign is one UTF-16 unit but three UTF-8 bytes. The case below shows the limit counts
  // characters, since the longest value is still accepted.
  const std::u16string longest(kMaxMachineIdentifierLength, u'\u20ac');  // 3 bytes each in UTF-8
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string expected;
  } cases[] = {
      {"both",
       [] {
         SetMid(kPellanIdentifiersKey, u"P-1");
         SetMid(kEndpointProtectionIdentifiersKey, u"K-2");
       },
       "P-1"},
      {"only the other product's", [] { SetMid(kEndpointProtectionIdentifiersKey, u"K-2"); },
       "K-2"},
      {"Pellan's is not text",
       [] {
         // A DWORD stored under Pellan's value is not text, so the reader falls back to the
         // endpoint-protection key.
         ASSERT_EQ(
             RegSetDword(HKEY_LOCAL_MACHINE, kPellanIdentifiersKey, kMachineIdentifierValue, 7),
             ERROR_SUCCESS);
         SetMid(kEndpointProtectionIdentifiersKey, u"K-2");
       },
       "K-2"},
      {"Pellan's is too long",
       [] {
         // One character over kMaxMachineIdentifierLength makes Pellan's value rejected, so the
         // fallback is used.
         SetMid(kPellanIdentifiersKey, std::u16string(kMaxMachineIdentifierLength + 1, u'x'));
         SetMid(kEndpointProtectionIdentifiersKey, u"K-2");
       },
       "K-2"},
      {"129 characters of three bytes each", [&] { SetMid(kPellanIdentifiersKey, longest); },
       Narrow(longest)},
      {"stored without a terminator",
       [] {
         // Written with RegSetValueExW directly, so the stored byte count covers only the three
         // characters, with no terminating zero.
         const std::vector<BYTE> bytes = Utf16ToBytesLE(u"P-3", false);
         HKEY key = nullptr;
         ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPellanIdentifiersKey, 0, KEY_WRITE, &key,
                                   nullptr),
                   ERROR_SUCCESS);
         ASSERT_EQ(RegSetValueExW(key, kMachineIdentifierValue, REG_SZ, bytes.data(),
                                  static_cast<DWORD>(bytes.size())),
                   ERROR_SUCCESS);
         RegCloseKey(key);
       },
       "P-3"},
      {"neither", [] {}, ""},
  };
  for (const Case& c : cases) {
    // Clears SOFTWARE before each case so that values left by one case do not decide the next.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE");
    c.setUp();
    // Checked both through the reader and inside a computed block. value_or("") treats a missing
    // identifier like an empty one.
    EXPECT_EQ(ReadSiblingMachineIdentifier().value_or(""), c.expected) << c.what;
    EXPECT_EQ(Decode(Compute("site.test"), "site.test").SiblingId, c.expected) << c.what;
  }
}

TEST_F(DeviceIdentifier, CapacityMustExceedTheRuleAtItsBoundary) {
  const std::string domain = "bank.test";
  struct Case {
    std::u16string sibling;
    std::size_t ciphertext;
  } cases[] = {{u"", 48}, {u"0123456789", 48}, {u"0123456789A", 64}};
  for (const Case& c : cases) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE");
    if (!c.sibling.empty()) SetMid(kPellanIdentifiersKey, c.sibling);
    // capacity > length + 1.5 x ciphertext + 2
    const std::size_t smallest = domain.size() + c.ciphertext * 3 / 2 + 3;
    // Filling the buffer with 'Z' shows whether a refused call wrote anything.
    std::vector<char> buffer(smallest, 'Z');
    EXPECT_FALSE(ComputeDeviceIdentifier(domain.c_str(), buffer.data(), smallest - 1))
        << c.ciphertext;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(smallest, 'Z'))
        << "a failed call leaves the buffer as it was";
    ASSERT_TRUE(ComputeDeviceIdentifier(domain.c_str(), buffer.data(), smallest)) << c.ciphertext;
    const std::string text(buffer.data());
    EXPECT_LT(text.size(), smallest);
    // Base64 of 48 bytes is 64 characters; with "@" and 9 more that makes 74, below 84. For 64
    // bytes it is 88 + 10 = 98, below 108.
    EXPECT_EQ(text.size(), (c.ciphertext + 2) / 3 * 4 + 1 + domain.size());
  }
}

TEST_F(DeviceIdentifier, RefusesWhatItCannotServe) {
  // Holds text that none of the refused calls below may overwrite.
  char buffer[kDeviceIdBufferSize] = "untouched";
  EXPECT_FALSE(ComputeDeviceIdentifier("", buffer, sizeof buffer));
  EXPECT_FALSE(ComputeDeviceIdentifier(nullptr, buffer, sizeof buffer));
  EXPECT_FALSE(ComputeDeviceIdentifier("a.test", nullptr, sizeof buffer));
  EXPECT_FALSE(ComputeDeviceIdentifier("a.test", buffer, 0));
  EXPECT_STREQ(buffer, "untouched");
}

TEST_F(DeviceIdentifier, DecodingNamesWhatIsWrong) {
  const std::string good = Compute("a.test");
  const std::string base64 = good.substr(0, good.find('@'));
  // Well-formed ciphertexts of blocks the system never writes.
  auto sealed = [](const std::string& block) {
    std::string ciphertext;
    EXPECT_TRUE(EncryptDeviceIdBlock("a.test", block, &ciphertext));
    return Base64Encode(ciphertext) + "@a.test";
  };
  std::string unknownKind(kFixedBlockSize, '\0');
  // Byte 36 holds the source kind; the 20-byte block below fails for being shorter than 37.
  unknownKind[36] = 9;
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {base64, "no \"@\""},
      {base64 + "@", "no domain"},
      {"@a.test", "not Base64"},
      {base64.substr(1) + "@a.test", "not Base64"},
      {base64 + "=@a.test", "not Base64"},
      {"QUJD@a.test", "not a whole number"},
      {base64 + "@b.test", "does not decrypt"},
      {sealed(std::string(20, 'x')), "shorter than 37"},
      {sealed(unknownKind), "unknown source kind 9"},
  };
  for (const Case& c : cases) {
    std::string domain;
    std::string error;
    DeviceIdentifierBlock block;
    EXPECT_FALSE(DecodeDeviceIdentifier(c.text, &domain, &block, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
}

}  // namespace
}  // namespace xel::deviceid
