// xelctl store: where the current user's credential store lives, and what
// it holds.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "command.h"
#include "errors.h"
#include "platform/dpapi.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "store/CredentialStore.h"

namespace xelctl {
namespace {

// Help text for 'xelctl store', handed to kStore with Run below; Run accepts exactly the three
// subcommands it lists and nothing else.
const char kHelp[] =
    "usage: xelctl store path\n"
    "       xelctl store show [--show-secrets]\n"
    "       xelctl store init-machine\n"
    "\n"
    "path   Print where the current user's credential store file lives.\n"
    "show   Decrypt the store and print its XML document. Every token secret\n"
    "       (<Cipher>) is masked unless --show-secrets is given. Opening the\n"
    "       store is the add-on's own: a lost or damaged file is restored from\n"
    "       the registry copy on the way.\n"
    "init-machine\n"
    "       Create the machine's data-protection key, which every user's store\n"
    "       is sealed with, in $XEL_MACHINE_ROOT/var/lib/xelaccess (run once as\n"
    "       root on a new machine; an existing key is kept).\n"
    "\n"
    "The store is bound to this machine: it opens only here, and only for\n"
    "the user whose folders hold it. A store that cannot be decrypted shows\n"
    "as an empty document.\n";

// True when the current user's registry holds the mirror value under kMirrorKey; the value read is
// thrown away and only the ERROR_SUCCESS result counts, so an empty value still counts as a
// mirror.
bool HasMirror() {
  xel::platform::RegValue value;
  return xel::platform::RegGetValue(xel::platform::HKEY_CURRENT_USER, xel::store::kMirrorKey,
                                    xel::store::kMirrorValue,
                                    &value) == xel::platform::ERROR_SUCCESS;
}

// Replaces the content of every <Cipher> element with asterisks.
std::string MaskCiphers(const std::string& xml) {
  static constexpr std::string_view kOpen = "<Cipher>";
  static constexpr std::string_view kClose = "</Cipher>";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = xml.find(kOpen, pos);
    // The closing tag is searched only after the opening one; with no opening tag, or one with no
    // closing tag after it, close is npos and the loop ends with the rest copied unchanged.
    size_t close = open == std::string::npos ? open : xml.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    out.append(xml, pos, open + kOpen.size() - pos);
    out += "********";
    pos = close;
  }
  out.append(xml, pos, std::string::npos);
  return out;
}

int Show(bool secrets) {
  std::error_code ec;
  // The error_code overload reports a path it cannot check as absent instead of throwing; Show
  // stops with exit status 1 only when neither the file nor the registry mirror exists, because
  // Initialize can restore the file from the mirror.
  if (!std::filesystem::exists(xel::store::CredentialStorePath(), ec) && !HasMirror()) {
    std::cerr << "xelctl: no credential store yet (" << xel::store::CredentialStorePath().string()
              << ")\n";
    return 1;
  }
  xel::store::CCCredentialStore store;
  xel::store::CNQStoreError error;
  xel::store::CNQStoreInitData init;
  std::u16string xml;
  // SerializeDocument runs only after Initialize succeeded; either failure leaves its codes in
  // error, whose SysErr is explained when ExplainSystemError knows it, while the rendered error
  // text is always appended.
  if (!store.Initialize(&init, &error) || !store.SerializeDocument(&xml, &error)) {
    const std::string cause = ExplainSystemError(static_cast<std::uint32_t>(error.SysErr));
    return Fail("the credential store could not be opened" + (cause.empty() ? "" : ": " + cause) +
                " (" + xel::platform::Narrow(error.Render()) + ")");
  }
  std::string text = xel::platform::Narrow(xml);
  // Masking runs on the narrowed text, so the tag search sees plain narrow characters.
  if (!secrets) text = MaskCiphers(text);
  std::cout << text;
  return 0;
}

// Seals one byte in the machine scope, which creates the machine key when
// it is missing and can be created.
int InitMachine() {
  using namespace xel::platform;
  // The zero byte is only a payload: the sealed result is discarded, and the call matters for the
  // machine key that CRYPTPROTECT_LOCAL_MACHINE sealing needs.
  BYTE byte = 0;
  DATA_BLOB in{1, &byte};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, u"Data", nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                        &out)) {
    const DWORD error = GetLastError();
    const std::string folder = (MachineRoot() / "var/lib/xelaccess").string();
    if (error == NTE_BAD_KEY_STATE) {
      // A key file exists but is not a key: it is never replaced here, since
      // every store sealed with the real key would become unreadable.
      return Fail("the machine key " + folder +
                  "/machine.key is damaged (not a key); it is "
                  "left as it is: restore it from a backup, or remove it knowing that every "
                  "credential store sealed with it becomes unreadable");
    }
    // Every other failure is reported with its numeric error; ERROR_ACCESS_DENIED adds the hint to
    // run as root.
    return Fail("the machine key could not be created in " + folder + " (error " +
                std::to_string(error) + (error == ERROR_ACCESS_DENIED ? "; run as root)" : ")"));
  }
  // The sealed output is not needed; its buffer came from CryptProtectData and is released here.
  LocalFree(out.pbData);
  std::cout << "machine key ready: " << (MachineRoot() / "var/lib/xelaccess/machine.key").string()
            << "\n";
  return 0;
}

// Dispatches on the first argument: 'path' and 'init-machine' reject any further argument, 'show'
// accepts only --show-secrets (repeats are harmless), and any other word is a usage error.
int Run(const Args& args) {
  if (args.empty()) return Usage("store", "missing subcommand (path or show)");
  if (args[0] == "path") {
    if (args.size() != 1) return Usage("store", "'path' takes no arguments");
    std::cout << xel::store::CredentialStorePath().string() << "\n";
    return 0;
  }
  if (args[0] == "init-machine") {
    if (args.size() != 1) return Usage("store", "'init-machine' takes no arguments");
    return InitMachine();
  }
  if (args[0] == "show") {
    bool secrets = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--show-secrets") {
        secrets = true;
      } else {
        return Usage("store", "unknown argument '" + args[i] + "'");
      }
    }
    return Show(secrets);
  }
  return Usage("store", "unknown subcommand '" + args[0] + "'");
}

// Binds the command name, its one-line summary, kHelp and Run into one command object.
const XelctlCommand kStore{"store", "Show where the credential store is and what it holds", kHelp,
                           Run};

}  // namespace
}  // namespace xelctl
