// What the simulated hardware component (tests/hardware) and the DSKPP
// answering of xel-provisioning-service share: the shared test key and the
// derivations both sides make from it. For tests and evaluation only: the
// key is public, written below, and no real hardware component knows it,
// so nothing of it is part of the product.
//
// The exchange, as the simulated component and the service run it (K is the
// shared test key, H(k, x) HMAC-SHA-256):
//
//   component first message  M1 = "XEL-SIM-HELLO" | C1            (C1: 32 random bytes)
//   server hello extension   E1 = "XEL-SIM-SVP1" | S1 | H(K, "svp1" | C1 | S1)[0..16)
//   encrypted nonce          EN = R_C xor H(K, "nonce" | S1)[0..16)   (R_C: 16 random bytes)
//   component next message   M2 = "XEL-SIM-SVP2" | H(K, "svp2" | C1 | S1 | EN)
//   token key                KT = H(K, "Key generation" | R_C | R_S)[0..20)
//   server MAC               MAC = H(KT, "MAC" | R_S | time record | transcript digest)
//   final payload            F = "XEL-SIM-FINAL" | H(K, "final" | S1 | MAC)
//   wrapped secret           "XW1" | step | start (4) | IV (16) |
//                            KT xor H(K, "wrap" | IV)[0..20) | H(K, "tag" | all before)[0..8)
//
// The component's codes are RFC 4226 codes of KT at (time - start) / step.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace xel::simulated {

constexpr char kSharedKey[] = "XEL simulated component test key";
constexpr char kHelloMagic[] = "XEL-SIM-HELLO";
constexpr char kSvp1Magic[] = "XEL-SIM-SVP1";
constexpr char kSvp2Magic[] = "XEL-SIM-SVP2";
constexpr char kFinalMagic[] = "XEL-SIM-FINAL";
constexpr char kWrapMagic[] = "XW1";
constexpr std::size_t kChallengeSize = 32;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTokenKeySize = 20;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kTagSize = 8;
constexpr std::size_t kWrappedSize = 3 + 1 + 4 + kIvSize + kTokenKeySize + kTagSize;

inline std::string Mac(std::string_view key, std::string_view data,
                       const EVP_MD* md = EVP_sha256()) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

inline std::string SharedMac(std::string_view data) {
  return Mac(std::string_view(kSharedKey, sizeof kSharedKey - 1), data);
}

inline std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

inline std::string Svp1Proof(std::string_view c1, std::string_view s1) {
  return SharedMac("svp1" + std::string(c1) + std::string(s1)).substr(0, 16);
}
inline std::string NonceMask(std::string_view s1) {
  return SharedMac("nonce" + std::string(s1)).substr(0, kNonceSize);
}
inline std::string Svp2Proof(std::string_view c1, std::string_view s1, std::string_view en) {
  return SharedMac("svp2" + std::string(c1) + std::string(s1) + std::string(en));
}
inline std::string TokenKey(std::string_view rc, std::string_view rs) {
  return SharedMac("Key generation" + std::string(rc) + std::string(rs)).substr(0, kTokenKeySize);
}
inline std::string ServerMac(std::string_view tokenKey, std::string_view rs,
                             std::string_view timeRecord, std::string_view digest) {
  return Mac(tokenKey, "MAC" + std::string(rs) + std::string(timeRecord) + std::string(digest));
}
inline std::string FinalProof(std::string_view s1, std::string_view mac) {
  return SharedMac("final" + std::string(s1) + std::string(mac));
}

// The six-digit RFC 4226 code of `key` at `counter`.
inline std::string Hotp(std::string_view key, std::uint64_t counter) {
  std::string message(8, '\0');
  for (int i = 7; i >= 0; --i, counter >>= 8)
    message[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xFF);
  const std::string mac = Mac(key, message, EVP_sha1());
  const auto* m = reinterpret_cast<const unsigned char*>(mac.data());
  const int offset = m[19] & 0xF;
  const std::uint32_t binary = (m[offset] & 0x7Fu) << 24 |
                               static_cast<std::uint32_t>(m[offset + 1]) << 16 |
                               static_cast<std::uint32_t>(m[offset + 2]) << 8 | m[offset + 3];
  // snprintf rather than std::to_string, whose digit table would be a
  // unique symbol that keeps the component from ever unloading.
  char text[8];
  std::snprintf(text, sizeof text, "%06u", binary % 1000000u);
  return text;
}

}  // namespace xel::simulated
