/*
 * Exercises CMSCrypt through its buffer-in, buffer-out calls: the salted double SHA-1, the entropy
 * derived from a 20-byte resource ID, and the protected store form built from that ID, a 20-byte
 * check value and a machine-scope protected blob. The fixture copies each returned buffer and
 * frees it with the free call that matches where it came from, checking that the pointer is
 * cleared. Unprotect splits a whole form back into ID and remainder, so tamper and layout tests
 * can feed altered forms through the same path as real stores.
 */
#include "crypto/mscrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hermetic.h"

namespace xel::crypto {
namespace {

using Bytes = std::vector<BYTE>;

// Reads two hex digits per byte; an odd trailing digit is dropped because the loop needs both
// characters of a pair.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The blob borrows the vector's storage, so the vector must outlive the blob and must not be
// resized while the blob is in use.
DATA_BLOB Blob(Bytes& bytes) { return {static_cast<DWORD>(bytes.size()), bytes.data()}; }
Bytes Copy(const DATA_BLOB& blob) { return Bytes(blob.pbData, blob.pbData + blob.cbData); }

// A CMSCrypt and the buffers it hands out, freed the way the caller must.
class CMSCryptTest : public ::testing::Test {
 protected:
  // For buffers that CMSCrypt allocates itself (hashes, entropy, new IDs, protected forms);
  // FreeBuffer must leave pbData null.
  Bytes Take(DATA_BLOB* blob) {
    Bytes out = Copy(*blob);
    EXPECT_EQ(crypt_.FreeBuffer(blob), kCryptSuccess);
    EXPECT_EQ(blob->pbData, nullptr);
    return out;
  }
  // For buffers that come from the data-protection layer, such as UnprotectStoreData output and
  // ProtectWithEntropy's sealed blob.
  Bytes TakeSystem(DATA_BLOB* blob) {
    Bytes out = Copy(*blob);
    EXPECT_EQ(crypt_.FreeSystemBuffer(blob), kCryptSuccess);
    EXPECT_EQ(blob->pbData, nullptr);
    return out;
  }
  // The store's protected form of `text` under `id` (created when empty).
  Bytes ProtectText(const std::u16string& text, Bytes* id) {
    DATA_BLOB idBlob{0, nullptr}, out{0, nullptr};
    // ProtectString gets a copy, so the caller's ID changes only through the Take below. An empty
    // ID leaves idBlob at {0, nullptr}, which asks ProtectString to create a new ID.
    Bytes idCopy = *id;
    if (!id->empty()) idBlob = Blob(idCopy);
    EXPECT_EQ(crypt_.ProtectString(&idBlob, text.c_str(), &out), kCryptSuccess);
    if (id->empty()) {
      *id = Take(&idBlob);
    }
    return Take(&out);
  }
  // UnprotectStoreData of a whole protected form: result and plaintext.
  DWORD Unprotect(const Bytes& form, Bytes* plain = nullptr) {
    // The first 20 bytes are the resource ID and the rest is the check value plus blob. The min
    // covers short forms: a 30-byte form gives a 20-byte ID and a 10-byte remainder.
    Bytes id(form.begin(), form.begin() + std::min<std::size_t>(20, form.size()));
    Bytes rest(form.begin() + static_cast<std::ptrdiff_t>(id.size()), form.end());
    DATA_BLOB idBlob = Blob(id), restBlob = Blob(rest), out{0, nullptr};
    DWORD result = crypt_.UnprotectStoreData(&idBlob, &restBlob, &out);
    if (result == kCryptSuccess) {
      Bytes bytes = TakeSystem(&out);
      if (plain) *plain = bytes;
    } else {
      // On every failure the output must stay null, so nothing is left for the caller to free.
      EXPECT_EQ(out.pbData, nullptr);
    }
    return result;
  }

