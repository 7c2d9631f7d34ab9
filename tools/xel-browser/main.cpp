// xel-browser: Chromium with the registered helper objects in every tab.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "host.h"

namespace {

using namespace xel::chromium;
using namespace std::chrono_literals;

// Printed for --help and after any argument error; its script section is the language RunStep
// reads, one step per line.
const char kUsage[] =
    "usage: xel-browser [OPTIONS] [URL]\n"
    "Starts Chromium with a profile of its own, creates the registered helper\n"
    "objects for each tab and gives them each page's DocumentComplete.\n"
    "\n"
    "  --headless            no window (scripts and CI)\n"
    "  --chromium PATH       the browser program (/usr/lib/chromium/chromium)\n"
    "  --profile DIR         profile folder (default: a new temporary one)\n"
    "  --resolve NAME[=PORT] connect to 127.0.0.1 (at PORT) for NAME, which\n"
    "                        may carry a port of its own (repeatable)\n"
    "  --trust-spki HASH     trust the certificate key with this base64 SHA-256\n"
    "  --no-helpers          load no helper objects\n"
    "  --extension DIR       load the unpacked extension in DIR (with\n"
    "                        --no-helpers: the add-on works through it)\n"
    "  --script FILE         run a person's steps from FILE, then quit;\n"
    "                        exits 1 when a step fails\n"
    "  --screenshots DIR     where the script's screenshots go (default .)\n"
    "\n"
    "Script lines (blank lines and lines starting with # are skipped):\n"
    "  open URL              load URL in the tab\n"
    "  wait PREFIX           wait for the next loaded page whose address\n"
    "                        starts with PREFIX (after the helpers saw it)\n"
    "  type SELECTOR TEXT    set an input's value as typing would\n"
    "  click SELECTOR        click an element\n"
    "  expect TEXT           wait until the page's text contains TEXT\n"
    "  shot NAME             save a screenshot as NAME.png\n"
    "  say TEXT              print TEXT\n"
    "  tab new               open a new tab; the next steps work in it\n"
    "  tab N                 the next steps work in the Nth open tab (from 1)\n"
    "  close                 close the tab; the first open one is next\n";

// "NAME" or "NAME=PORT" as a host-resolver rule that sends NAME (which may
// carry a port of its own) to 127.0.0.1, or to 127.0.0.1:PORT.
bool ResolverRule(const std::string& entry, std::string* rule, std::string* error) {
  const size_t equals = entry.find('=');
  const std::string name = entry.substr(0, equals);
  const std::string port = equals == std::string::npos ? "" : entry.substr(equals + 1);
  // Letters, digits, dots, hyphens and one port: nothing that could add a
  // rule of its own (rules are separated by commas).
  auto nameChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '*';
  };
  // The allowed characters are letters, digits, '.', '-', ':' and '*'; a space or a comma makes
  // the whole entry fail, so one entry can never turn into two rules.
  if (name.empty() || !std::all_of(name.begin(), name.end(), nameChar)) {
    *error = "not a host name";
    return false;
  }
  if (equals != std::string::npos) {
    // At most five digits are checked before std::stoi runs, so the conversion cannot overflow;
    // "0", "70000" and a trailing '=' with nothing after it are all refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535) {
      *error = "not a port";
      return false;
    }
  }
  *rule = "MAP " + name + " 127.0.0.1" + (port.empty() ? "" : ":" + port);
  return true;
}

// The handler writes only this flag. The script loop, the slices of "wait" and "expect", and the
// wait of a person's session all poll it, so a signal ends the run at the next check rather than
// mid-call.
volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

