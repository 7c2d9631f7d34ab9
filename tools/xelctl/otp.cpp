// xelctl otp: computes a security code the way a token does, from a Base64
// secret and an event counter or a time.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "command.h"
#include "input.h"
#include "otp/credential_data.h"
#include "otp/nq_time.h"
#include "otp/otp_event_time.h"
#include "otp/usage.h"
#include "platform/clock.h"
#include "platform/crypt.h"
#include "platform/text.h"

namespace xelctl {

namespace {

using namespace xel::otp;

const char kOtpHelp[] =
    "usage: xelctl otp --secret BASE64 --counter N [--algorithm NAME | --code N]\n"
    "       xelctl otp --secret BASE64 --time SECONDS --step S [--weight W]\n"
    "                  [--algorithm NAME | --code N]\n"
    "       (--secret-file FILE can stand for --secret BASE64)\n"
    "\n"
    "Prints the security code of a software token.\n"
    "\n"
    "  --secret BASE64   the shared secret as the token record holds it (standard\n"
    "                    Base64; decoding stops at the first '=' or at the first\n"
    "                    character outside the alphabet, as the token's does)\n"
    "  --secret-file FILE  the same secret read from a file's one line (at most\n"
    "                    4 KiB), or from standard input with -, so that it shows\n"
    "                    in no process list or shell history\n"
    "  --counter N       event-based token: the counter (0 to 4294967295)\n"
    "  --time SECONDS    time-based token: seconds since 1970-01-01 UTC, or 'now';\n"
    "                    cut to its low 32 bits as the token does\n"
    "  --step S          seconds per time step (not 0)\n"
    "  --weight W        seconds subtracted from the time (clock offset; may be\n"
    "                    negative, default 0)\n"
    "  --algorithm NAME  the token's algorithm name (default\n"
    "                    HMAC-SHA1-TRUNC-6DIGITS, the only one known)\n"
    "  --code N          the raw algorithm code instead of a name, decimal or 0x hex:\n"
    "                    bits 0-3 the number of digits, bit 4 a check digit,\n"
    "                    bits 8-15 the family (1 or 3: HMAC-SHA-1)\n"
    "\n"
    "The moving factor is the counter, or ((time - weight) mod 2^32) / step.\n"
    "The code is HOTP (RFC 4226) over it; with step 30 and weight 0 a time-based\n"
    "code equals the RFC 6238 SHA-1 code for any time before 2106.\n"
    "\n"
    "examples:\n"
    "  xelctl otp --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTA= --counter 1        # 287082\n"
    "  xelctl otp --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTA= --time 59 --step 30  # 287082\n"
    "  xelctl otp --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTA= --counter 0 --code 0x116\n"
    "                                                                    # 7552243\n";

// Succeeds only when from_chars consumes the whole text, so "12x", an empty string, a leading '+'
// or space, and any out-of-range value all fail. For an unsigned T a '-' fails too, so "-1" is
// never wrapped into a counter.
template <class T>
bool ParseNumber(const std::string& text, T* value, int base = 10) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, *value, base);
  return ec == std::errc() && ptr == end;
}

// Decimal, or hex with 0x.
bool ParseCode(const std::string& text, std::uint32_t* value) {
  // "0x116" parses "116" in base 16 to 278. A bare "0x" is only two characters, so it goes to the
  // decimal parse and fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseNumber(text.substr(2), value, 16);
  }
  return ParseNumber(text, value);
}