  CMSCrypt crypt_;
};

// Little-endian UTF-16 code units plus a two-byte terminator; an empty string therefore gives two
// zero bytes, as the second save below expects.
Bytes Utf16Bytes(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xff));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

TEST_F(CMSCryptTest, DoubleHashIsSha1OfSha1WithOptionalSalt) {
  // Expected values from Python's hashlib.
  Bytes abc = {'a', 'b', 'c'};
  DATA_BLOB in = Blob(abc), out{0, nullptr};
  // A null salt and an empty salt must give the same digest.
  for (const char* salt : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(crypt_.DoubleHash(&in, salt, &out), kCryptSuccess);
    EXPECT_EQ(Take(&out), FromHex("0d3ced9bec10a777aec23ccc353a8c08a633045e"));
  }
  ASSERT_EQ(crypt_.DoubleHash(&in, "2515D28D01D2D26187A734CE16191394", &out), kCryptSuccess);
  EXPECT_EQ(Take(&out), FromHex("54fb7fd7823a84d22209b81a1d3de03885290fe2"));

  Bytes empty;
  DATA_BLOB none = Blob(empty);
  // A null input, an empty input or a null output each give kCryptMissingArgument.
  EXPECT_EQ(crypt_.DoubleHash(nullptr, nullptr, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.DoubleHash(&none, nullptr, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.DoubleHash(&in, nullptr, nullptr), kCryptMissingArgument);
}

TEST_F(CMSCryptTest, EntropyBindsTheResourceIdUnderTheStoreSalt) {
  Bytes id(20, 0x01);
  DATA_BLOB idBlob = Blob(id), entropy{0, nullptr};
  ASSERT_EQ(crypt_.MakeEntropy(&idBlob, &entropy), kCryptSuccess);
  // H(id, salt) with our store salt; pins the salt, which stores depend on.
  EXPECT_EQ(Take(&entropy), FromHex("fd97ea894b42a5c5fe1f4edc2fdc852ae7756902"));
  // A non-empty ID is used as it is: the blob still points at the caller's bytes.
  EXPECT_EQ(idBlob.pbData, id.data());

  // An empty ID is replaced by a new 20-byte one; each is different.
  DATA_BLOB fresh{0, nullptr}, again{0, nullptr};
  // An empty ID is filled in place. The next call passes that now-filled blob, so the entropy has
  // to repeat.
  ASSERT_EQ(crypt_.MakeEntropy(&fresh, &entropy), kCryptSuccess);
  ASSERT_EQ(fresh.cbData, 20u);
  Bytes first = Copy(entropy);
  Take(&entropy);
  ASSERT_EQ(crypt_.MakeEntropy(&fresh, &entropy), kCryptSuccess);
  EXPECT_EQ(Take(&entropy), first) << "the same ID gives the same entropy";
  ASSERT_EQ(crypt_.MakeEntropy(&again, &entropy), kCryptSuccess);
  EXPECT_NE(Take(&entropy), first);
  // These Takes free the ID buffers that MakeEntropy allocated into fresh and again.
  EXPECT_NE(Take(&fresh), Take(&again));
  EXPECT_EQ(crypt_.MakeEntropy(nullptr, &entropy), kCryptMissingArgument);
  EXPECT_EQ(crypt_.MakeEntropy(&idBlob, nullptr), kCryptMissingArgument);
}

TEST_F(CMSCryptTest, StoreRoundTripAndLayout) {
  // Non-ASCII characters make the round trip check the UTF-16 bytes, not only ASCII.
  const std::u16string text = u"<?xml version=\"1.0\"?><Store>\u00e9\u4e2d</Store>";
  Bytes id;
  Bytes form = ProtectText(text, &id);
  ASSERT_EQ(id.size(), 20u);
  ASSERT_GT(form.size(), 40u);
  EXPECT_EQ(Bytes(form.begin(), form.begin() + 20), id);

  // Bytes 20..39 are H(blob, salt), computed here from the layout alone.
  Bytes blob(form.begin() + 40, form.end());
  DATA_BLOB blobIn = Blob(blob), check{0, nullptr};
  ASSERT_EQ(crypt_.DoubleHash(&blobIn, "2515D28D01D2D26187A734CE16191394", &check), kCryptSuccess);
  EXPECT_EQ(Bytes(form.begin() + 20, form.begin() + 40), Take(&check));
  // The blob is local-machine data protection with the description "Data".
  DATA_BLOB plainOut{0, nullptr};
  // Plain unprotection without entropy must fail; this shows that the entropy from MakeEntropy is
  // bound into the blob.
  EXPECT_FALSE(
      platform::CryptUnprotectData(&blobIn, nullptr, nullptr, nullptr, nullptr, 0, &plainOut))
      << "the blob needs the entropy";
  EXPECT_EQ(blob[5], 1) << "machine scope";

  Bytes plain;
  ASSERT_EQ(Unprotect(form, &plain), kCryptSuccess);
  EXPECT_EQ(plain, Utf16Bytes(text));
  EXPECT_EQ(std::u16string(crypt_.LastDescription()), u"Data");

  // A second save keeps the resource ID; an empty text still protects (2 bytes).
  Bytes second = ProtectText(u"", &id);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 20), id);
  ASSERT_EQ(Unprotect(second, &plain), kCryptSuccess);
  EXPECT_EQ(plain, Bytes(2, 0));
}

TEST_F(CMSCryptTest, CheckValueIsVerifiedBeforeUnprotecting) {
  Bytes id;
  Bytes form = ProtectText(u"secret store", &id);
  // Without the machine key the data cannot be unprotected; a bad check
  // value still answers 2, so it is checked first.
  std::filesystem::remove(xel::test::MachineRootDir() / "var/lib/xelaccess/machine.key");
  EXPECT_EQ(Unprotect(form), platform::NTE_BAD_KEY_STATE);
  // Each of the 20 check-value bytes, 20 through 39, is flipped in turn; the mismatch must be
  // reported even without the machine key.
  for (std::size_t i = 20; i < 40; ++i) {
    Bytes altered = form;
    altered[i] ^= 0x01;
    EXPECT_EQ(Unprotect(altered), kCryptCheckValueMismatch) << i;
  }
}

TEST_F(CMSCryptTest, TamperedOrMisplacedDataDoesNotOpen) {
  Bytes id;
  Bytes form = ProtectText(u"secret store", &id);
  // Reseals `blob` under `resourceId` with a correct check value, as anyone
  // who knows the layout could.
  auto reseal = [&](Bytes resourceId, Bytes blob) {
    DATA_BLOB idBlob = Blob(resourceId), blobIn = Blob(blob), out{0, nullptr};
    EXPECT_EQ(crypt_.BuildSealedData(&idBlob, &blobIn, &out), kCryptSuccess);
    return Take(&out);
  };
  Bytes blob(form.begin() + 40, form.end());
  // Resealing the untouched blob under the same ID must reproduce the stored form byte for byte.
  EXPECT_EQ(reseal(id, blob), form);

  Bytes flipped = blob;
  flipped[blob.size() / 2] ^= 0x40;
  EXPECT_EQ(Unprotect(reseal(id, flipped)), platform::ERROR_INVALID_DATA);
  Bytes otherId = id;
  otherId[0] ^= 0x01;
  // A different resource ID gives different entropy, so an otherwise intact blob no longer opens.
  EXPECT_EQ(Unprotect(reseal(otherId, blob)), platform::ERROR_INVALID_DATA);
  Bytes truncated(blob.begin(), blob.end() - 1);
  EXPECT_EQ(Unprotect(reseal(id, truncated)), platform::ERROR_INVALID_DATA);
  // Data that ends inside the check value.
  for (std::size_t size : {21u, 30u, 40u}) {
    EXPECT_EQ(Unprotect(Bytes(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(size))),
              kCryptCheckValueMismatch)
        << size;
  }
}

TEST_F(CMSCryptTest, MissingArgumentsAnswerOne) {
  Bytes some = {1, 2, 3}, id(20, 7), empty;
  DATA_BLOB s = Blob(some), i = Blob(id), e = Blob(empty), out{0, nullptr};
  EXPECT_EQ(crypt_.FreeBuffer(nullptr), kCryptMissingArgument);
  EXPECT_EQ(crypt_.FreeSystemBuffer(nullptr), kCryptMissingArgument);
  EXPECT_EQ(crypt_.ProtectString(nullptr, u"x", &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.ProtectString(&i, nullptr, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.ProtectString(&i, u"x", nullptr), kCryptMissingArgument);
  // Empty data is refused for protection, just as empty IDs and empty remainders are refused for
  // unprotection and sealing.
  EXPECT_EQ(crypt_.ProtectStoreData(&i, &e, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.UnprotectStoreData(&e, &s, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.UnprotectStoreData(&i, &e, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.UnprotectStoreData(&i, &s, nullptr), kCryptMissingArgument);
  EXPECT_EQ(crypt_.BuildSealedData(&e, &s, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.BuildSealedData(&i, &e, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.OpenSealedData(&e, &out), kCryptMissingArgument);
  EXPECT_EQ(crypt_.OpenSealedData(&s, nullptr), kCryptMissingArgument);
  // None of the refused calls wrote to the shared output.
  EXPECT_EQ(out.pbData, nullptr);
  // Empty buffers free without complaint.
  EXPECT_EQ(crypt_.FreeBuffer(&out), kCryptSuccess);
  EXPECT_EQ(crypt_.FreeSystemBuffer(&out), kCryptSuccess);
}

TEST_F(CMSCryptTest, KeyedDigestReadsTheMessageBackwards) {
  // A little-endian counter is digested most significant byte first:
  // HMAC-SHA-1(key, big-endian counter), values from Python's hmac.
  Bytes key = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
               '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
  struct Case {
    std::uint32_t counter;
    const char* digest;
  } cases[] = {
      {0, "850379a13c803aed2affe02bcad8714e41783463"},
      {1, "b57d5af7ed12cc462ec79be7bb537c9b50a1134d"},
      {0x01020304, "0cf82f1465bf2f8c71453b1d1ad925601da09d53"},
  };
  for (const Case& c : cases) {
    Bytes message(4);
    // The counter as it lies in memory: little-endian.
    for (int b = 0; b < 4; ++b) message[b] = static_cast<BYTE>(c.counter >> (8 * b));
    DATA_BLOB k = Blob(key), m = Blob(message), out{0, nullptr};
    ASSERT_EQ(crypt_.KeyedDigest(&k, &m, &out), kCryptSuccess);
    EXPECT_EQ(Take(&out), FromHex(c.digest)) << c.counter;
  }

  // The limits: key 1..32 bytes, message 1..62 bytes.
  Bytes key32, message62;
  for (int i = 1; i <= 32; ++i) key32.push_back(static_cast<BYTE>(i));
  for (int i = 0; i < 62; ++i) message62.push_back(static_cast<BYTE>(i));
  DATA_BLOB k = Blob(key32), m = Blob(message62), out{0, nullptr};
  ASSERT_EQ(crypt_.KeyedDigest(&k, &m, &out), kCryptSuccess);
  EXPECT_EQ(Take(&out), FromHex("f452221853d66c90082e701bed252ccb375e44b6"));
  struct Limit {
    std::size_t keySize, messageSize;
    DWORD result;
  } limits[] = {{0, 4, kCryptMissingArgument}, {33, 4, kCryptMissingArgument},
                {1, 0, kCryptMissingArgument}, {1, 63, kCryptMissingArgument},
                {1, 1, kCryptSuccess},         {32, 62, kCryptSuccess}};
  for (const Limit& l : limits) {
    Bytes lk(l.keySize, 0x11), lm(l.messageSize, 0x22);
    DATA_BLOB kb = Blob(lk), mb = Blob(lm), digest{0, nullptr};
    EXPECT_EQ(crypt_.KeyedDigest(&kb, &mb, &digest), l.result) << l.keySize << "/" << l.messageSize;
    if (l.result == kCryptSuccess) {
      EXPECT_EQ(digest.cbData, 20u);
    }
    // Called after failures too, where the digest is still empty, which FreeBuffer accepts.
    crypt_.FreeBuffer(&digest);
  }
}

TEST_F(CMSCryptTest, ProtectWithEntropyUsesTheMachineScope) {
  Bytes data = {'c', 'o', 'd', 'e'}, entropy = {'k', 'e', 'y'}, other = {'k', 'e', 'z'};
  DATA_BLOB d = Blob(data), e = Blob(entropy), o = Blob(other), sealed{0, nullptr};
  // Unlike the store calls, this one reports success as a bool.
  ASSERT_TRUE(crypt_.ProtectWithEntropy(&e, &d, &sealed));
  Bytes blob = TakeSystem(&sealed);
  EXPECT_EQ(blob[5], 1) << "machine scope";
  // Another user's session (another home) opens it with the same entropy.
  ::setenv("XDG_DATA_HOME", (xel::test::TestRoot() / "other").c_str(), 1);
  DATA_BLOB in = Blob(blob), out{0, nullptr};
  ASSERT_TRUE(crypt_.UnprotectWithEntropy(&e, &in, &out));
  EXPECT_EQ(TakeSystem(&out), data);
  EXPECT_EQ(std::u16string(crypt_.LastDescription()), u"Data");
  // With the wrong entropy it fails and sets ERROR_INVALID_DATA as the last error.
  EXPECT_FALSE(crypt_.UnprotectWithEntropy(&o, &in, &out));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace xel::crypto
