// xelctl browser: the add-on in a person's own Chromium or Firefox. install
// --user puts the native-messaging host manifests where the user's browsers
// read them (what the package does machine-wide) and says how to load the
// extension; status says what is installed where and whether the host
// starts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace xelctl {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char kBrowserHelp[] =
    "usage: xelctl browser install --user\n"
    "       xelctl browser status\n"
    "\n"
    "The add-on in a person's own browser: the XEL Access extension and the\n"
    "native-messaging host (xel-native-host) it talks to.\n"
    "\n"
    "  install --user  writes the host manifests for this user (Chromium:\n"
    "                  ~/.config/chromium/NativeMessagingHosts/, Google Chrome:\n"
    "                  ~/.config/google-chrome/NativeMessagingHosts/, Firefox:\n"
    "                  ~/.mozilla/native-messaging-hosts/), naming the installed\n"
    "                  host, else the one of this build, and prints how to load\n"
    "                  the extension. The package does the same for every user.\n"
    "  status          for every place a browser reads a host manifest from:\n"
    "                  whether ours is there, the host it names, whether that\n"
    "                  host starts; and where the extension is.\n";

// Install names each manifest file `<kHostName>.json`, and Manifest writes the same string as the
// manifest's "name".
constexpr char kHostName[] = "com.korvane.xelaccess";
constexpr char kExtensionId[] = XEL_EXTENSION_ID;
constexpr char kGeckoId[] = XEL_GECKO_ID;

// One folder that a browser searches for native-messaging host manifests; `firefox` selects
// Firefox's manifest form and launch arguments.
struct Place {
  const char* browser;
  bool firefox;
  fs::path folder;
};

fs::path Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) : fs::path();
}

// Both Chromium-based browsers read from folders under the user config root, while Firefox reads
// from under $HOME.
std::vector<Place> UserPlaces() {
  const fs::path config = xel::platform::UserConfigRoot();
  return {{"Chromium", false, config / "chromium" / "NativeMessagingHosts"},
          {"Google Chrome", false, config / "google-chrome" / "NativeMessagingHosts"},
          {"Firefox", true, Home() / ".mozilla" / "native-messaging-hosts"}};
}

// The relative system paths are joined under MachineRoot(); install never writes here, and only
// Status reads these folders.
std::vector<Place> MachinePlaces() {
  const fs::path root = xel::platform::MachineRoot();
  return {{"Chromium", false, root / "etc/chromium/native-messaging-hosts"},
          {"Google Chrome", false, root / "etc/opt/chrome/native-messaging-hosts"},
          {"Firefox", true, root / "usr/lib/mozilla/native-messaging-hosts"}};
}

// The installed host, else the one of this build.
fs::path HostProgram() {
  // The error_code overload makes a failed check count as "not installed" instead of throwing.
  std::error_code ec;
  if (fs::exists(XEL_INSTALLED_NATIVE_HOST, ec)) return XEL_INSTALLED_NATIVE_HOST;
  return XEL_BUILD_NATIVE_HOST;
}

// The installed Chromium extension's manifest.json alone decides the choice, and both folders come
// from that choice: if it is present, both installed paths are returned, even when the Firefox one
// is missing.
std::pair<fs::path, fs::path> ExtensionFolders() {
  std::error_code ec;
  if (fs::exists(fs::path(XEL_INSTALLED_CHROMIUM_EXTENSION) / "manifest.json", ec)) {
    return {XEL_INSTALLED_CHROMIUM_EXTENSION, XEL_INSTALLED_FIREFOX_EXTENSION};
  }
  return {fs::path(XEL_BUILD_EXTENSION_DIR) / "chromium",
          fs::path(XEL_BUILD_EXTENSION_DIR) / "firefox"};
}

Json Manifest(const fs::path& host, bool firefox) {
  Json manifest = {{"name", kHostName},
                   {"description", "XEL Access: the add-on's host for the browser extension"},
                   {"path", host.string()},
                   {"type", "stdio"}};
  if (firefox) {
    manifest["allowed_extensions"] = Json::array({kGeckoId});
  } else {
    manifest["allowed_origins"] =
        Json::array({std::string("chrome-extension://") + kExtensionId + "/"});
  }
  return manifest;
}

