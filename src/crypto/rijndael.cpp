/*
 * Builds the Rijndael S-box at compile time from GF(2^8) arithmetic and uses it in ExpandKey to
 * make the encryption and decryption round keys for every combination of 16-, 24- and 32-byte keys
 * and blocks. The round-key accessors return meaningful words only after ExpandKey has run. The
 * destructor wipes all key material and both chain blocks.
 */
#include "crypto/rijndael.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/crypt.h"

namespace xel::crypto {

namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  // Shift-and-add multiplication in GF(2^8): each doubling of `a` is reduced with 0x1b when its
  // top bit falls off. For example, Mul(0x80, 2) = 0x1b.
  std::uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return product;
}

// The S-box, built from its definition (multiplicative inverse, then the
// affine map) rather than typed in. Inverses come from powers of the
// generator 3: inverse(3^i) = 3^(255 - i).
constexpr std::array<std::uint8_t, 256> MakeSbox() {
  std::array<std::uint8_t, 255> power{};
  std::array<int, 256> logarithm{};
  std::uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    power[static_cast<std::size_t>(i)] = x;
    logarithm[x] = i;
    x = Mul(x, 3);
  }
  std::array<std::uint8_t, 256> box{};
  for (int v = 0; v < 256; ++v) {
    // Zero has no inverse and is mapped to 0. The modulo turns log 0 (v = 1) into index 0, so the
    // inverse of 1 is 1.
    const std::uint8_t inverse =
        v == 0
            ? 0
            : power[static_cast<std::size_t>((255 - logarithm[static_cast<std::size_t>(v)]) % 255)];
    std::uint8_t s = inverse;
    std::uint8_t r = inverse;
    // XOR of the byte with its four left rotations, then 0x63. For v = 1: 1^2^4^8^16 = 0x1f, and
    // 0x1f ^ 0x63 = 0x7c, which matches the check below.
    for (int i = 0; i < 4; ++i) {
      r = static_cast<std::uint8_t>((r << 1) | (r >> 7));
      s ^= r;
    }
    box[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(s ^ 0x63);
  }
  return box;
}

constexpr std::array<std::uint8_t, 256> kSbox = MakeSbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed &&
              kSbox[0xff] == 0x16);

std::uint32_t SubWord(std::uint32_t w) {
  return static_cast<std::uint32_t>(kSbox[w >> 24]) << 24 |
         static_cast<std::uint32_t>(kSbox[(w >> 16) & 0xff]) << 16 |
         static_cast<std::uint32_t>(kSbox[(w >> 8) & 0xff]) << 8 | kSbox[w & 0xff];
}

// Rotates the bytes one place towards the most significant end.
std::uint32_t RotWord(std::uint32_t w) { return (w << 8) | (w >> 24); }

std::uint32_t InvMixColumn(std::uint32_t w) {
  const std::uint8_t a0 = static_cast<std::uint8_t>(w >> 24);
  const std::uint8_t a1 = static_cast<std::uint8_t>(w >> 16);
  const std::uint8_t a2 = static_cast<std::uint8_t>(w >> 8);
  const std::uint8_t a3 = static_cast<std::uint8_t>(w);
  const std::uint8_t b0 = Mul(a0, 0x0e) ^ Mul(a1, 0x0b) ^ Mul(a2, 0x0d) ^ Mul(a3, 0x09);
  const std::uint8_t b1 = Mul(a0, 0x09) ^ Mul(a1, 0x0e) ^ Mul(a2, 0x0b) ^ Mul(a3, 0x0d);
  const std::uint8_t b2 = Mul(a0, 0x0d) ^ Mul(a1, 0x09) ^ Mul(a2, 0x0e) ^ Mul(a3, 0x0b);
  const std::uint8_t b3 = Mul(a0, 0x0b) ^ Mul(a1, 0x0d) ^ Mul(a2, 0x09) ^ Mul(a3, 0x0e);
  return static_cast<std::uint32_t>(b0) << 24 | static_cast<std::uint32_t>(b1) << 16 |
         static_cast<std::uint32_t>(b2) << 8 | b3;
}

bool ValidLength(int length) { return length == 16 || length == 24 || length == 32; }

}  // namespace

CRijndael::~CRijndael() {
  platform::SecureZero(ke_, sizeof(ke_));
  platform::SecureZero(kd_, sizeof(kd_));
  platform::SecureZero(chain0_, sizeof(chain0_));
  platform::SecureZero(chain_, sizeof(chain_));
}

void CRijndael::ExpandKey(const char* key, const char* chain, int keyLength, int blockSize) {
  if (key == nullptr) throw std::invalid_argument("Empty key");
  if (!ValidLength(keyLength)) throw std::invalid_argument("Incorrect key length");
  if (!ValidLength(blockSize)) throw std::invalid_argument("Incorrect block length");

  // Every check above runs before any member is written, so a call that throws leaves the previous
  // schedule intact.
  keyLength_ = keyLength;
  blockSize_ = blockSize;
  const int nk = keyLength / 4;
  const int nb = blockSize / 4;
  // For example, a 16-byte key with 16-byte blocks gives 10 rounds and 44 words; 32 and 32 give 14
  // rounds and 120 words, which fills `w`.
  rounds_ = 6 + std::max(nk, nb);

  // The schedule as one run of words, cut into round keys of nb words.
  std::uint32_t w[(kMaxRounds + 1) * (kMaxBlockSize / 4)] = {};
  const int total = nb * (rounds_ + 1);
  for (int i = 0; i < nk; ++i) {
    const auto* k = reinterpret_cast<const unsigned char*>(key) + 4 * i;
    w[i] = static_cast<std::uint32_t>(k[0]) << 24 | static_cast<std::uint32_t>(k[1]) << 16 |
           static_cast<std::uint32_t>(k[2]) << 8 | k[3];
  }
  // rcon doubles in GF(2^8) at each full key length: 01, 02, 04, ..., 80, 1b, 36.
  std::uint8_t rcon = 0x01;
  for (int i = nk; i < total; ++i) {
    std::uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = SubWord(RotWord(temp)) ^ (static_cast<std::uint32_t>(rcon) << 24);
      rcon = Mul(rcon, 0x02);
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }

  // Cleared so that columns from an earlier, larger expansion are not left behind.
  std::memset(ke_, 0, sizeof(ke_));
  std::memset(kd_, 0, sizeof(kd_));
  for (int r = 0; r <= rounds_; ++r) {
    for (int j = 0; j < nb; ++j) {
      ke_[r][j] = w[r * nb + j];
      const std::uint32_t word = w[(rounds_ - r) * nb + j];
      // The decryption key for round r is encryption round rounds - r, with InvMixColumns applied
      // to all but the two end rounds.
      kd_[r][j] = (r == 0 || r == rounds_) ? word : InvMixColumn(word);
    }
  }
  platform::SecureZero(w, sizeof(w));

  std::memset(chain0_, 0, sizeof(chain0_));
  if (chain != nullptr) std::memcpy(chain0_, chain, static_cast<std::size_t>(blockSize));
  std::memcpy(chain_, chain0_, sizeof(chain_));
  keyInitialized_ = true;
}

}  // namespace xel::crypto
