/*
 * Checks CRijndael's key schedule and the list-file key helpers against FIPS-197 values and
 * independently computed words. Each test first calls ExpandKey, which turns IsKeyInitialized on,
 * and then reads the round keys back as one flat run of words through Schedule. Other tests check
 * that the decryption keys mirror the encryption keys, and the order in which argument errors are
 * reported. They also check that a refused expansion keeps the old state, how the chain is copied,
 * that objects keep their own state across threads, and how DeriveListFileMasterKey turns a seed
 * into a 32-byte master key.
 */
#include "crypto/rijndael.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/listfilekey.h"

namespace xel::crypto {
namespace {

// Turns hex pairs into bytes. A space costs one step: the decrement plus the loop's += 2 moves i
// forward by one. So "ab cd" reads "ab" at 0, meets the space at 2, resumes at 3 and reads "cd". A
// trailing odd digit is dropped, because the loop needs i + 1 inside the string.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Each word is eight hex digits plus one separator, so words start 9 characters apart: "2b7e1516
// 28aed2a6" yields words at 0 and 9.
std::vector<std::uint32_t> Words(const std::string& hex) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 9) {
    out.push_back(static_cast<std::uint32_t>(std::stoul(hex.substr(i, 8), nullptr, 16)));
  }
  return out;
}

// The schedule as one run of words, round key after round key.
std::vector<std::uint32_t> Schedule(const CRijndael& r) {
  std::vector<std::uint32_t> out;
  // There are Rounds() + 1 round keys of BlockSize() / 4 words each; a 16-byte key and block give
  // 11 × 4 = 44 words, w0 .. w43.
  for (int round = 0; round <= r.Rounds(); ++round) {
    for (int j = 0; j < r.BlockSize() / 4; ++j) out.push_back(r.EncryptionRoundKey(round)[j]);
  }
  return out;
}

// The key-expansion examples of FIPS-197 Appendix A: every word w0 .. w(4Nr+3).
TEST(Rijndael, Fips197KeyExpansionExamples) {
  // Each case pairs a key with its expected round count and its whole expected schedule as spaced
  // hex words.
  struct Case {
    const char* key;
    int rounds;
    const char* words;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 10,
       "2b7e1516 28aed2a6 abf71588 09cf4f3c a0fafe17 88542cb1 23a33939 2a6c7605 f2c295f2 "
       "7a96b943 5935807a 7359f67f 3d80477d 4716fe3e 1e237e44 6d7a883b ef44a541 a8525b7f "
       "b671253b db0bad00 d4d1c6f8 7c839d87 caf2b8bc 11f915bc 6d88a37a 110b3efd dbf98641 "
       "ca0093fd 4e54f70e 5f5fc9f3 84a64fb2 4ea6dc4f ead27321 b58dbad2 312bf560 7f8d292f "
       "ac7766f3 19fadc21 28d12941 575c006e d014f9a8 c9ee2589 e13f0cc8 b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12,
       "8e73b0f7 da0e6452 c810f32b 809079e5 62f8ead2 522c6b7b fe0c91f7 2402f5a5 ec12068e "
       "6c827f6b 0e7a95b9 5c56fec2 4db7b4bd 69b54118 85a74796 e92538fd e75fad44 bb095386 "
       "485af057 21efb14f a448f6d9 4d6dce24 aa326360 113b30e6 a25e7ed5 83b1cf9a 27f93943 "
       "6a94f767 c0a69407 d19da4e1 ec1786eb 6fa64971 485f7032 22cb8755 e26d1352 33f0b7b3 "
       "40beeb28 2f18a259 6747d26b 458c553e a7e1466c 9411f1df 821f750a ad07d753 ca400538 "
       "8fcc5006 282d166a bc3ce7b5 e98ba06f 448c773c 8ecc7204 01002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14,
       "603deb10 15ca71be 2b73aef0 857d7781 1f352c07 3b6108d7 2d9810a3 0914dff4 9ba35411 "
       "8e6925af a51a8b5f 2067fcde a8b09c1a 93d194cd be49846e b75d5b9a d59aecb8 5bf3c917 "
       "fee94248 de8ebe96 b5a9328a 2678a647 98312229 2f6c79b3 812c81ad dadf48ba 24360af2 "
       "fab8b464 98c5bfc9 bebd198e 268c3ba7 09e04214 68007bac b2df3316 96e939e4 6c518d80 "
       "c814e204 76a9fb8a 5025c02d 59c58239 de136967 6ccc5a71 fa256395 9674ee15 5886ca5d "
       "2e2f31d7 7e0af1fa 27cf73c3 749c47ab 18501dda e2757e4f 7401905a cafaaae3 e4d59b34 "
       "9adf6ace bd10190d fe4890d1 e6188d0b 046df344 706c631e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string key = Unhex(c.key);
    CRijndael r;
    EXPECT_FALSE(r.IsKeyInitialized());
    // The arguments are key, chain, key length in bytes and block size in bytes. Block 16 is AES
    // proper, where key lengths 16, 24 and 32 give 10, 12 and 14 rounds.
    r.ExpandKey(key.data(), nullptr, static_cast<int>(key.size()), 16);
    EXPECT_TRUE(r.IsKeyInitialized());
    EXPECT_EQ(r.KeyLength(), static_cast<int>(key.size()));
    EXPECT_EQ(r.BlockSize(), 16);
    EXPECT_EQ(r.Rounds(), c.rounds);
    // Comparing whole vectors checks the word count, 4 × (rounds + 1), as well as every word.
    EXPECT_EQ(Schedule(r), Words(c.words));
  }
}

