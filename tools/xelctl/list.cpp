// xelctl list: converts list files between JSON and their plain or sealed form.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "command.h"
#include "input.h"
#include "json_list.h"
#include "platform/files.h"
#include "relyingparty/list_file.h"
#include "relyingparty/list_format.h"
#include "relyingparty/sealed_list_file.h"

namespace xelctl {

namespace {

using namespace xel::relyingparty;

const char kListHelp[] =
    "usage: xelctl list decode FILE\n"
    "       xelctl list encode FILE.json [-o OUT]\n"
    "       xelctl list seal FILE.json [-o OUT]\n"
    "       xelctl list unseal FILE\n"
    "       xelctl list show\n"
    "\n"
    "Converts relying-party list files (Xel.xwl, Xid.xwl) between JSON and\n"
    "their plain or sealed form. The add-on reads sealed files only; the plain\n"
    "form is for inspection and tests. FILE may be - for standard input.\n"
    "Only regular files are read: a list file of up to 4 MiB (larger ones\n"
    "load as the empty list), a JSON list of up to 32 MiB.\n"
    "\n"
    "  decode   prints the list as JSON: Version, LastUpdateTime, RelyingParties\n"
    "           and IdRelyingParties (records in Domain order). FILE may be plain\n"
    "           or sealed. A malformed file prints what the add-on would load\n"
    "           from it (often the empty list), with a warning on standard\n"
    "           error, and exits 0.\n"
    "  seal     like encode, but seals the bytes with the list-file key: this is\n"
    "           the file the add-on reads. Drop it at the path 'show' prints.\n"
    "  unseal   prints a sealed list file as JSON; a file that was changed or\n"
    "           sealed under another key is an error (the add-on would load it\n"
    "           as the empty list).\n"
    "  show     prints the current user's two list files as JSON, with their\n"
    "           paths; a missing or damaged file shows as the empty list the\n"
    "           add-on would use.\n"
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
    "  xelctl list decode Xel.xwl\n"
    "  xelctl list seal examples/relying-parties.json \\\n"
    "      -o ~/.local/share/xelaccess/LocalLow/Kestrix/Xel.xwl\n"
    "  xelctl list show\n";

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

// Reads FILE.json [-o OUT] into a list; 0 or the exit status of a failure.
int ReadJsonArguments(const char* verb, const Args& args, XELRelyingPartyList* list,
                      std::string* output) {
  std::string input;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (++i == args.size()) return Usage("list", "-o needs a file name");
      *output = args[i];
    } else if (input.empty()) {
      input = args[i];
    } else {
      return Usage("list", std::string(verb) + " takes one FILE.json");
    }
  }
  if (input.empty()) return Usage("list", std::string(verb) + " needs FILE.json");
  std::string text;
  std::string error;
  if (!ReadInput(input, kMaxJsonListBytes, &text, &error)) return Fail(error);
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(InputName(input) + ": invalid JSON: " + e.what());
  }
  std::vector<std::string> warnings;
  if (!ListFromJson(json, list, &error, &warnings)) return Fail(InputName(input) + ": " + error);
  for (const std::string& w : warnings) std::cerr << "xelctl: warning: " << w << "\n";
  if (!list->RelyingParties.empty() && !list->IdRelyingParties.empty()) {
    std::cerr << "xelctl: warning: a list file holds one kind of record; the "
              << list->IdRelyingParties.size() << " ID relying parties are not written\n";
  }
  return 0;
}

