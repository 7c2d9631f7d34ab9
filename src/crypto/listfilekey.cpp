/*
 * Holds the list file's built-in key seed and IV, and derives the list file's master key from the
 * seed. The derivation runs the Rijndael key schedule and folds its first round-key words into the
 * output bytes.
 */
#include "crypto/listfilekey.h"

#include "crypto/rijndael.h"

namespace xel::crypto {

const char kListFileKeySeed[73] =
    "nNX50Thxwnpglos@g7^eK;W8hHd/_LmzlrxSDcz4zBN-UUAdvmV9nygZYcFX:-b;o-zVN.6Y";

const std::uint8_t kListFileIv[kListFileIvSize] = {'6', '4', '4', '4', '0', '7', '4', '9',
                                                   '4', '7', '0', '8', '1', '1', '5', 0};

static_assert(sizeof(kListFileKeySeed) == 73, "the seed is 72 characters");

bool DeriveListFileMasterKey(std::string_view seed, std::uint8_t out[kListFileMasterKeySize]) {
  if (seed.size() < kListFileMasterKeySize) return false;
  const char zeroChain[CRijndael::kMaxBlockSize] = {};
  CRijndael rijndael;
  // Key and block length are both 32, so only the seed's first 32 bytes enter the schedule.
  rijndael.ExpandKey(seed.data(), zeroChain, 32, 32);
  const std::uint32_t* w = rijndael.EncryptionRoundKey(0);    // W0..W7
  const std::uint32_t x = rijndael.EncryptionRoundKey(1)[0];  // W8
  for (int i = 0; i < 8; ++i) {
    // The sum wraps modulo 2^32. Each word is then written low byte first, so a word 0x11223344
    // becomes bytes 44 33 22 11.
    const std::uint32_t word = i == 0 ? static_cast<std::uint32_t>(w[0] + x) : w[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return true;
}

void ListFileMasterKey(std::uint8_t out[kListFileMasterKeySize]) {
  (void)DeriveListFileMasterKey(kListFileKeySeed, out);
}

}  // namespace xel::crypto