// Larger blocks: more rounds, and the same run of schedule words cut into
// longer round keys. Last words from an independent implementation.
TEST(Rijndael, BlockSizesSetRoundsAndCutTheSchedule) {
  const std::string k16 = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string k24 = Unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  const std::string k32 = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  struct Case {
    const std::string* key;
    int blockSize;
    int rounds;
    std::uint32_t lastWord;
  } cases[] = {
      {&k16, 24, 12, 0},          {&k16, 32, 14, 0x0556aa54}, {&k24, 32, 14, 0xc985899b},
      {&k32, 24, 14, 0x21d333db}, {&k24, 24, 12, 0},          {&k32, 32, 14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key->size()) + "/" + std::to_string(c.blockSize));
    CRijndael r;
    r.ExpandKey(c.key->data(), nullptr, static_cast<int>(c.key->size()), c.blockSize);
    EXPECT_EQ(r.Rounds(), c.rounds);
    std::vector<std::uint32_t> words = Schedule(r);
    // For example, a 24-byte block with 12 rounds gives 6 × 13 = 78 words.
    ASSERT_EQ(words.size(), static_cast<std::size_t>(c.blockSize / 4 * (c.rounds + 1)));
    if (c.lastWord != 0) {
      EXPECT_EQ(words.back(), c.lastWord);
    }
    // The first words agree with the 16-byte-block schedule of the same key.
    CRijndael aes;
    aes.ExpandKey(c.key->data(), nullptr, static_cast<int>(c.key->size()), 16);
    std::vector<std::uint32_t> aesWords = Schedule(aes);
    // std::equal walks only aesWords (44, 52 or 60 words), so this checks that the larger-block
    // schedule starts with the AES schedule of the same key.
    EXPECT_TRUE(std::equal(aesWords.begin(), aesWords.end(), words.begin()));
  }
}