// Writes list bytes to OUT (replaced atomically: a browser process may be
// reading it) or to standard output, never to a terminal.
int WriteListBytes(const std::string& bytes, const std::string& output) {
  if (output.empty() && ::isatty(STDOUT_FILENO)) {
    return Fail("refusing to write binary list data to a terminal; use -o FILE or redirect");
  }
  if (output.empty()) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return std::cout ? 0 : Fail("cannot write to standard output");
  }
  // A browser process saving a site's flag into the user's list holds the
  // list's lock while it reads, changes and writes the file; writing under
  // the same lock makes it see this list rather than undo it.
  // (A folder that cannot hold the lock file cannot hold the list either:
  // the write below reports that.)
  // A new user has no list folder yet: make it, private to the user.
  const std::filesystem::path folder = std::filesystem::path(output).parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder) &&
      xel::platform::CreatePrivateDirectories(folder) != xel::platform::ERROR_SUCCESS) {
    return Fail(folder.string() + ": cannot create the folder");
  }
  xel::platform::ProcessLock lock;
  if (std::filesystem::path(output).filename() == kRelyingPartyListFileName &&
      lock.Acquire(ListLockFilePath(output)) == xel::platform::ERROR_SHARING_VIOLATION) {
    return Fail(output + ": the list is locked by another process; try again");
  }
  if (xel::platform::ReplaceFileAtomically(output, bytes) != xel::platform::ERROR_SUCCESS) {
    return Fail(output + ": cannot write");
  }
  return 0;
}

int Encode(const Args& args) {
  XELRelyingPartyList list;
  std::string output;
  if (int status = ReadJsonArguments("encode", args, &list, &output)) return status;
  return WriteListBytes(WriteRelyingPartyList(list), output);
}

int Seal(const Args& args) {
  XELRelyingPartyList list;
  std::string output;
  if (int status = ReadJsonArguments("seal", args, &list, &output)) return status;
  std::string sealed;
  if (!SealListBytes(WriteRelyingPartyList(list), &sealed))
    return Fail("the list is too large to seal");
  return WriteListBytes(sealed, output);
}

int Unseal(const Args& args) {
  if (args.size() != 1) return Usage("list", "unseal takes one FILE");
  std::string bytes;
  std::string error;
  if (!ReadInput(args[0], kMaxListInputBytes, &bytes, &error)) return Fail(error);
  std::string plain;
  if (!UnsealListBytes(bytes, &plain)) {
    return Fail(args[0] +
                ": not a sealed list file, changed since it was sealed, or sealed under "
                "another key (the add-on loads it as the empty list)");
  }
  XELRelyingPartyList list;
  ParseListBytesForTool(args[0], plain, &list);
  std::cout << DumpJson(ListToJson(list), 2) << "\n";
  return 0;
}

int Show(const Args& args) {
  if (!args.empty()) return Usage("list", "show takes no arguments");
  nlohmann::ordered_json out;
  for (std::string_view name : {kRelyingPartyListFileName, kIdListFileName}) {
    std::filesystem::path path = ListFilePath(name);
    nlohmann::ordered_json entry;
    entry["Path"] = path.string();
    std::error_code ec;
    bool present = !path.empty() && std::filesystem::exists(path, ec);
    entry["Present"] = present;
    XELRelyingPartyList list;
    if (present && !LoadListFile(path, &list)) {
      std::cerr << "xelctl: warning: " << path.string()
                << ": damaged, not sealed with the list-file key, or not a list; the add-on "
                   "loads what is shown\n";
    }
    entry["List"] = ListToJson(list);
    out[std::string(name)] = std::move(entry);
  }
  std::cout << DumpJson(out, 2) << "\n";
  return 0;
}

int RunList(const Args& args) {
  if (args.empty())
    return Usage("list", "missing sub-command (decode, encode, seal, unseal or show)");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "decode") return Decode(rest);
  if (args[0] == "encode") return Encode(rest);
  if (args[0] == "seal") return Seal(rest);
  if (args[0] == "unseal") return Unseal(rest);
  if (args[0] == "show") return Show(rest);
  return Usage("list", "unknown sub-command '" + args[0] + "'");
}

const XelctlCommand kList{"list", "Convert relying-party list files to and from JSON, seal them",
                          kListHelp, RunList};

}  // namespace

}  // namespace xelctl
