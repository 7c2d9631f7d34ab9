// xelctl list: converts list files between JSON and their plain or sealed form.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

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
    "       xelctl list encode FILE.json [-o OUT [--id-output ID-OUT]]\n"
    "       xelctl list seal FILE.json [-o OUT [--id-output ID-OUT]]\n"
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
    "           with the same Domain.\n"
    "\n"
    "A list file holds one kind of record. A JSON list holding both kinds\n"
    "needs --id-output: then OUT gets the relying parties (the user's Xel.xwl)\n"
    "and ID-OUT the ID relying parties (Xid.xwl), each as a list of its kind\n"
    "alone (an empty one when the JSON has none of it). Without --id-output\n"
    "such a JSON is refused and nothing is written.\n"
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
    "  xelctl list seal sites.json -o ~/.local/share/xelaccess/LocalLow/Kestrix/Xel.xwl \\\n"
    "      --id-output ~/.local/share/xelaccess/LocalLow/Kestrix/Xid.xwl\n"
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

// What encode and seal were asked to write: FILE.json, the output (empty for
// standard output) and, when the JSON holds both kinds of record, the file
// for the ID relying parties.
struct JsonListRequest {
  std::string input;
  std::string output;
  std::string idOutput;
};

// One list file's bytes and where they go.
struct ListOutput {
  std::string bytes;
  std::string path;
};

// Whether two output paths lead to the same file (or would, once made).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ecA;
  std::error_code ecB;
  std::filesystem::path pathA = std::filesystem::weakly_canonical(a, ecA);
  std::filesystem::path pathB = std::filesystem::weakly_canonical(b, ecB);
  if (ecA || ecB) {
    pathA = std::filesystem::absolute(a, ecA).lexically_normal();
    pathB = std::filesystem::absolute(b, ecB).lexically_normal();
  }
  return pathA == pathB;
}

// Reads FILE.json [-o OUT] [--id-output OUT] into a list; 0 or the exit
// status of a failure.
int ReadJsonArguments(const char* verb, const Args& args, XELRelyingPartyList* list,
                      JsonListRequest* request) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "--id-output") {
      std::string& target = args[i] == "-o" ? request->output : request->idOutput;
      if (++i == args.size() || (&target == &request->idOutput && args[i].empty()))
        return Usage("list", args[i - 1] + " needs a file name");
      target = args[i];
    } else if (request->input.empty()) {
      request->input = args[i];
    } else {
      return Usage("list", std::string(verb) + " takes one FILE.json");
    }
  }
  if (request->input.empty()) return Usage("list", std::string(verb) + " needs FILE.json");
  if (!request->idOutput.empty() && request->output.empty()) {
    return Usage("list",
                 "--id-output needs -o for the relying parties: two files cannot go to "
                 "standard output");
  }
  if (!request->idOutput.empty()) {
    if (SameFile(request->output, request->idOutput)) {
      return Usage("list", "-o and --id-output name the same file");
    }
    // The add-on reads the relying parties from Xel.xwl and the ID relying
    // parties from Xid.xwl; swapped names would leave both lists empty.
    if (std::filesystem::path(request->output).filename() == kIdListFileName ||
        std::filesystem::path(request->idOutput).filename() == kRelyingPartyListFileName) {
      return Usage("list",
                   "-o takes the relying parties (Xel.xwl), --id-output the ID "
                   "relying parties (Xid.xwl)");
    }
  }
  const std::string& input = request->input;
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
  // A list file holds one kind of record, so a JSON with both needs a file
  // for each; writing one of them and dropping the other would leave the
  // user without the sites of the other list.
  if (request->idOutput.empty() && !list->RelyingParties.empty() &&
      !list->IdRelyingParties.empty()) {
    return Usage("list", InputName(input) + " holds " +
                             std::to_string(list->RelyingParties.size()) + " relying parties and " +
                             std::to_string(list->IdRelyingParties.size()) +
                             " ID relying parties, and a list file holds one kind; nothing was "
                             "written. Give both files: -o Xel.xwl --id-output Xid.xwl");
  }
  if (request->idOutput.empty()) {
    const std::filesystem::path name = std::filesystem::path(request->output).filename();
    if ((name == kRelyingPartyListFileName && list->RelyingParties.empty() &&
         !list->IdRelyingParties.empty()) ||
        (name == kIdListFileName && !list->RelyingParties.empty())) {
      std::cerr << "xelctl: warning: the add-on reads relying parties from Xel.xwl and ID "
                   "relying parties from Xid.xwl; "
                << request->output << " gets the other kind, which it does not look for there\n";
    }
  }
  return 0;
}

// The list files to write: the whole list to the output, or, with
// --id-output, each kind to its own file (a kind the JSON lacks as an empty
// list, which is what the user's lists then hold).
std::vector<ListOutput> SplitByKind(const XELRelyingPartyList& list,
                                    const JsonListRequest& request) {
  if (request.idOutput.empty()) return {{WriteRelyingPartyList(list), request.output}};
  XELRelyingPartyList relyingParties = list;
  relyingParties.IdRelyingParties.clear();
  XELRelyingPartyList idRelyingParties = list;
  idRelyingParties.RelyingParties.clear();
  return {{WriteRelyingPartyList(relyingParties), request.output},
          {WriteRelyingPartyList(idRelyingParties), request.idOutput}};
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

// Writes every file, each atomically. All bytes are ready before the first
// write, so only a failing write can leave the first file written and the
// second not; the message then says which was written.
int WriteListOutputs(const std::vector<ListOutput>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (int status = WriteListBytes(outputs[i].bytes, outputs[i].path)) {
      for (std::size_t done = 0; done < i; ++done) {
        std::cerr << "xelctl: " << outputs[done].path << " was written\n";
      }
      return status;
    }
  }
  return 0;
}

int Encode(const Args& args) {
  XELRelyingPartyList list;
  JsonListRequest request;
  if (int status = ReadJsonArguments("encode", args, &list, &request)) return status;
  return WriteListOutputs(SplitByKind(list, request));
}

int Seal(const Args& args) {
  XELRelyingPartyList list;
  JsonListRequest request;
  if (int status = ReadJsonArguments("seal", args, &list, &request)) return status;
  std::vector<ListOutput> outputs = SplitByKind(list, request);
  for (ListOutput& output : outputs) {
    std::string sealed;
    if (!SealListBytes(output.bytes, &sealed)) return Fail("the list is too large to seal");
    output.bytes = std::move(sealed);
  }
  return WriteListOutputs(outputs);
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
