/*
 * Checks the platform crypto calls against known answers: one-shot and incremental hashes, HMAC
 * through both Hmac and a reusable HmacKey, and RC4 keystreams. It also covers random bytes with
 * wiping and constant-time comparison, and version 4 GUID creation and formatting. Helpers turn
 * each digest into lowercase hex so failures print readable text.
 */
#include "platform/crypt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace xel::platform {
namespace {

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte becomes two characters, high nibble first.
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string HashHex(HashAlg alg, const std::string& data) {
  // 64 bytes fits the largest digest. "failed" can never equal a hex digest, so a failing call
  // shows up as a mismatch.
  std::uint8_t out[64];
  if (!Hash(alg, data.data(), data.size(), out)) return "failed";
  return Hex(out, HashSize(alg));
}

std::string HmacHex(HashAlg alg, const std::string& key, const std::string& data) {
  std::uint8_t out[64];
  if (!Hmac(alg, key.data(), key.size(), data.data(), data.size(), out)) return "failed";
  return Hex(out, HashSize(alg));
}

// 0, 1, 2, ... n-1 as a key.
std::string Bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i);
  return out;
}

// Same order as the expected digests in the next test, which indexes both arrays together.
constexpr HashAlg kAll[] = {HashAlg::Sha1, HashAlg::Sha224, HashAlg::Sha256, HashAlg::Sha384,
                            HashAlg::Sha512};

TEST(Crypt, HashesOfAbcMatchFips180) {
  const char* expected[] = {
      "a9993e364706816aba3e25717850c26c9cd0d89d",
      "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
      "34c825a7",
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
      "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"};
  for (int i = 0; i < 5; ++i) {
    // Two hex characters per byte, so this ties HashSize to the length of each expected string.
    EXPECT_EQ(HashSize(kAll[i]) * 2, std::string(expected[i]).size());
    EXPECT_EQ(HashHex(kAll[i], "abc"), expected[i]) << i;

    // Fed in pieces, the incremental form gives the same digest.
    HashContext ctx(kAll[i]);
    ASSERT_TRUE(ctx.Update("a", 1));
    // An empty piece is accepted and changes nothing.
    ASSERT_TRUE(ctx.Update("", 0));
    ASSERT_TRUE(ctx.Update("bc", 2));
    std::uint8_t out[64];
    ASSERT_TRUE(ctx.Final(out));
    EXPECT_EQ(Hex(out, HashSize(kAll[i])), expected[i]);
    EXPECT_FALSE(ctx.Update("x", 1)) << "a finished context refuses more data";
    EXPECT_FALSE(ctx.Final(out));
  }
}

