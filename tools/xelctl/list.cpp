// xelctl list: converts list files between their plain serialised form and JSON.
#include <unistd.h>

#include <iostream>

#include "command.h"
#include "json_list.h"
#include "platform/files.h"
#include "relyingparty/list_format.h"

namespace xelctl {

namespace {

using namespace xel::relyingparty;

const char kListHelp[] =
    "usage: xelctl list decode FILE\n"
    "       xelctl list encode FILE.json [-o OUT]\n"
    "\n"
    "Converts a relying-party list file (Xel.xwl, Xid.xwl) between its plain\n"
    "serialised form and JSON. FILE may be - for standard input.\n"
    "\n"
    "  decode   prints the list as JSON: Version, LastUpdateTime, RelyingParties\n"
    "           and IdRelyingParties (records in Domain order). A malformed file\n"
    "           prints what the add-on would load from it (often the empty list),\n"
    "           with a warning on standard error, and exits 0.\n"
    "  encode   writes the plain serialised bytes of a JSON list to standard\n"
    "           output, or to OUT with -o. Missing fields take their defaults;\n"
    "           unknown fields or wrong types are errors. Records without a\n"
    "           Domain are dropped, and a later record replaces an earlier one\n"
    "           with the same Domain. A file holds one kind of record: when\n"
    "           RelyingParties is not empty, IdRelyingParties is not written.\n"
    "\n"
    "Record fields: Registered, NeverOffer, Domain, Organization,\n"
    "  LoginPageInfo {AuxFlag, AutoFillCode, OTPInput, OTPForm, PasswordForm,\n"
    "    PasswordInput, Submit, LoginPageURLs, CodePageURLs},\n"
    "  XELCredentialRegistrationPage {AutoFillRegistration, NumberOfOTPRequired,\n"
    "    RegistrationURL, Form, CredentialIDFormInput, OTPInput, SecondOTPInput,\n"
    "    Submit}.\n"
    "ID record fields: Domain, Organization, XELIDForm, IDInput, IdPageURLs.\n"
    "Element references are {\"Name\": ..., \"ID\": ...}.\n"
    "\n"
    "examples:\n"
    "  xelctl list encode examples/relying-parties.json -o Xel.xwl\n"
    "  xelctl list decode Xel.xwl\n";

int Decode(const Args& args) {
  if (args.size() != 1) return Usage("list", "decode takes one FILE");
  XELRelyingPartyList list;
  std::string error;
  if (!ReadListFileForTool(args[0], &list, &error)) return Fail(error);
  for (const std::string& field : NonUtf8Fields(list)) {
    std::cerr << "xelctl: warning: " << field.substr(1)
              << " is not UTF-8; bad bytes are shown as U+FFFD\n";
  }
  std::cout << DumpJson(ListToJson(list), 2) << "\n";
  return 0;
}

int Encode(const Args& args) {
  std::string input;
  std::string output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (++i == args.size()) return Usage("list", "-o needs a file name");
      output = args[i];
    } else if (input.empty()) {
      input = args[i];
    } else {
      return Usage("list", "encode takes one FILE.json");
    }
  }
  if (input.empty()) return Usage("list", "encode needs FILE.json");
  std::string text;
  std::string error;
  if (!ReadInput(input, &text, &error)) return Fail(error);
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(input + ": invalid JSON: " + e.what());
  }
  XELRelyingPartyList list;
  std::vector<std::string> warnings;
  if (!ListFromJson(json, &list, &error, &warnings)) return Fail(input + ": " + error);
  for (const std::string& w : warnings) std::cerr << "xelctl: warning: " << w << "\n";
  if (!list.RelyingParties.empty() && !list.IdRelyingParties.empty()) {
    std::cerr << "xelctl: warning: a list file holds one kind of record; the "
              << list.IdRelyingParties.size() << " ID relying parties are not written\n";
  }
  const std::string bytes = WriteRelyingPartyList(list);
  if (output.empty() && ::isatty(STDOUT_FILENO)) {
    return Fail("refusing to write binary list data to a terminal; use -o FILE or redirect");
  }
  if (output.empty()) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return std::cout ? 0 : Fail("cannot write to standard output");
  }
  // Replaced atomically: a browser process may be reading the file.
  if (xel::platform::ReplaceFileAtomically(output, bytes) != xel::platform::ERROR_SUCCESS) {
    return Fail(output + ": cannot write");
  }
  return 0;
}

int RunList(const Args& args) {
  if (args.empty()) return Usage("list", "missing sub-command (decode or encode)");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "decode") return Decode(rest);
  if (args[0] == "encode") return Encode(rest);
  return Usage("list", "unknown sub-command '" + args[0] + "'");
}

const XelctlCommand kList{"list", "Decode or encode relying-party list files (JSON)", kListHelp,
                          RunList};

}  // namespace

}  // namespace xelctl
