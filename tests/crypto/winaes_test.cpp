/*
 * Tests WinAESwithHMAC, which seals a plaintext into a ciphertext of the same length followed by a
 * 64-byte HMAC, and opens it only when the tag matches. A key and an IV enter through SetKey,
 * SetIv or SetKeyWithIv, and Encrypt and Decrypt fail until both are set. Both work in place on a
 * caller buffer whose capacity is checked against RequiredBufferSize. Seal and Open use one fresh
 * object per call. The tests compare their output with known answers, flip every bit, try other
 * keys and IVs, and run each failure path twice, once returning false and once throwing with
 * kFlagThrow. The last tests cover the constructor flags and the names CryptErrorName gives to
 * error codes.
 */
#include "crypto/winaes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/listfilekey.h"

namespace xel::crypto {
namespace {

using Bytes = std::vector<BYTE>;

// Reads hex pairs with no separators; a trailing odd digit is dropped.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Gives count consecutive byte values starting at from; the cast keeps the low 8 bits, so values
// past 255 wrap to 0.
Bytes Range(int from, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<BYTE>(from + i));
  return out;
}

// The flags every helper object is built with; ConstructorFlags shows the constructor keeps 17 as
// given.
constexpr DWORD kListFlags = 17;
// The list-file IV as a 16-byte vector, used as the default IV by Seal and Open.
const Bytes kIv(kListFileIv, kListFileIv + kListFileIvSize);

// Seals `plain` with a fresh object; empty on failure.
Bytes Seal(const Bytes& master, const Bytes& plain, const Bytes& iv = kIv) {
  WinAESwithHMAC envelope(nullptr, kListFlags);
  if (!envelope.SetKeyWithIv(master.data(), static_cast<DWORD>(master.size()), iv.data(),
                             static_cast<DWORD>(iv.size()))) {
    // An empty result cannot be mistaken for a success, since even a sealed empty plaintext is 64
    // bytes.
    return {};
  }
  Bytes buffer = plain;
  // The plaintext sits at the front and Encrypt works in place, so the buffer must first reach
  // RequiredBufferSize. For 43 bytes that is 48 + 64 = 112.
  buffer.resize(WinAESwithHMAC::RequiredBufferSize(static_cast<DWORD>(plain.size())));
  DWORD sealed = 0;
  if (!envelope.Encrypt(buffer.data(), static_cast<DWORD>(buffer.size()),
                        static_cast<DWORD>(plain.size()), &sealed)) {
    return {};
  }
  // A successful Encrypt also leaves the last error at ERROR_SUCCESS.
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  // The sealed length is the plaintext length plus 64, which can be up to 16 bytes less than the
  // capacity, so the buffer is cut down to it.
  buffer.resize(sealed);
  return buffer;
}

// Opens `sealed` with a fresh object: the plaintext, or false with the
// buffer as Decrypt left it.
bool Open(const Bytes& master, Bytes* buffer, const Bytes& iv = kIv) {
  WinAESwithHMAC envelope(nullptr, kListFlags);
  EXPECT_TRUE(envelope.SetKeyWithIv(master.data(), static_cast<DWORD>(master.size()), iv.data(),
                                    static_cast<DWORD>(iv.size())));
  // 12345 is a marker: a failed Decrypt must reset the length to 0, which the check below sees.
  DWORD plain = 12345;
  // The whole buffer is passed both as capacity and as the sealed length.
  if (!envelope.Decrypt(buffer->data(), static_cast<DWORD>(buffer->size()),
                        static_cast<DWORD>(buffer->size()), &plain)) {
    EXPECT_EQ(plain, 0u);
    return false;
  }
  // On success, plain is the sealed size minus 64.
  buffer->resize(plain);
  return true;
}

// Expected envelopes computed by an independent script (Python's hashlib and
// hmac, and a hand-written RC4): key = first 16 bytes of SHA-1(master |
// label length LE32 | label with its zero), RC4 of the plaintext, then
// HMAC-SHA-512 of the plaintext.
TEST(WinAESwithHMAC, KnownAnswers) {
  std::uint8_t listKey[kListFileMasterKeySize];
  ListFileMasterKey(listKey);
  const Bytes fox = {'T', 'h', 'e', ' ', 'q', 'u', 'i', 'c', 'k', ' ', 'b', 'r', 'o', 'w', 'n',
                     ' ', 'f', 'o', 'x', ' ', 'j', 'u', 'm', 'p', 's', ' ', 'o', 'v', 'e', 'r',
                     ' ', 't', 'h', 'e', ' ', 'l', 'a', 'z', 'y', ' ', 'd', 'o', 'g'};
  struct Case {
    const char* name;
    Bytes master;
    Bytes plain;
    std::string sealed;
  } cases[] = {
      {"16-byte key", Range(0, 16), fox,
       "67f799571335c65acd83905f6bc5828d107b6eab0ef86d34b7759f3431cb2610d14ebfdf"
       "f32d3d69aa23218686417dbfdf28a19fb4da8ccec93c1df678ee36cd997c1114ef3c036c"
       "aeb311dc642a2f80ee00732fe13f763c8aac19d1ebe696f7604b2b10cb61bdbe8b5d89"},
      {"list-file master key", Bytes(listKey, listKey + sizeof(listKey)), Range(0, 100),
       "f295b1b9d1e616f636c87d9672412fc4f8554ace8b1cadbee8ddfcd64a993099ebd8afbb"
       "8c4cae9b69f6c8e045fe99d065fceefbf16061dfd964dc3f878c0f798d2a13063af0bf93"
       "c2bd3f52b25fd6988ba87ecfc106bd8cc900cfc42db675350e648d34ba98bb437ee1797f"
       "a578cd03fffacd21f0f03bd47a5dcaf0da32d6184271263da9563d1661cbf90a2475bcf5"
       "6b3ac641610fd36d074ea7a277f020f2737d289f"},
      {"24-byte key, 0-byte plaintext",
       Range(100, 24),
       {},
       "7f34ad9a3566f0c905666cb115717774de215f08a50046d64b082202e306d41a63dd8ac3"
       "164ac4db40b29ff4066f35e261b9e3a93df9d7c591a28dc57b706891"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sealed = Seal(c.master, c.plain);
    // The ciphertext keeps the plaintext's length, since RC4 is a stream cipher, and the
    // HMAC-SHA-512 tag adds 64 bytes.
    EXPECT_EQ(sealed.size(), c.plain.size() + 64);
    EXPECT_EQ(sealed, FromHex(c.sealed));
    // Opening the known envelope in place must give back exactly the plaintext.
    ASSERT_TRUE(Open(c.master, &sealed));
    EXPECT_EQ(sealed, c.plain);
  }
}

TEST(WinAESwithHMAC, LabelLengthAndItsZeroByteAreDerived) {
  // A default-constructed object is enough here, since DeriveKey takes the master key directly and
  // needs no SetKey.
  WinAESwithHMAC envelope;
  const Bytes master = Range(0, 16);
  WinAESwithHMAC::DerivedKey withZero, withoutZero, authentication;
  // Lengths 11 and 10 differ only by the terminating zero of "encryption", yet give different
  // keys. So the label bytes are hashed as far as the given length reaches, and "authentication"
  // with its zero is 15.
  ASSERT_TRUE(envelope.DeriveKey(master.data(), 16, "encryption", 11, &withZero));
  ASSERT_TRUE(envelope.DeriveKey(master.data(), 16, "encryption", 10, &withoutZero));
  ASSERT_TRUE(envelope.DeriveKey(master.data(), 16, "authentication", 15, &authentication));
  auto bytes = [](const WinAESwithHMAC::DerivedKey& k) {
    return Bytes(k.bytes.begin(), k.bytes.end());
  };
  EXPECT_EQ(bytes(withZero), FromHex("243d24861f7b57980cc4637e7f1d6398"));
  EXPECT_EQ(bytes(withoutZero), FromHex("2fe5da455fbdf46d9c611d93d64ad211"));
  EXPECT_EQ(bytes(authentication), FromHex("c0204add769b161163c22ea25019aab6"));
}

TEST(WinAESwithHMAC, EveryFlippedBitIsRefusedAndTheBufferKept) {
  const Bytes master = Range(7, 32);
  const Bytes plain = Range(40, 37);
  const Bytes sealed = Seal(master, plain);
  ASSERT_EQ(sealed.size(), plain.size() + 64);
  // 37 + 64 = 101 sealed bytes give 808 single-bit flips, covering both ciphertext and tag.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes tampered = sealed;
    // bit / 8 picks the byte and bit % 8 the bit inside it: bit 9 flips 0x02 in byte 1.
    tampered[bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
    Bytes buffer = tampered;
    ASSERT_FALSE(Open(master, &buffer)) << "bit " << bit;
    EXPECT_EQ(platform::GetLastError(), NTE_BAD_HASH);
    // No unverified plaintext is left behind.
    ASSERT_EQ(buffer, tampered) << "bit " << bit;
  }
  // This object has only kFlagThrow set, without the bits of kListFlags.
  WinAESwithHMAC throwing(nullptr, WinAESwithHMAC::kFlagThrow);
  ASSERT_TRUE(throwing.SetKeyWithIv(master.data(), 32, kIv.data(), 16));
  Bytes buffer = sealed;
  // Flips the top bit of the last tag byte.
  buffer.back() ^= 0x80;
  // length starts at 1 so the check after the catch can see that it was zeroed even though Decrypt
  // threw.
  DWORD length = 1;
  try {
    (void)throwing.Decrypt(buffer.data(), static_cast<DWORD>(buffer.size()),
                           static_cast<DWORD>(buffer.size()), &length);
    ADD_FAILURE() << "no exception";
  } catch (const WinAESException& e) {
    EXPECT_STREQ(e.what(), "Decrypt(1): HMAC verifcation failed");
  }
  EXPECT_EQ(length, 0u);
}

TEST(WinAESwithHMAC, AnotherKeyFailsTheIvDoesNotEnterTheOutput) {
  const Bytes master = Range(1, 32);
  const Bytes plain = Range(0, 50);
  const Bytes sealed = Seal(master, plain);
  // Range(2, 32) has the same length but other bytes. Range(1, 16) and Range(1, 24) are prefixes
  // of the sealing key, so a shorter key sharing its first bytes must fail too.
  for (const Bytes& other : {Range(2, 32), Range(1, 16), Range(1, 24)}) {
    Bytes buffer = sealed;
    EXPECT_FALSE(Open(other, &buffer));
  }
  // The envelope carries no IV, and RC4 does not use one: another IV seals
  // the same bytes and opens them.
  Bytes otherIv = kIv;
  otherIv[0] ^= 1;
  // The same key under a different IV must give identical bytes.
  EXPECT_EQ(Seal(master, plain, otherIv), sealed);
  Bytes buffer = sealed;
  EXPECT_TRUE(Open(master, &buffer, otherIv));

  // Each operation starts the keystream afresh.
  WinAESwithHMAC envelope(nullptr, kListFlags);
  ASSERT_TRUE(envelope.SetKeyWithIv(master.data(), 32, kIv.data(), 16));
  // Two Encrypts on one object must both equal the fresh-object seal, so no keystream position
  // carries over between calls.
  for (int i = 0; i < 2; ++i) {
    Bytes again = plain;
    // For 50 bytes: 48 + 16 + 64 = 128.
    again.resize(WinAESwithHMAC::RequiredBufferSize(50));
    DWORD length = 0;
    ASSERT_TRUE(envelope.Encrypt(again.data(), static_cast<DWORD>(again.size()), 50, &length));
    again.resize(length);
    EXPECT_EQ(again, sealed);
  }
}

TEST(WinAESwithHMAC, RequiredBufferSize) {
  struct Case {
    DWORD plain, required;
  } cases[] = {{0, 80},
               {1, 80},
               {15, 80},
               {16, 96},
               {100, 176},
               {0xFFFFFFAFu, 0xFFFFFFF0u},
               {0xFFFFFFB0u, 0xFFFFFFFFu},
               {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    EXPECT_EQ(WinAESwithHMAC::RequiredBufferSize(c.plain), c.required) << c.plain;
  }
  // The capacity is checked against it exactly.
  const Bytes master = Range(0, 16);
  WinAESwithHMAC envelope(nullptr, kListFlags);
  ASSERT_TRUE(envelope.SetKeyWithIv(master.data(), 16, kIv.data(), 16));
  Bytes buffer(96);
  DWORD length = 0;
  // 16 plaintext bytes need 96 bytes of capacity, so 95 fails even though the output is only 80
  // bytes.
  EXPECT_FALSE(envelope.Encrypt(buffer.data(), 95, 16, &length));
  EXPECT_EQ(platform::GetLastError(), NTE_BUFFER_TOO_SMALL);
  EXPECT_TRUE(envelope.Encrypt(buffer.data(), 96, 16, &length));
  EXPECT_EQ(length, 80u);
}

// One failing call per message, in the order the checks run. Each is made
// twice: returning false, and throwing with kFlagThrow; both leave the same
// last error where one is given.
TEST(WinAESwithHMAC, FailureMessagesAndErrors) {
  const Bytes key32 = Range(0, 32), key20 = Range(0, 20), iv = kIv, iv8 = Range(0, 8);
  Bytes buffer(200);
  DWORD out = 0;
  using Setup = std::function<void(WinAESwithHMAC&)>;
  const Setup none = [](WinAESwithHMAC&) {};
  // The setup lambdas leave an object with no key, with a key only, or with a key and an IV. An
  // ASSERT inside them returns only from the lambda.
  const Setup keyOnly = [&](WinAESwithHMAC& e) { ASSERT_TRUE(e.SetKey(key32.data(), 32)); };
  const Setup ready = [&](WinAESwithHMAC& e) {
    ASSERT_TRUE(e.SetKeyWithIv(key32.data(), 32, iv.data(), 16));
  };
  // kAny marks calls whose last error and output length are not checked.
  constexpr DWORD kAny = 0xFFFFFFFFu;
  WinAESwithHMAC::DerivedKey derived;
  // Per method, the cases follow the order of the checks. SetKeyWithIv checks the key size before
  // the IV (a 20-byte key with a null IV reports the size). Encrypt checks the key, then a null
  // buffer, then capacity (79 < 80), then the IV. Decrypt checks the IV before any length, so zero
  // capacity reports the missing IV. It then checks the sealed length against 64, then against the
  // capacity (101 > 100), and then the tag of 64 zero bytes.
  struct Case {
    Setup setup;
    std::function<bool(WinAESwithHMAC&)> call;
    const char* message;
    DWORD error;
  } cases[] = {
      {none, [&](auto& e) { return e.DeriveKey(nullptr, 32, "x", 2, &derived); },
       "DeriveKey: Key buffer is NULL", kAny},
      {none, [&](auto& e) { return e.DeriveKey(key20.data(), 20, "x", 2, &derived); },
       "DeriveKey: Key size is not valid", kAny},
      {none, [&](auto& e) { return e.DeriveKey(key32.data(), 32, nullptr, 2, &derived); },
       "DeriveKey: label buffer is NULL", kAny},
      {none, [&](auto& e) { return e.SetKey(nullptr, 32); }, "SetKey: Key buffer is NULL", kAny},
      {none, [&](auto& e) { return e.SetKey(key20.data(), 20); }, "SetKey: Key size is not valid",
       kAny},
      {none, [&](auto& e) { return e.SetIv(iv.data(), 16); }, "SetIv: key is not valid", kAny},
      {keyOnly, [&](auto& e) { return e.SetIv(nullptr, 16); }, "SetIv: IV buffer is NULL", kAny},
      {keyOnly, [&](auto& e) { return e.SetIv(iv8.data(), 8); },
       "SetIv: IV block size is not valid", kAny},
      {none, [&](auto& e) { return e.SetKeyWithIv(nullptr, 32, iv.data(), 16); },
       "SetKeyWithIv: Key buffer is not valid", kAny},
      {none, [&](auto& e) { return e.SetKeyWithIv(key20.data(), 20, nullptr, 8); },
       "SetKeyWithIv: Key size is not valid", kAny},
      {none, [&](auto& e) { return e.SetKeyWithIv(key32.data(), 32, nullptr, 16); },
       "SetKeyWithIv: IV buffer is not valid", kAny},
      {none, [&](auto& e) { return e.SetKeyWithIv(key32.data(), 32, iv8.data(), 8); },
       "SetKeyWithIv: IV size is not valid", kAny},
      {none, [&](auto& e) { return e.Encrypt(nullptr, 0, 10, &out); },
       "Encrypt(1): Key is not valid", NTE_BAD_KEY},
      {keyOnly, [&](auto& e) { return e.Encrypt(nullptr, 0, 10, &out); },
       "Encrypt(1): Buffer is NULL", ERROR_INVALID_USER_BUFFER},
      {keyOnly, [&](auto& e) { return e.Encrypt(buffer.data(), 79, 0, &out); },
       "Encrypt(1): Buffer is too small", NTE_BUFFER_TOO_SMALL},
      {keyOnly, [&](auto& e) { return e.Encrypt(buffer.data(), 80, 0, &out); },
       "Encrypt(1): IV has not been set", NTE_INVALID_PARAMETER},
      {none, [&](auto& e) { return e.Decrypt(nullptr, 0, 10, &out); },
       "Decrypt(1): Key is not valid", NTE_BAD_KEY},
      {keyOnly, [&](auto& e) { return e.Decrypt(nullptr, 0, 10, &out); },
       "Decrypt(1): Buffer is NULL", ERROR_INVALID_USER_BUFFER},
      {keyOnly, [&](auto& e) { return e.Decrypt(buffer.data(), 0, 10, &out); },
       "Decrypt(1): IV has not been set", NTE_INVALID_PARAMETER},
      {ready, [&](auto& e) { return e.Decrypt(buffer.data(), 200, 0, &out); },
       "Decrypt(1): Sealed data is shorter than its 64-byte HMAC", NTE_BAD_LEN},
      {ready, [&](auto& e) { return e.Decrypt(buffer.data(), 200, 63, &out); },
       "Decrypt(1): Sealed data is shorter than its 64-byte HMAC", NTE_BAD_LEN},
      {ready, [&](auto& e) { return e.Decrypt(buffer.data(), 100, 101, &out); },
       "Decrypt(1): Buffer is too small", NTE_BUFFER_TOO_SMALL},
      {ready, [&](auto& e) { return e.Decrypt(buffer.data(), 200, 64, &out); },
       "Decrypt(1): HMAC verifcation failed", NTE_BAD_HASH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    WinAESwithHMAC quiet(nullptr, kListFlags);
    c.setup(quiet);
    // out is reset to 99 before each call so that its zeroing is seen anew.
    out = 99;
    EXPECT_FALSE(c.call(quiet));
    if (c.error != kAny) {
      EXPECT_EQ(platform::GetLastError(), c.error);
      EXPECT_EQ(out, 0u);
    }
    // The same setup and call again, on an object that throws instead of returning false.
    WinAESwithHMAC loud(nullptr, kListFlags | WinAESwithHMAC::kFlagThrow);
    c.setup(loud);
    try {
      (void)c.call(loud);
      ADD_FAILURE() << "no exception";
    } catch (const WinAESException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WinAESwithHMAC, SetKeyDiscardsTheIvAndAFailedSetKeyTheKeys) {
  const Bytes key = Range(0, 16);
  WinAESwithHMAC envelope(nullptr, kListFlags);
  ASSERT_TRUE(envelope.SetKeyWithIv(key.data(), 16, kIv.data(), 16));
  // SetKey alone drops the IV set above, so the Encrypt that follows fails for the missing IV.
  ASSERT_TRUE(envelope.SetKey(key.data(), 16));
  Bytes buffer(80);
  DWORD out = 0;
  EXPECT_FALSE(envelope.Encrypt(buffer.data(), 80, 0, &out));
  EXPECT_EQ(platform::GetLastError(), NTE_INVALID_PARAMETER);
  ASSERT_TRUE(envelope.SetIv(kIv.data(), 16));
  // A refused SetKey drops the old key as well, even after SetIv succeeded, so Encrypt then
  // reports NTE_BAD_KEY.
  EXPECT_FALSE(envelope.SetKey(key.data(), 20));
  EXPECT_FALSE(envelope.Encrypt(buffer.data(), 80, 0, &out));
  EXPECT_EQ(platform::GetLastError(), NTE_BAD_KEY);
}

TEST(WinAESwithHMAC, ConstructorFlags) {
  // Flags of 0 become 0x10, while nonzero flags are kept as given, also together with a container
  // name.
  EXPECT_EQ(WinAESwithHMAC(nullptr, 0).Flags(), 0x10u);
  EXPECT_EQ(WinAESwithHMAC(nullptr, 17).Flags(), 17u);
  EXPECT_EQ(WinAESwithHMAC(u"container", 1).Flags(), 1u);
  // No hardware provider here: the object falls back and works as usual.
  const Bytes master = Range(0, 16), plain = Range(0, 10);
  WinAESwithHMAC hardware(nullptr, WinAESwithHMAC::kFlagHardwareProvider);
  ASSERT_TRUE(hardware.SetKeyWithIv(master.data(), 16, kIv.data(), 16));
  Bytes buffer = plain;
  buffer.resize(80);
  DWORD length = 0;
  ASSERT_TRUE(hardware.Encrypt(buffer.data(), 80, 10, &length));
  buffer.resize(length);
  // With kFlagHardwareProvider the object must seal exactly as the kListFlags object in Seal does.
  EXPECT_EQ(buffer, Seal(master, plain));
}

TEST(WinAESwithHMAC, CryptErrorNames) {
  struct Case {
    DWORD code;
    const char* name;
  } cases[] = {
      {5, "ERROR_ACCESS_DENIED"},
      {6, "ERROR_INVALID_HANDLE"},
      {55, "ERROR_DEV_NOT_EXIST"},
      {87, "ERROR_INVALID_PARAMETER"},
      {234, "ERROR_MORE_DATA"},
      {1008, "ERROR_NO_TOKEN"},
      {0x80090001u, "NTE_BAD_UID"},
      {0x80090002u, "NTE_BAD_HASH"},
      {0x80090003u, "NTE_BAD_KEY"},
      {0x80090004u, "NTE_BAD_LEN"},
      {0x80090005u, "NTE_BAD_DATA"},
      {0x80090007u, "NTE_BAD_VER"},
      {0x80090008u, "NTE_BAD_ALGID"},
      {0x80090009u, "NTE_BAD_FLAGS"},
      {0x8009000Au, "NTE_BAD_TYPE"},
      {0x8009000Bu, "NTE_BAD_KEY_STATE"},
      {0x8009000Cu, "NTE_BAD_HASH_STATE"},
      {0x8009000Du, "NTE_NO_KEY"},
      {0x8009000Eu, "NTE_NO_MEMORY"},
      {0x8009000Fu, "NTE_EXISTS"},
      {0x80090010u, "NTE_PERM"},
      {0x80090011u, "NTE_NOT_FOUND"},
      {0x80090012u, "NTE_DOUBLE_ENCRYPT"},
      {0x80090013u, "NTE_BAD_PROVIDER"},
      {0x80090014u, "NTE_BAD_PROV_TYPE"},
      {0x80090016u, "NTE_BAD_KEYSET"},
      {0x80090017u, "NTE_PROV_TYPE_NOT_DEF"},
      {0x80090018u, "NTE_PROV_TYPE_ENTRY_BAD"},
      {0x80090019u, "NTE_KEYSET_NOT_DEF"},
      {0x8009001Au, "NTE_KEYSET_ENTRY_BAD"},
      {0x8009001Fu, "NTE_BAD_KEYSET_PARAM"},
      {0x80090020u, "NTE_FAIL"},
      {0x80090021u, "NTE_SYS_ERR"},
      {0x80090022u, "NTE_SILENT_CONTEXT"},
      {0x80090025u, "NTE_FIXEDPARAMETER"},
      {0x80090026u, "NTE_INVALID_HANDLE"},
      {0x80090027u, "NTE_INVALID_PARAMETER"},
      {0x80090028u, "NTE_BUFFER_TOO_SMALL"},
      {0x8009002Bu, "NTE_BUFFERS_OVERLAP"},
      {0x8009002Cu, "NTE_DECRYPTION_FAILURE"},
      {0x8009002Du, "NTE_INTERNAL_ERROR"},
  };
  // The table size is pinned at 41 so that a dropped entry is noticed.
  EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), 41u);
  for (const Case& c : cases) {
    EXPECT_STREQ(WinAESwithHMAC::CryptErrorName(c.code), c.name) << std::hex << c.code;
  }
  // Codes that fall in gaps between the listed ones, and codes outside them, give "Unknown".
  for (DWORD other : {0u, 13u, 0x80090006u, 0x80090015u, 0x80090029u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(WinAESwithHMAC::CryptErrorName(other), "Unknown") << std::hex << other;
  }
}

}  // namespace
}  // namespace xel::crypto