// Whether `host` starts for the extension and ends when its port closes.
bool HostStarts(const fs::path& host, bool firefox) {
  // Uses the launch arguments a browser passes: for Chromium the caller's origin, for Firefox a
  // manifest path and the extension ID. Stdin is /dev/null, so the host sees its port closed at
  // once and must exit by itself for the check to pass.
  const std::string argument = firefox ? std::string("/manifest.json ") + kGeckoId
                                       : std::string("chrome-extension://") + kExtensionId + "/";
  const std::string command = "'" + host.string() + "' " + argument + " </dev/null >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // system() returns -1 when no shell could be started, and WIFEXITED rules out death by a signal,
  // so only a normal exit with status 0 counts.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Install(const Args& args) {
  // args still holds "install" at index 0, so the only accepted form is exactly {"install",
  // "--user"}.
  if (args.size() != 2 || args[1] != "--user") {
    return Usage("browser", "install takes --user (the package installs for every user)");
  }
  const fs::path host = HostProgram();
  std::error_code ec;
  // Checked before any manifest is written, so no manifest is left naming a host that is not
  // there.
  if (!fs::exists(host, ec)) return Fail("no xel-native-host at " + host.string() + ": build it");
  for (const Place& place : UserPlaces()) {
    // A failure here is kept in `ec` and checked together with the write below, so a folder that
    // cannot be made is reported as the file that cannot be written.
    fs::create_directories(place.folder, ec);
    const fs::path file = place.folder / (std::string(kHostName) + ".json");
    const std::string text = Manifest(host, place.firefox).dump(2) + "\n";
    // The command stops at the first browser that fails; manifests already written for the
    // browsers before it stay in place.
    if (ec || xel::platform::ReplaceFileAtomically(file, text) != xel::platform::ERROR_SUCCESS) {
      return Fail("cannot write " + file.string());
    }
    std::cout << place.browser << ": " << file.string() << "\n";
  }
  const auto [chromium, firefox] = ExtensionFolders();
  std::cout << "\nThe host is " << host.string()
            << ".\n\nNow load the extension:\n"
               "  Chromium: open chrome://extensions, switch on Developer mode, choose\n"
               "    \"Load unpacked\" and pick "
            << chromium.string()
            << "\n    (or start chromium with --load-extension=" << chromium.string()
            << ")\n"
               "  Firefox: open about:debugging, \"This Firefox\", \"Load Temporary Add-on\"\n"
               "    and pick "
            << (firefox / "manifest.json").string()
            << " (until Firefox ends);\n"
               "    Firefox ESR keeps it when xpinstall.signatures.required is false.\n";
  return 0;
}

int Status() {
  // Set as soon as a manifest file exists, even an unreadable one, so the closing hint only
  // appears when no place has a file at all.
  bool any = false;
  for (const auto& [scope, places] :
       {std::pair{"user", UserPlaces()}, {"machine", MachinePlaces()}}) {
    for (const Place& place : places) {
      const fs::path file = place.folder / (std::string(kHostName) + ".json");
      std::error_code ec;
      std::cout << place.browser << " (" << scope << "): ";
      if (!fs::exists(file, ec)) {
        std::cout << "no host manifest in " << place.folder.string() << "\n";
        continue;
      }
      any = true;
      std::string text;
      Json manifest;
      // Reading is capped at 1 MiB. A failed read leaves `manifest` null, and parse without
      // exceptions yields a non-object on bad JSON; both end up in the "not a host manifest"
      // branch.
      if (xel::platform::ReadWholeFile(file, 1 << 20, &text) == xel::platform::ERROR_SUCCESS)
        manifest = Json::parse(text, nullptr, false);
      if (!manifest.is_object() || !manifest.value("path", Json()).is_string()) {
        std::cout << file.string() << " is not a host manifest\n";
        continue;
      }
      const fs::path host = manifest["path"].get<std::string>();
      const Json allowed =
          manifest.value(place.firefox ? "allowed_extensions" : "allowed_origins", Json::array());
      // Only the allowed list is compared with what Install would write; the host path is reported
      // separately and is not part of the check.
      const bool ours =
          allowed ==
          Manifest(host, place.firefox)[place.firefox ? "allowed_extensions" : "allowed_origins"];
      std::cout << file.string() << " names " << host.string();
      if (!ours) std::cout << "; it allows other extensions than ours";
      // X_OK checks that this user can execute the named program before HostStarts tries to run
      // it.
      if (access(host.c_str(), X_OK) != 0) {
        std::cout << "; that program is missing\n";
      } else {
        std::cout << (HostStarts(host, place.firefox) ? "; the host starts\n"
                                                      : "; the host does not start\n");
      }
    }
  }
  const auto [chromium, firefox] = ExtensionFolders();
  std::cout << "extension for Chromium: " << chromium.string() << "\n"
            << "extension for Firefox: " << firefox.string() << "\n";
  // Status exits 0 even when nothing is installed; the line below is only advice.
  if (!any) std::cout << "no host manifest is installed: xelctl browser install --user\n";
  return 0;
}

int RunBrowser(const Args& args) {
  if (WantsHelp(args)) {
    std::cout << kBrowserHelp;
    return 0;
  }
  if (args.empty()) return Usage("browser", "install --user or status");
  if (args[0] == "install") return Install(args);
  // "status" with any further argument falls through to the unknown-command usage error.
  if (args[0] == "status" && args.size() == 1) return Status();
  return Usage("browser", "unknown: " + args[0]);
}

const XelctlCommand kBrowser{"browser", "Install and check the add-on for a person's browser",
                             kBrowserHelp, RunBrowser};

}  // namespace
}  // namespace xelctl
