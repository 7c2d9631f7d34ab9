// Rijndael key expansion for key lengths and block sizes of 16, 24 and 32
// bytes. Only the schedule is provided: the list-file master key is derived
// from it, and nothing here encrypts.
#pragma once

#include <cstdint>

namespace xel::crypto {

class CRijndael {
 public:
  static constexpr int kMaxBlockSize = 32;
  static constexpr int kMaxRounds = 14;

  CRijndael() = default;
  CRijndael(const CRijndael&) = delete;
  CRijndael& operator=(const CRijndael&) = delete;
  // Wipes the round keys and chain blocks.
  virtual ~CRijndael();

  // Expands `key` (keyLength bytes) for blocks of blockSize bytes and copies
  // `chain` (blockSize bytes; null means all zero) into both chain blocks.
  // Throws std::invalid_argument, checked in this order: "Empty key" (null
  // key), "Incorrect key length" (not 16, 24 or 32), "Incorrect block length"
  // (not 16, 24 or 32). The round keys belong to this object, so expansions
  // on different objects may run on different threads at once.
  void ExpandKey(const char* key, const char* chain, int keyLength = 16, int blockSize = 16);

  bool IsKeyInitialized() const { return keyInitialized_; }
  int KeyLength() const { return keyLength_; }
  int BlockSize() const { return blockSize_; }
  // 6 + the larger of key length and block size in 32-bit words.
  int Rounds() const { return rounds_; }

  // Round key `round` (0 .. Rounds()) as BlockSize() / 4 words; each word
  // holds four key bytes, the first byte most significant.
  const std::uint32_t* EncryptionRoundKey(int round) const { return ke_[round]; }
  // The decryption schedule: the encryption round keys in reverse round
  // order, InvMixColumns applied to all but the first and the last.
  const std::uint32_t* DecryptionRoundKey(int round) const { return kd_[round]; }

  const char* InitialChain() const { return chain0_; }
  const char* Chain() const { return chain_; }

 private:
  bool keyInitialized_ = false;
  std::uint32_t kd_[kMaxRounds + 1][kMaxBlockSize / 4] = {};
  int keyLength_ = 0;
  int blockSize_ = 0;
  int rounds_ = 0;
  char chain0_[kMaxBlockSize] = {};
  char chain_[kMaxBlockSize] = {};
  std::uint32_t ke_[kMaxRounds + 1][kMaxBlockSize / 4] = {};
};

}  // namespace xel::crypto
