// xelctl deviceid: the device identifier the add-on writes into the pages of
// an ID site, and reading one back as the receiving service does.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "command.h"
#include "deviceid/device_identifier.h"
#include "deviceid/hardware_part.h"
#include "json_list.h"

namespace xelctl {

namespace {

using namespace xel::deviceid;

// Help text for the deviceid command. RunDeviceId parses the options it describes and rejects
// --explain together with --decode.
const char kDeviceIdHelp[] =
    "usage: xelctl deviceid [--explain] DOMAIN\n"
    "       xelctl deviceid --decode IDENTIFIER\n"
    "\n"
    "Prints the device identifier of this machine for the site DOMAIN, as the\n"
    "add-on writes it into the pages of a site of the ID list: Base64 of the\n"
    "encrypted block, \"@\", the domain. Every run gives a new identifier, since\n"
    "the block carries the time.\n"
    "\n"
    "--explain   also prints what went into the block: the source of the\n"
    "            hardware identity (0 none, 1 SMBIOS system UUID, 2 SMBIOS\n"
    "            manufacturer and serial number, 3 Ethernet adapter address),\n"
    "            the SHA-256 digest of it, and the machine identifier left by\n"
    "            the maker's other products\n"
    "--decode    reads IDENTIFIER as the receiving service does: derives the\n"
    "            key from the domain after \"@\", decrypts and prints the block\n"
    "            as JSON (time as a number and as UTC text, digest in hex,\n"
    "            source kind, sibling identifier or null)\n"
    "\n"
    "The SMBIOS table is read from\n"
    "$XEL_MACHINE_ROOT/sys/firmware/dmi/tables/ (readable by root only on most\n"
    "machines); without it the first physical Ethernet adapter is used.\n"
    "\n"
    "examples:\n"
    "  xelctl deviceid example-bank.test\n"
    "  xelctl deviceid --decode \"$(xelctl deviceid example-bank.test)\"\n";

// Lower-case hex, two characters per byte, high nibble first. The byte 0xA7 gives 10 → 'a' and 7 →
// '7', so "a7". A size of zero gives an empty string.
std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// "2023-11-14T22:13:20Z"
std::string UtcText(std::uint32_t value) {
  using namespace std::chrono;
  // The value counts seconds since the Unix epoch. The time minus its floored day is the time of
  // day, which hh_mm_ss splits into parts. For 86461 the day is 1970-01-02 and the remainder is 61
  // s, giving "1970-01-02T00:01:01Z".
  const sys_seconds time{std::chrono::seconds{value}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{time - day};
  // The 20-character result and its NUL fit easily in 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Prints the identifier for `domain`. With `explain` it also prints the source kind, digest and
// sibling identifier of the block that went into it. Returns 0, or Fail's status when no
// identifier could be made.
int Compute(const std::string& domain, bool explain) {
  char buffer[kDeviceIdBufferSize];
  DeviceIdentifierBlock block;
  if (!ComputeDeviceIdentifier(domain.c_str(), buffer, sizeof buffer, &block)) {
    return Fail("no device identifier for '" + domain + "' (the domain is too long for the " +
                std::to_string(kDeviceIdBufferSize) + "-byte field, or hashing failed); the " +
                "add-on writes \"" + kDummyDeviceId + "\" instead");
  }
  std::cout << buffer << "\n";
  if (explain) {
    std::cout << "source kind: " << static_cast<unsigned>(block.Kind) << " ("
              << SourceKindName(block.Kind) << ")\n"
              << "hardware digest: " << Hex(block.Digest.data(), block.Digest.size()) << "\n"
              << "sibling identifier: "
              << (block.SiblingId.empty() ? std::string("(none)") : block.SiblingId) << "\n";
  }
  return 0;
}

// Decodes as the receiving service does and prints one JSON object. Its keys appear in the order
// they are set here, since ordered_json keeps insertion order.
int Decode(const std::string& identifier) {
  std::string domain;
  std::string error;
  DeviceIdentifierBlock block;
  if (!DecodeDeviceIdentifier(identifier, &domain, &block, &error)) {
    return Fail("cannot read the identifier: " + error);
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["domain"] = domain;
  j["time"] = block.Time;
  j["timeUtc"] = UtcText(block.Time);
  j["digest"] = Hex(block.Digest.data(), block.Digest.size());
  j["sourceKind"] = block.Kind;
  j["sourceKindName"] = SourceKindName(block.Kind);
  // An empty sibling identifier becomes JSON null rather than an empty string.
  j["siblingIdentifier"] = block.SiblingId.empty() ? nlohmann::ordered_json(nullptr)
                                                   : nlohmann::ordered_json(block.SiblingId);
  std::cout << DumpJson(j, 2) << "\n";
  return 0;
}

// Options and operands may come in any order. `--` ends the options, so `xelctl deviceid -- --odd`
// takes "--odd" as the domain. Anything starting with "--" before it that is not a known option is
// a usage error, while a single "-" is an operand.
int RunDeviceId(const Args& args) {
  bool explain = false;
  bool decode = false;
  std::vector<std::string> operands;
  bool optionsDone = false;
  for (const std::string& a : args) {
    if (!optionsDone && a == "--explain") {
      explain = true;
    } else if (!optionsDone && a == "--decode") {
      decode = true;
    } else if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a.starts_with("--")) {
      return Usage("deviceid", "unknown option '" + a + "'");
    } else {
      operands.push_back(a);
    }
  }
  // This is checked before the operand count, so `--decode --explain` names the conflict even
  // without an operand.
  if (decode && explain) return Usage("deviceid", "--explain and --decode do not go together");
  if (operands.size() != 1) {
    return Usage("deviceid", decode ? "--decode needs one identifier" : "one domain is needed");
  }
  // An empty operand is rejected here, so Compute and Decode never see one.
  if (operands[0].empty()) return Usage("deviceid", decode ? "empty identifier" : "empty domain");
  return decode ? Decode(operands[0]) : Compute(operands[0], explain);
}

// The command entry: its name, one-line summary, help text and handler.
const XelctlCommand kDeviceId{"deviceid", "Print or read the device identifier for a site",
                              kDeviceIdHelp, RunDeviceId};

}  // namespace

}  // namespace xelctl
