// xelctl module: registers and unregisters the add-on module through its
// own entry points, as an admin's registration tool calls them, and lists
// the browser helper objects a browser would load.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "bholoader/helper_objects.h"
#include "command.h"
#include "platform/com.h"
#include "platform/text.h"

namespace xelctl {
namespace {

using namespace xel::platform;

const char kModuleHelp[] =
    "usage: xelctl module register [--user] [MODULE]\n"
    "       xelctl module unregister [--user] [MODULE]\n"
    "       xelctl module list\n"
    "\n"
    "Registers the add-on module (XELAddOnForIE.so) as the browser's helper\n"
    "object, removes it again, or lists the registered helper objects.\n"
    "\n"
    "  register    loads MODULE and calls its DllRegisterServer: the class,\n"
    "              its program IDs, the app ID and the type library go to the\n"
    "              machine's classes, the helper-object key to\n"
    "              HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\\n"
    "              Browser Helper Objects. With --user it calls\n"
    "              DllInstall(TRUE, \"user\") instead: the class keys and the type\n"
    "              library go to the user's classes (HKCU\\Software\\Classes),\n"
    "              the helper-object key still to the machine, and a failed\n"
    "              registration is undone.\n"
    "  unregister  calls DllUnregisterServer (with --user DllInstall(FALSE,\n"
    "              \"user\")): removes what register wrote and keeps the shared\n"
    "              keys.\n"
    "  list        prints every registered helper object with its class, the\n"
    "              module that serves it and its threading model.\n"
    "\n"
    "MODULE defaults to the installed module, else the one in the build tree.\n"
    "A user who may not write the machine's registry cannot register the\n"
    "helper object, not even with --user: an administrator registers it\n"
    "machine-wide once (xelctl module register).\n";

// Prefers the installed copy. The error_code overload makes an unreadable directory count as
// absent instead of throwing. The build-tree path is returned unchecked, because Parse rejects it
// if no regular file is there.
std::filesystem::path DefaultModule() {
  const std::filesystem::path installed =
      std::filesystem::path(XEL_INSTALLED_RESOURCE_DIR) / "XELAddOnForIE.so";
  std::error_code ec;
  if (std::filesystem::exists(installed, ec)) return installed;
  return std::filesystem::path(XEL_BUILD_RESOURCE_DIR) / "XELAddOnForIE.so";
}

struct Options {
  bool user = false;
  std::filesystem::path module;
};

// Reads options from args[first] on, so the subcommand at index 0 is skipped. On a usage or
// missing-module error it stores the exit status in *status and returns nullopt, which the caller
// returns as is. For example, "register a.so b.so" fails on b.so with Usage's status.
std::optional<Options> Parse(const char* command, const Args& args, size_t first, int* status) {
  Options options;
  std::optional<std::string> module;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --user may appear before or after MODULE.
    if (arg == "--user") {
      options.user = true;
    } else if (!arg.empty() && arg[0] == '-') {
      *status = Usage(command, "unknown option '" + arg + "'");
      return std::nullopt;
    } else if (module) {
      *status = Usage(command, "only one MODULE can be given");
      return std::nullopt;
    } else {
      module = arg;
    }
  }
  std::error_code ec;
  // A given MODULE is made absolute so the loader receives a full path. A failure of absolute() is
  // caught by the ec check below, and a directory fails is_regular_file.
  options.module = module ? std::filesystem::absolute(*module, ec) : DefaultModule();
  if (ec || !std::filesystem::is_regular_file(options.module, ec)) {
    *status = Fail("no module at " + options.module.string());
    return std::nullopt;
  }
  return options;
}

// Loads the module as a COM host does and returns one of its exports.
template <class F>
F ModuleExport(const std::filesystem::path& path, const char* name, int* status) {
  HMODULE module = CoLoadLibrary(Widen(path.string()).c_str());
  if (module == nullptr) {
    *status =
        Fail("cannot load " + path.string() + " (error " + std::to_string(GetLastError()) + ")");
    // On a load failure or a missing export, *status is set and null comes back, so callers test
    // only the returned pointer.
    return nullptr;
  }
  F function = GetProcAddressAs<F>(module, name);
  if (function == nullptr) *status = Fail(path.string() + " has no " + name);
  return function;
}

// One path serves both directions: registering chooses the export, the DllInstall flag and the
// wording of every message.
int Register(const Args& args, bool registering) {
  const char* command = registering ? "module register" : "module unregister";
  int status = 0;
  std::optional<Options> options = Parse(command, args, 1, &status);
  if (!options) return status;
  const std::string path = options->module.string();

  HRESULT hr;
  if (options->user) {
    auto install = ModuleExport<DllInstallFn>(options->module, "DllInstall", &status);
    if (install == nullptr) return status;
    // DllInstall gets TRUE to install or FALSE to uninstall, with "user" as its command line, as
    // the help text describes.
    hr = install(registering ? TRUE : FALSE, u"user");
  } else {
    auto entry = ModuleExport<DllRegisterServerFn>(
        options->module, registering ? "DllRegisterServer" : "DllUnregisterServer", &status);
    if (entry == nullptr) return status;
    hr = entry();
  }
  // The scope words go into both the success and the failure message.
  const char* scope = options->user ? "for the current user" : "machine-wide";
  if (FAILED(hr)) {
    Fail(std::string(registering ? "registration" : "unregistration") + " of " + path + " " +
         scope + " failed: " + HResultText(hr));
    // The note that the registration was undone relies on the module's DllInstall; this tool
    // performs no undo of its own.
    if (registering && options->user) {
      std::cerr << "xelctl: the registration was undone.\n";
    }
    // Access denied gets a hint. With --user it explains that the helper-object key still needs
    // the machine's registry; otherwise it suggests running as an administrator.
    if (hr == E_ACCESSDENIED) {
      std::cerr << (options->user
                        ? "xelctl: the machine's registry cannot be written by this user, and the\n"
                          "helper-object key is always the machine's: an administrator registers\n"
                          "the module once for everyone with 'xelctl module register'.\n"
                        : "xelctl: the machine's registry cannot be written by this user: run the\n"
                          "command as an administrator (root).\n");
    }
    // Status 1 marks a failed call into the module, distinct from the usage status 2.
    return 1;
  }
  std::cout << (registering ? "registered " : "unregistered ") << path << " " << scope << "\n";
  return 0;
}

int List(const Args& args) {
  // args[0] is "list" itself, so any second element is an extra argument.
  if (args.size() > 1) return Usage("module list", "list takes no arguments");
  const auto objects = xel::bholoader::ListHelperObjects();
  if (objects.empty()) {
    std::cout << "no browser helper objects are registered\n";
    return 0;
  }
  for (const auto& object : objects) {
    std::cout << Narrow(object.keyName);
    if (!object.name.empty()) std::cout << "  " << Narrow(object.name);
    std::cout << "\n";
    // Each object gets one kind of detail, checked in this order: a bad class ID, an unregistered
    // class, or else its module and threading model.
    if (!object.validClsid) {
      std::cout << "    (the key name is not a class ID)\n";
    } else if (!object.classRegistered) {
      std::cout << "    (the class is not registered)\n";
    } else {
      std::cout << "    module:          " << Narrow(object.modulePath) << "\n"
                << "    threading model: "
                << (object.threadingModel.empty() ? std::string("(none)")
                                                  : Narrow(object.threadingModel))
                << "\n";
    }
  }
  return 0;
}

int RunModule(const Args& args) {
  if (args.empty()) return Usage("module", "a subcommand is needed: register, unregister or list");
  const std::string& sub = args[0];
  // Registration runs in the apartment a registration tool gives it.
  CoInitialize(nullptr);
  // The status is held here so that CoUninitialize, paired with the CoInitialize above, runs after
  // every subcommand before the function returns.
  int status;
  if (sub == "register") {
    status = Register(args, true);
  } else if (sub == "unregister") {
    status = Register(args, false);
  } else if (sub == "list") {
    status = List(args);
  } else {
    status = Usage("module", "unknown subcommand '" + sub + "'");
  }
  CoUninitialize();
  return status;
}

// This namespace-scope object registers the command in the table when the program starts.
const XelctlCommand kModule{"module", "Register, unregister and list the browser add-on module",
                            kModuleHelp, RunModule};

}  // namespace
}  // namespace xelctl