TEST(Crypt, HmacKnownAnswers) {
  const std::string key20(20, '\x0b');
  const std::string longKey80(80, '\xaa');
  const std::string longKey131(131, '\xaa');
  const std::string bigKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    HashAlg alg;
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      // RFC 2202, HMAC-SHA-1 cases 1, 2 and 6 (6: key longer than the block).
      {HashAlg::Sha1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HashAlg::Sha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HashAlg::Sha1, longKey80, bigKeyText, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 cases 1 and 6.
      {HashAlg::Sha224, key20, "Hi There",
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {HashAlg::Sha256, key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HashAlg::Sha384, key20, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
       "fa9cb6"},
      {HashAlg::Sha512, key20, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
       "a3f4e4be9d914eeb61f1702e696c203a126854"},
      {HashAlg::Sha224, longKey131, bigKeyText,
       "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
      {HashAlg::Sha256, longKey131, bigKeyText,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HashAlg::Sha384, longKey131, bigKeyText,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
       "f44952"},
      {HashAlg::Sha512, longKey131, bigKeyText,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
       "6a1e5295e64f73f63f0aec8b915a985d786598"},
      // Keys exactly one block long are used as they are; one byte more and
      // they are hashed first (64-byte blocks for SHA-1, 128 for SHA-512).
      {HashAlg::Sha1, Bytes(64), "block edge", "4e18fd8c649c30afeaeed4de368e1baeea7c280e"},
      {HashAlg::Sha1, Bytes(65), "block edge", "f0d44332a75c99fd21952fe505ac8aa28e66b307"},
      {HashAlg::Sha512, Bytes(128), "block edge",
       "d81f91913fdcadbab48830325aa7028cc3fa889e3aacc5fa575950d3034093a1b1fe479f3232c866b5609a962f"
       "e29f375017d9c60f108de5556acd782d3727ce"},
      {HashAlg::Sha512, Bytes(129), "block edge",
       "3f78ac73cdfd6d4acf4a16499f2699dbb60804665f9e7371de232b310d8d6cb05a4d66924729a084bc90368ea6"
       "b9a7a5c4e9afed7f1fdaf39dd4d2b6e5aa0bdd"},
      // An empty key and empty data are valid HMAC inputs.
      {HashAlg::Sha1, "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  // A kept key gives the same MACs, again and again, and one object keyed
  // anew for every case never mixes in the previous key.
  HmacKey rekeyed;
  // Each case checks the one-shot Hmac, then rekeys the shared HmacKey and computes twice. A Mac
  // call must therefore not consume the prepared key state, and a new key must replace the old one
  // whatever the algorithm.
  for (const auto& c : cases) {
    EXPECT_EQ(HmacHex(c.alg, c.key, c.data), c.mac) << c.mac;
    ASSERT_TRUE(rekeyed.SetKey(c.alg, c.key.data(), c.key.size())) << c.mac;
    for (int round = 0; round < 2; ++round) {
      std::uint8_t mac[64] = {};
      ASSERT_TRUE(rekeyed.Mac(c.data.data(), c.data.size(), mac)) << c.mac;
      EXPECT_EQ(Hex(mac, HashSize(c.alg)), c.mac) << round;
    }
  }
  // After Clear there is no key and Mac refuses. SetKey with a value outside the algorithm enum
  // fails without leaving a key.
  rekeyed.Clear();
  std::uint8_t cleared[20];
  EXPECT_FALSE(rekeyed.HasKey());
  EXPECT_FALSE(rekeyed.Mac("x", 1, cleared));
  EXPECT_FALSE(rekeyed.SetKey(static_cast<HashAlg>(9), "k", 1));
  EXPECT_FALSE(rekeyed.HasKey());
  std::uint8_t out[20];
  // A null key with a non-zero length is refused, as is an unknown algorithm.
  EXPECT_FALSE(Hmac(HashAlg::Sha1, nullptr, 4, "x", 1, out));
  EXPECT_FALSE(Hmac(static_cast<HashAlg>(9), "k", 1, "x", 1, out));
}

TEST(Crypt, HmacFromManyThreadsAgrees) {
  // The shared, pre-fetched HMAC state must not be written by a call.
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      std::string key = "key" + std::to_string(t);
      std::string first = HmacHex(HashAlg::Sha256, key, "message");
      for (int i = 0; i < 500; ++i) {
        if (HmacHex(HashAlg::Sha256, key, "message") != first) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0);
  // Different keys must give different MACs, so the agreement above cannot come from the key being
  // ignored.
  EXPECT_NE(HmacHex(HashAlg::Sha256, "key0", "message"),
            HmacHex(HashAlg::Sha256, "key1", "message"));
}

TEST(Crypt, Rc4KeystreamsOfRfc6229) {
  // A 40-bit key fails unless the key length is set explicitly (the cipher's
  // default is 128 bits).
  struct Case {
    std::vector<std::uint8_t> key;
    const char* stream;
  } cases[] = {
      {{1, 2, 3, 4, 5}, "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "9ac7cc9a609d1ef7b2932899cde41b97"},
  };
  for (const auto& c : cases) {
    // The data is half as many bytes as the hex string has characters. Zero-filled data makes the
    // output the bare keystream, since RC4 combines keystream and data by XOR.
    std::vector<std::uint8_t> data(std::string(c.stream).size() / 2, 0);
    ASSERT_TRUE(Rc4(c.key.data(), c.key.size(), data.data(), data.size()));
    EXPECT_EQ(Hex(data.data(), data.size()), c.stream);
  }
  std::string text = "attack at dawn";
  std::string copy = text;
  ASSERT_TRUE(Rc4("Secret", 6, copy.data(), copy.size()));
  EXPECT_NE(copy, text);
  // Running the same key over the data again undoes the first pass.
  ASSERT_TRUE(Rc4("Secret", 6, copy.data(), copy.size()));
  EXPECT_EQ(copy, text);
  EXPECT_FALSE(Rc4("", 0, copy.data(), copy.size())) << "an empty key is refused";
}

TEST(Crypt, RandomWipeAndCompare) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  // Two independent 32-byte random values matching is vanishingly unlikely, so a match points at
  // the generator.
  EXPECT_FALSE(ConstantTimeEqual(a, b, sizeof a));
  EXPECT_TRUE(ConstantTimeEqual(a, a, sizeof a));
  SecureZero(a, sizeof a);
  for (std::uint8_t byte : a) EXPECT_EQ(byte, 0);
  // A zero-length request with no buffer succeeds.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(Crypt, GuidsAreVersion4AndFormatLikeWindows) {
  GUID g1{}, g2{};
  ASSERT_EQ(CoCreateGuid(&g1), S_OK);
  ASSERT_EQ(CoCreateGuid(&g2), S_OK);
  // The version sits in the top four bits of Data3. The top two bits of Data4[0] must be binary
  // 10, the standard variant.
  EXPECT_EQ(g1.Data3 >> 12, 4);
  EXPECT_EQ(g1.Data4[0] & 0xC0, 0x80);
  // A match in all of the first three fields counts as a repeat.
  EXPECT_FALSE(g1.Data1 == g2.Data1 && g1.Data2 == g2.Data2 && g1.Data3 == g2.Data3);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);

  GUID fixed{0x0123ABCDu, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  char16_t text[39];
  // 38 characters of text plus a terminator need 39 units, and the returned count includes the
  // terminator. One unit less returns 0.
  ASSERT_EQ(StringFromGUID2(fixed, text, 39), 39);
  // Data1 to Data3 print as numbers, and Data4's eight bytes print in order, split two and six.
  EXPECT_EQ(std::u16string(text), u"{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  EXPECT_EQ(StringFromGUID2(fixed, text, 38), 0);
}

}  // namespace
}  // namespace xel::platform
