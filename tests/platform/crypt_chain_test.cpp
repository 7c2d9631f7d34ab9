/*
 * Checks that HashChain over n rounds equals Hash applied n times, each digest fed back as the
 * next input. It covers SHA-1, SHA-256 and SHA-512 up to 40 rounds, and checks refusal of zero
 * rounds and of a null input with a non-zero length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/crypt.h"

namespace xel::platform {
namespace {

TEST(CryptChain, EqualsTheDigestAppliedRoundByRound) {
  for (HashAlg alg : {HashAlg::Sha1, HashAlg::Sha256, HashAlg::Sha512}) {
    const std::size_t size = HashSize(alg);
    std::string link = "domain and salt";
    for (std::uint32_t rounds = 1; rounds <= 40; ++rounds) {
      // 64 bytes fits the largest digest, SHA-512's.
      std::uint8_t step[64];
      ASSERT_TRUE(Hash(alg, link.data(), link.size(), step));
      link.assign(reinterpret_cast<const char*>(step), size);
      std::uint8_t chained[64];
      ASSERT_TRUE(HashChain(alg, "domain and salt", 15, rounds, chained));
      EXPECT_EQ(std::memcmp(chained, step, size), 0) << rounds;
    }
  }
  std::uint8_t out[32] = {1};
  EXPECT_FALSE(HashChain(HashAlg::Sha256, "x", 1, 0, out)) << "no rounds, no digest";
  // A refused call leaves the output buffer as it was.
  EXPECT_EQ(out[0], 1);
  EXPECT_TRUE(HashChain(HashAlg::Sha256, nullptr, 0, 1, out));
  EXPECT_EQ(out[0], 0xe3) << "SHA-256 of nothing";
  EXPECT_FALSE(HashChain(HashAlg::Sha256, nullptr, 3, 1, out));
}

}  // namespace
}  // namespace xel::platform