// One script step; false (with the reason printed) when it fails.
bool RunStep(Host& host, Tab*& tab, const std::string& line, const std::filesystem::path& shots) {
  // The first word is the command, and rest is everything after the whitespace that follows it,
  // inner spaces kept: "type #q hello world" gives "type" and "#q hello world".
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string rest;
  std::getline(in >> std::ws, rest);
  // Splits rest at its first space, so a selector cannot contain one while the text may: "#q hello
  // world" gives selector "#q" and text "hello world".
  auto split = [&](std::string* first, std::string* second) {
    const size_t space = rest.find(' ');
    *first = rest.substr(0, space);
    *second = space == std::string::npos ? "" : rest.substr(space + 1);
  };
  std::string error;
  if (command == "tab") {
    if (rest == "new") {
      Tab* opened = host.NewTab(&error);
      if (opened == nullptr) {
        std::cerr << "tab new: " << error << "\n";
        return false;
      }
      tab = opened;
      return true;
    }
    const std::vector<Tab*> tabs = host.OpenTabs();
    // Only one to three digits are accepted, so std::stoul cannot overflow; anything else becomes
    // 0, which the next check refuses. With three open tabs, "tab 2" picks tabs[1].
    const size_t n =
        std::all_of(rest.begin(), rest.end(), ::isdigit) && !rest.empty() && rest.size() < 4
            ? std::stoul(rest)
            : 0;
    if (n == 0 || n > tabs.size()) {
      std::cerr << "tab " << rest << ": there are " << tabs.size() << " open tabs\n";
      return false;
    }
    tab = tabs[n - 1];
    return true;
  }
  if (command == "close") {
    Tab* closing = tab;
    // Close only asks Chromium to close the target; the tab counts as closed once its detach event
    // has been handled, which the loop below waits for.
    if (!closing->Close(&error)) {
      std::cerr << "close: " << error << "\n";
      return false;
    }
    // The first open tab that is left becomes the current one.
    for (int i = 0; i < 100; ++i) {
      const std::vector<Tab*> tabs = host.OpenTabs();
      if (std::find(tabs.begin(), tabs.end(), closing) == tabs.end()) {
        if (tabs.empty()) {
          std::cerr << "close: that was the last tab\n";
          return false;
        }
        tab = tabs.front();
        return true;
      }
      // 100 checks 50 ms apart give the close about five seconds to show in OpenTabs.
      usleep(50000);
    }
    std::cerr << "close: the tab did not close\n";
    return false;
  }
  if (command == "open") {
    if (!tab->Navigate(rest, &error)) {
      std::cerr << "open " << rest << ": " << error << "\n";
      return false;
    }
    return true;
  }
  if (command == "wait") {
    // In slices, so that a signal ends the wait.
    bool found = false;
    // 150 slices of 200 ms make about 30 seconds in all; each slice asks again for the same
    // prefix, so a document that completes between slices is not lost.
    for (int i = 0; i < 150 && !found && !stopRequested; ++i) {
      found = tab->WaitForDocument(rest, 200ms).has_value();
    }
    if (!found) {
      std::cerr << "no page " << rest << " was loaded; the tab shows " << tab->Url() << "\n";
      return false;
    }
    return true;
  }
  if (command == "type" || command == "click") {
    std::string selector, text;
    split(&selector, &text);
    const CallResult r =
        command == "type"
            ? tab->Evaluate(
                  "function(s,v){const e=document.querySelector(s);if(!e)return false;"
                  "e.focus();e.value=v;"
                  "e.dispatchEvent(new Event('input',{bubbles:true}));"
                  "e.dispatchEvent(new Event('change',{bubbles:true}));return true}",
                  Json::array({selector, text}))
            : tab->Evaluate(
                  "function(s){const e=document.querySelector(s);if(!e)return false;"
                  "e.click();return true}",
                  Json::array({selector}));
    // Both scripts return false when the selector matches nothing, so any answer other than true
    // is a failure; the message says "no such element" when the call itself succeeded.
    if (!r.ok || r.result != true) {
      std::cerr << command << " " << selector << ": " << (r.ok ? "no such element" : r.error)
                << "\n";
      return false;
    }
    return true;
  }
  if (command == "expect") {
    // Up to 300 tries 100 ms apart, plus the time each evaluation takes; a failed evaluation, such
    // as one made while a page is navigating, is simply tried again.
    for (int i = 0; i < 300 && !stopRequested; ++i) {
      const CallResult r =
          tab->Evaluate("function(t){return !!document.body&&document.body.innerText.includes(t)}",
                        Json::array({rest}));
      if (r.ok && r.result == true) return true;
      usleep(100000);
    }
    std::cerr << "the page " << tab->Url() << " never showed \"" << rest << "\"\n";
    return false;
  }
  if (command == "shot") {
    // With the default folder, "shot login" writes "./login.png"; the name is used as given, so it
    // may hold a subfolder.
    const std::filesystem::path file = shots / (rest + ".png");
    if (!tab->Screenshot(file.string(), &error)) {
      std::cerr << "screenshot " << file << ": " << error << "\n";
      return false;
    }
    // Built into one string first so that it reaches the stream in a single write, between the
    // narration lines the tabs print from their own threads.
    std::cout << ("   [screenshot " + file.string() + "]\n") << std::flush;
    return true;
  }
  if (command == "say") {
    std::cout << (rest + "\n") << std::flush;
    return true;
  }
  std::cerr << "unknown script step: " << line << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  std::string url, script, profile, spki, extension;
  std::vector<std::string> resolve;
  std::filesystem::path shots = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as this option's value and steps past it; when there is none, the
    // program exits with status 2 before anything starts.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "xel-browser: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--headless")
      options.launch.headless = true;
    else if (a == "--chromium")
      options.launch.program = value();
    else if (a == "--profile")
      profile = value();
    else if (a == "--resolve")
      resolve.push_back(value());
    else if (a == "--trust-spki")
      spki = value();
    else if (a == "--no-helpers")
      options.attachHelpers = false;
    else if (a == "--extension")
      extension = value();
    else if (a == "--script")
      script = value();
    else if (a == "--screenshots")
      shots = value();
    else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (!a.empty() && a[0] != '-' && url.empty())
      url = a;
    else {
      // Only the first argument not starting with '-' becomes the URL; a second one, or an unknown
      // option, ends the run here with status 2.
      std::cerr << "xel-browser: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  // A run with a window needs a desktop session: an empty variable counts the same as an unset
  // one.
  if (!options.launch.headless && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    std::cerr << "xel-browser: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "run it in a desktop session or with --headless\n";
    return 1;
  }
  if (!resolve.empty()) {
    std::string rules, error;
    for (const std::string& entry : resolve) {
      std::string rule;
      if (!ResolverRule(entry, &rule, &error)) {
        std::cerr << "xel-browser: --resolve " << entry << ": " << error << "\n";
        return 2;
      }
      rules += (rules.empty() ? "" : ",") + rule;
    }
    options.launch.extraArguments.push_back("--host-resolver-rules=" + rules);
  }
  if (!spki.empty())
    options.launch.extraArguments.push_back("--ignore-certificate-errors-spki-list=" + spki);
  if (!extension.empty()) {
    std::error_code ec;
    // Made absolute so that Chromium finds the folder whatever its own working directory is; a
    // folder without manifest.json ends the run with status 2.
    const std::filesystem::path folder = std::filesystem::absolute(extension, ec);
    if (ec || !std::filesystem::exists(folder / "manifest.json", ec)) {
      std::cerr << "xel-browser: --extension " << extension << ": no manifest.json there\n";
      return 2;
    }
    options.launch.extraArguments.push_back("--load-extension=" + folder.string());
    // Both flags together load this one extension and keep any other unpacked extension from
    // loading.
    options.launch.extraArguments.push_back("--disable-extensions-except=" + folder.string());
  }
  // The script is read before Chromium starts: a missing file starts nothing.
  std::vector<std::string> steps;
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::cerr << "xel-browser: cannot read " << script << "\n";
      return 1;
    }
    // Empty lines and lines starting with '#' are dropped; a line of spaces alone is kept and
    // fails later as an unknown step.
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') steps.push_back(line);
    }
  }
  // The temporary profile is made only once every option is known good, so
  // that a usage error leaves nothing behind.
  std::filesystem::path ownProfile;
  if (profile.empty()) {
    // mkdtemp fills in the X's in place in this string's buffer; ownProfile records the folder so
    // that only a profile this run made is removed at the end.
    std::string pattern = (std::filesystem::temp_directory_path() / "xel-browser-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "xel-browser: cannot make a profile folder\n";
      return 1;
    }
    ownProfile = pattern;
    profile = pattern;
  }
  options.launch.profile = profile;
  // One write per line: tabs narrate from threads of their own.
  options.narrate = [](const std::string& line) {
    std::cout << ("   browser: " + line + "\n") << std::flush;
  };

  // A closed terminal ends the session as Ctrl-C does, so that the
  // temporary profile (the signed-in sites' cookies) is removed as well.
  signal(SIGINT, OnSignal);
  // Set before Chromium starts, so a signal during start-up is also only noted and the clean-up
  // below still runs.
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  int status = 0;
  {
    // The host lives in this block, so its destructor stops every tab and closes Chromium before
    // the profile folder is removed.
    Host host(options);
    std::string error;
    if (!host.Start(&error)) {
      std::cerr << "xel-browser: " << error << "\n";
      // Chromium says why in its own log; its last lines help.
      std::ifstream log(std::filesystem::path(profile) / "chromium.log");
      std::vector<std::string> lines;
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      // Only the last eight lines of the log are shown, or all of them when it is shorter.
      const size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
      for (size_t i = from; i < lines.size(); ++i) std::cerr << "   chromium: " << lines[i] << "\n";
      status = 1;
    } else {
      Tab* tab = host.FirstTab();
      if (!url.empty() && !tab->Navigate(url, &error)) {
        std::cerr << "xel-browser: " << url << ": " << error << "\n";
        status = 1;
      }
      if (status == 0 && !script.empty()) {
        // Stops at the first step that fails, which makes the status 1, or when a signal arrives.
        for (size_t i = 0; status == 0 && !stopRequested && i < steps.size(); ++i) {
          if (!RunStep(host, tab, steps[i], shots)) status = 1;
        }
      } else if (status == 0) {
        // A person's session: until the last tab is closed, Chromium ends
        // or we are told to stop.
        while (!stopRequested && host.Connection().Connected() && !host.OpenTabs().empty()) {
          // Checked every 200 ms; a lost connection or a closed last tab ends the session just as
          // a signal does.
          usleep(200000);
        }
      }
    }
  }
  if (!ownProfile.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ownProfile, ignored);
  }
  // 0 when everything worked; 1 for a start, navigation, script or profile failure. Usage errors
  // have already returned 2 above.
  return status;
}
