/*
 * Tests that usage records clone polymorphically and print their fields, and that base64 secrets
 * decode into byte buffers. A CNQEventOtpUsage cloned through a base or CNQOtpUsage reference
 * stays the derived class and keeps its fields, while a plain CNQOtpUsage clone is not the derived
 * class. Decoding stops at the first character outside the base64 alphabet. Credential data
 * copies, clones and assignments keep the encoded text, and decoding yields a SecretBytes that is
 * emptied by a move and by Wipe.
 */
#include <gtest/gtest.h>

#include <string>

#include "otp/credential_data.h"
#include "otp/usage.h"

namespace xel::otp {
namespace {

TEST(UsageRecords, CloneKeepsTheClassAndEveryField) {
  CNQEventOtpUsage usage;
  // A fresh record starts with a lock time of 30.
  EXPECT_EQ(usage.LockTime, 30u);
  usage.Algorithm = u"HMAC-SHA1-TRUNC-6DIGITS";
  usage.LockTime = 60;
  // This value and Counter lie past the signed 32-bit range, so the expected line checks that
  // ToString prints them unsigned.
  usage.LastOTPTime = 4000000000u;
  usage.Type = 2;
  usage.OtpType = 2;
  usage.Otp = -3;
  usage.Counter = 4294967295u;
  usage.EventStep = 1;
  usage.EventWeight = 2;
  usage.TimeStep = 30;
  usage.Time = 1700000000;
  usage.TimeWeight = -120;

  const CNQCredentialUsageBase& base = usage;
  std::unique_ptr<CNQCredentialUsageBase> clone = base.Clone();
  auto* copy = dynamic_cast<CNQEventOtpUsage*>(clone.get());
  ASSERT_NE(copy, nullptr);
  // The expected text has no space after the comma before Type; checking it against both the
  // original and the copy shows the clone kept every printed field.
  const std::u16string line =
      u"Otp(-3), Counter(4294967295), E.S.(1), E.W.(2), T.S.(30), T.W.(-120), Time(1700000000), "
      u"LockTime(60), LastOTPTime(4000000000),Type(2), OtpType(2)";
  EXPECT_EQ(usage.ToString(), line);
  EXPECT_EQ(copy->ToString(), line);
  EXPECT_EQ(copy->Algorithm, usage.Algorithm);

  CNQOtpUsage plain;
  plain.OtpType = 1;
  plain.Algorithm = u"A";
  // Cloning through the base reference checks that the runtime class is kept even when the static
  // type is the base.
  auto plainClone = static_cast<const CNQCredentialUsageBase&>(plain).Clone();
  // Through the record's own type the clone comes typed.
  std::unique_ptr<CNQOtpUsage> typed = plain.Clone();
  EXPECT_EQ(typed->OtpType, 1);
  const CNQOtpUsage& asOtpUsage = usage;
  std::unique_ptr<CNQOtpUsage> fromDerived = asOtpUsage.Clone();
  ASSERT_NE(dynamic_cast<CNQEventOtpUsage*>(fromDerived.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CNQEventOtpUsage*>(fromDerived.get())->TimeWeight, -120);
  EXPECT_EQ(dynamic_cast<CNQEventOtpUsage*>(plainClone.get()), nullptr);
  ASSERT_NE(dynamic_cast<CNQOtpUsage*>(plainClone.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CNQOtpUsage*>(plainClone.get())->OtpType, 1);
  EXPECT_EQ(plainClone->Algorithm, u"A");
}

std::string Decoded(std::u16string_view text) {
  SecretBytes bytes = DecodeBase64Secret(text);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(CredentialData, Base64DecodingStopsWhereTheAlphabetEnds) {
  struct Case {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=", "12345678901234567890"},
      {u"TWFu", "Man"},
      {u"TWE=", "Ma"},
      {u"TWE", "Ma"},  // a final group of three gives two bytes
      {u"TQ==", "M"},
      {u"TQ", "M"},       // of two, one byte
      {u"TWFuT", "Man"},  // a single leftover character gives nothing
      {u"TWFu=TWFu", "Man"},
      {u"TWFu TWFu", "Man"},
      {u"TWFu\r\nTWFu", "Man"},
      {u"TW-u", "M"},
      {u"TWFu\u00E9TWFu", "Man"},
      {u"TWFu\uFF34WFu", "Man"},  // a full-width letter is not a letter here
      {u"+/+/", "\xFB\xFF\xBF"},
      {u"", ""},
      {u"=TWFu", ""},
  };
  // A '=', a space, a line break, '-' or any non-ASCII character ends decoding, so only the bytes
  // decoded before it come out.
  for (const auto& c : cases) {
    EXPECT_EQ(Decoded(c.text), c.bytes) << std::string(c.text.begin(), c.text.end());
  }
  // The narrow form sees the two UTF-8 bytes of the accented letter as non-alphabet bytes and
  // stops after "Man" as well.
  SecretBytes narrow = DecodeBase64Secret(std::string_view("TWFu\xC3\xA9TWFu"));
  EXPECT_EQ(narrow.size(), 3u);
}

TEST(CredentialData, CopiesCloneAndDecode) {
  CNQCredentialData data(u"MTKlGAZ3Fxn1QOGcFcD3Esf1MCO=", u"SHA1", u"digest");
  auto clone = static_cast<const CNQCredentialDataBase&>(data).Clone();
  auto* copy = dynamic_cast<CNQCredentialData*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Secret, data.Secret);
  EXPECT_EQ(copy->DigestAlgorithm, u"SHA1");
  EXPECT_EQ(copy->DigestValue, u"digest");
  CNQCredentialData assigned;
  assigned = data;
  EXPECT_EQ(assigned.Secret, data.Secret);

  // Decoding the clone shows the whole Secret text was copied: 28 characters with one pad give
  // 28/4*3 - 1 = 20 bytes.
  SecretBytes bytes = copy->DecodeSecret();
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 20), "12345678901234567890");
  SecretBytes moved = std::move(bytes);
  EXPECT_EQ(moved.size(), 20u);
  // The moved-from buffer reports size 0.
  EXPECT_EQ(bytes.size(), 0u);  // NOLINT(bugprone-use-after-move)
  moved.Wipe();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace xel::otp