// Multiplies by 2 in GF(2^8) modulo x^8+x^4+x^3+x+1: shift left and, if the top bit fell off, xor
// 0x1b. For example, 0x80 gives 0x100 ^ 0x1b, which the cast cuts to 0x1b.
std::uint8_t Xtime(std::uint8_t a) {
  return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// MixColumns of one column, the forward transform that undoes InvMixColumns.
std::uint32_t MixColumn(std::uint32_t w) {
  // The column's bytes are taken from the most to the least significant byte of w.
  std::uint8_t a[4] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                       static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    std::uint8_t x0 = a[i], x1 = a[(i + 1) % 4], x2 = a[(i + 2) % 4], x3 = a[(i + 3) % 4];
    // Row i is 2·a[i] ⊕ 3·a[i+1] ⊕ a[i+2] ⊕ a[i+3], with 3·x computed as Xtime(x) ⊕ x.
    b[i] = static_cast<std::uint8_t>(Xtime(x0) ^ (Xtime(x1) ^ x1) ^ x2 ^ x3);
  }
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

TEST(Rijndael, DecryptionKeysAreReversedWithInvMixColumns) {
  const std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  CRijndael aes;
  aes.ExpandKey(key.data(), nullptr, 16, 16);
  // Two rounds computed by an independent implementation.
  EXPECT_EQ(std::vector<std::uint32_t>(aes.DecryptionRoundKey(1), aes.DecryptionRoundKey(1) + 4),
            Words("0c7b5a63 1319eafe b0398890 664cfbb4"));
  EXPECT_EQ(std::vector<std::uint32_t>(aes.DecryptionRoundKey(9), aes.DecryptionRoundKey(9) + 4),
            Words("2b3708a7 f262d405 bc3ebdbf 4b617d62"));

  const std::string key32(32, '\x5a');
  // One 32-byte buffer of 0x5a serves all three key lengths, crossed with all three block sizes.
  for (int keyLength : {16, 24, 32}) {
    for (int blockSize : {16, 24, 32}) {
      SCOPED_TRACE(std::to_string(keyLength) + "/" + std::to_string(blockSize));
      CRijndael r;
      r.ExpandKey(key32.data(), nullptr, keyLength, blockSize);
      const int nr = r.Rounds();
      for (int round = 0; round <= nr; ++round) {
        for (int j = 0; j < blockSize / 4; ++j) {
          std::uint32_t dk = r.DecryptionRoundKey(round)[j];
          std::uint32_t ek = r.EncryptionRoundKey(nr - round)[j];
          // Decryption round r holds encryption round nr − r. The inner rounds went through
          // InvMixColumns, so MixColumn must restore the encryption word; the first and last
          // rounds are compared unchanged.
          EXPECT_EQ((round == 0 || round == nr) ? dk : MixColumn(dk), ek) << round << "," << j;
        }
      }
    }
  }
}

TEST(Rijndael, ArgumentErrorsInTheirOrder) {
  // Only the first three bytes are nonzero; the rest are zero-initialised.
  const char key[32] = {1, 2, 3};
  struct Case {
    const char* key;
    int keyLength;
    int blockSize;
    const char* message;
  } cases[] = {
      {nullptr, 20, 20, "Empty key"},           {key, 20, 20, "Incorrect key length"},
      {key, 0, 16, "Incorrect key length"},     {key, 33, 16, "Incorrect key length"},
      {key, 16, 20, "Incorrect block length"},  {key, 32, 8, "Incorrect block length"},
      {key, 24, -16, "Incorrect block length"},
  };
  CRijndael r;
  const char chain[32] = {9};
  r.ExpandKey(key, chain, 16, 16);
  // Keeps one word of the last AES round key, to see whether refused calls overwrite the schedule.
  const std::uint32_t first = r.EncryptionRoundKey(10)[3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // Every case must throw; the loop compares the message text exactly.
      r.ExpandKey(c.key, nullptr, c.keyLength, c.blockSize);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A refused expansion leaves the previous one in place.
    EXPECT_TRUE(r.IsKeyInitialized());
    EXPECT_EQ(r.Rounds(), 10);
    EXPECT_EQ(r.EncryptionRoundKey(10)[3], first);
    EXPECT_EQ(r.Chain()[0], 9);
  }
}

TEST(Rijndael, ChainIsCopiedIntoBothBlocks) {
  const std::string key(16, 'k');
  std::string chain(32, '\0');
  for (int i = 0; i < 32; ++i) chain[static_cast<std::size_t>(i)] = static_cast<char>(i + 1);
  CRijndael r;
  r.ExpandKey(key.data(), chain.data(), 16, 24);
  // Both the initial chain and the working chain receive the first blockSize bytes, here 24 of the
  // 32.
  EXPECT_EQ(std::string(r.InitialChain(), 24), chain.substr(0, 24));
  EXPECT_EQ(std::string(r.Chain(), 24), chain.substr(0, 24));
  // A null chain is all zero.
  r.ExpandKey(key.data(), nullptr, 16, 32);
  EXPECT_EQ(std::string(r.InitialChain(), 32), std::string(32, '\0'));
  EXPECT_EQ(std::string(r.Chain(), 32), std::string(32, '\0'));
}

// Each object keeps its own round keys, so expansions on several threads at
// once do not disturb each other.
TEST(Rijndael, ConcurrentExpansionsStayApart) {
  // Reference schedules are built on the main thread before any worker starts, so the workers only
  // read them.
  CRijndael reference[4];
  std::string keys[4];
  for (int i = 0; i < 4; ++i) {
    keys[i] = std::string(32, static_cast<char>('a' + i));
    reference[i].ExpandKey(keys[i].data(), nullptr, 32, 32);
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop variable moves on while threads run; the other names
    // are captured by reference.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        CRijndael r;
        r.ExpandKey(keys[i].data(), nullptr, 32, 32);
        // Each thread counts in its own vector element, so no two threads write the same int.
        if (Schedule(r) != Schedule(reference[i])) ++mismatches[static_cast<std::size_t>(i)];
      }
    });
  }
  // Joining every thread first makes their counts visible before the check.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(ListFileKey, MasterKeyFromTheFirstScheduleWords) {
  std::uint8_t out[kListFileMasterKeySize];
  // FIPS-197 A.3 key: W8 = 9ba35411, so W0 becomes 603deb10 + 9ba35411 =
  // fbe13f21; every word is then written little-endian.
  const std::string fips =
      Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // The FIPS-197 A.3 key, which is 32 bytes long, is accepted as a seed.
  ASSERT_TRUE(DeriveListFileMasterKey(fips, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32),
            Unhex("213fe1fbbe71ca15f0ae732b81777d85072c351fd708613ba310982df4df1409"));

  // Our seed; the expected key comes from an independent implementation.
  const std::string ours =
      Unhex("2fdbc0b47868543067706e7740736f6c655e376738573b4b2f6448687a6d4c5f");
  // ListFileMasterKey takes no seed argument; its output must match ours, and below must match the
  // derivation of kListFileKeySeed with its tail replaced.
  ListFileMasterKey(out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), ours);
  // Only the first 32 characters count.
  std::string seed = kListFileKeySeed;
  ASSERT_EQ(seed.size(), 72u);
  // Overwrites the last 40 of the 72 characters with '#'; the derived key must not change.
  seed.replace(32, 40, 40, '#');
  ASSERT_TRUE(DeriveListFileMasterKey(seed, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), ours);

  std::uint8_t untouched[kListFileMasterKeySize] = {};
  // A 31-character seed is refused, and the output buffer keeps its zero bytes.
  EXPECT_FALSE(DeriveListFileMasterKey(seed.substr(0, 31), untouched));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(untouched), 32), std::string(32, '\0'));
}

TEST(ListFileKey, IvIsFifteenDigitsAndAZeroByte) {
  for (std::size_t i = 0; i < 15; ++i) {
    // The first 15 bytes must be ASCII digits and byte 15 a zero, 16 bytes in all.
    EXPECT_TRUE(kListFileIv[i] >= '0' && kListFileIv[i] <= '9') << i;
  }
  EXPECT_EQ(kListFileIv[15], 0);
}

}  // namespace
}  // namespace xel::crypto