int RunOtp(const Args& args) {
  std::optional<std::string> secret, secretFile, counter, time, step, weight, algorithm, code;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // The value is split off at the first '=', so Base64 padding in "--secret=ab==" stays in the
    // value. Only arguments starting with "--" are split.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::optional<std::string>* slot = nullptr;
    if (name == "--secret") slot = &secret;
    if (name == "--secret-file") slot = &secretFile;
    if (name == "--counter") slot = &counter;
    if (name == "--time") slot = &time;
    if (name == "--step") slot = &step;
    if (name == "--weight") slot = &weight;
    if (name == "--algorithm") slot = &algorithm;
    if (name == "--code") slot = &code;
    // Any argument that names none of the options, including a stray value, is rejected here.
    if (slot == nullptr) return Usage("otp", "unknown argument '" + args[i] + "'");
    // A repeated option is an error even if both copies agree.
    if (slot->has_value()) return Usage("otp", name + " is given twice");
    // A value comes from --name=value, or else from the next argument even if that starts with
    // '-'. This lets "--weight -30" through.
    if (inlineValue) {
      *slot = *inlineValue;
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      return Usage("otp", name + " needs a value");
    }
  }
  if (secret && secretFile) return Usage("otp", "give either --secret or --secret-file, not both");
  if (!secret && !secretFile) return Usage("otp", "--secret-file or --secret is required");
  // Exactly one of --counter and --time must be given; both or neither fail.
  if (counter.has_value() == time.has_value()) {
    return Usage("otp", "give either --counter or --time");
  }
  if (time && !step) return Usage("otp", "--time needs --step");
  if (counter && (step || weight)) return Usage("otp", "--step and --weight go with --time");
  if (algorithm && code) return Usage("otp", "give either --algorithm or --code, not both");

  // The algorithm code.
  std::uint32_t algorithmCode = 0;
  if (code) {
    if (!ParseCode(*code, &algorithmCode)) {
      return Usage("otp", "--code needs a 32-bit number, decimal or 0x hex: '" + *code + "'");
    }
  } else {
    std::string nameText = algorithm.value_or("HMAC-SHA1-TRUNC-6DIGITS");
    // Without --code, the name (HMAC-SHA1-TRUNC-6DIGITS by default) is mapped to its code; a
    // negative result means the name is unknown.
    std::int32_t mapped = GetAlgorithmCode(xel::platform::Widen(nameText));
    if (mapped < 0) {
      return Fail("unknown algorithm name '" + nameText +
                  "' (the one known name is HMAC-SHA1-TRUNC-6DIGITS)");
    }
    algorithmCode = static_cast<std::uint32_t>(mapped);
  }
  // Bits 8 to 15 hold the family. For 0x116, (0x116 >> 8) & 0xFF = 1, which is accepted, and its
  // low four bits ask for 6 digits.
  const std::uint32_t family = (algorithmCode >> 8) & 0xFF;
  if (family != 1 && family != 3) {
    return Fail("algorithm family " + std::to_string(family) +
                " is not supported (1 and 3 are HMAC-SHA-1)");
  }
  if ((algorithmCode & 0x0F) == 0) return Fail("the algorithm code asks for 0 digits");

  // The usage record and its moving factor, as the token computes them.
  CNQEventOtpUsage usage;
  // Stays 0 for an event token, whose moving factor is the counter alone.
  std::uint32_t now = 0;
  if (counter) {
    usage.OtpType = kOtpTypeEvent;
    if (!ParseNumber(*counter, &usage.Counter)) {
      return Usage("otp", "--counter needs a number from 0 to 4294967295: '" + *counter + "'");
    }
  } else {
    usage.OtpType = kOtpTypeTime;
    std::int64_t seconds = 0;
    // 'now' reads the platform clock; any other text must be a non-negative whole number of
    // seconds.
    if (*time == "now") {
      seconds = xel::platform::Time64();
    } else if (!ParseNumber(*time, &seconds) || seconds < 0) {
      return Usage("otp", "--time needs seconds since 1970 or 'now': '" + *time + "'");
    }
    // Only the low 32 bits of the seconds are kept, as the help text states for the token.
    now = CNQTime::Cut(seconds);
    if (!ParseNumber(*step, &usage.TimeStep)) {
      return Usage("otp", "--step needs a number of seconds: '" + *step + "'");
    }
    // --weight is parsed only when given; otherwise the usage record keeps the weight it was
    // constructed with.
    if (weight && !ParseNumber(*weight, &usage.TimeWeight)) {
      return Usage("otp", "--weight needs a signed 32-bit number of seconds: '" + *weight + "'");
    }
  }
  MovingFactor factor;
  // A step of 0 parses fine and is caught here, when the factor is computed.
  switch (ComputeMovingFactor(usage, now, &factor)) {
    case MovingFactorStatus::kOk:
      break;
    case MovingFactorStatus::kZeroTimeStep:
      return Fail("the time step must not be 0");
    case MovingFactorStatus::kUnknownOtpType:
      return Fail("unknown token type");
  }

  // The secret is read only after every other argument has been checked, so a bad command line
  // never consumes standard input or the file.
  if (secretFile) {
    std::string text;
    std::string error;
    if (!ReadSecretInput(*secretFile, "secret", &text, &error)) return Fail(error);
    secret = std::move(text);
  }
  // The secret's text is wiped however the command ends.
  struct WipeOnExit {
    // Points at the string inside the optional, which by now holds the file's text if one was
    // read, so both sources of the secret are wiped.
    std::string* text;
    ~WipeOnExit() { xel::platform::SecureZero(text->data(), text->size()); }
  } wipeSecret{&*secret};
  SecretBytes bytes = DecodeBase64Secret(std::string_view(*secret));
  std::size_t used =
      secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // used is the index of the first character outside the Base64 alphabet. The warning appears only
  // if something other than '=' follows it: "ab==" passes quietly, while "ab cd" warns at 2.
  if (used != std::string::npos && secret->find_first_not_of('=', used) != std::string::npos) {
    std::cerr << "xelctl otp: warning: the secret's Base64 text ends after " << used
              << " characters; the rest is ignored, as the token ignores it\n";
  }
  // An empty or fully ignored secret leaves no bytes to key the HMAC.
  if (bytes.empty()) return Fail("the secret decodes to no bytes");

  COtpEventTime otp;
  // The zeroed 32-byte buffer receives the code as text and is wiped after printing.
  char out[32] = {};
  auto result = otp.GetOtp(static_cast<std::int32_t>(algorithmCode), bytes.data(), bytes.size(),
                           factor.value, out, sizeof out);
  if (result != xel::log::kUtilSuccess) {
    return Fail("the security code could not be computed (status " + std::to_string(result) + ")");
  }
  std::cout << out << "\n";
  xel::platform::SecureZero(out, sizeof out);
  return 0;
}

const XelctlCommand kOtp{"otp", "Print a security code", kOtpHelp, RunOtp};

}  // namespace

}  // namespace xelctl
