// The add-on in the real browser (headless Chromium driven by the host): a
// registered site's code page from the moment its top-level document is
// complete to the moment the site receives the submitted code, beside a
// bare DevTools client that does the same fill and submit with the code
// given (one script call, no helper objects); and what a page of no
// relying party costs, from its load to its DocumentComplete handled, with
// and without the add-on. The same for the add-on through the extension:
// Chromium with the extension loaded and xel-native-host started by it,
// measured from the same load event to the code's arrival, and for a page
// of no relying party from the load to the moment the native host's
// helpers are done with the page (the host writes it down for
// measurements, on the machine's monotonic clock).
//
// Runs in a temporary home and machine root under a session bus of its own
// (it starts itself again under dbus-run-session when there is none), as
// the add-on broadcasts on the session bus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "relyingparty/list_file.h"
#include "relyingparty/relying_party.h"
#include "relyingparty/sealed_list_file.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xel::chromium::CallResult;
using xel::chromium::Host;
using xel::chromium::HostOptions;
using xel::chromium::Json;
using xel::chromium::Tab;

constexpr int kIterations = 30;

std::filesystem::path Root() {
  static const std::filesystem::path root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xel-browser-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path r = pattern;
    ::setenv("HOME", r.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / ".cache").c_str(), 1);
    ::setenv("XEL_MACHINE_ROOT", (r / "machine").c_str(), 1);
    std::filesystem::create_directories(r / "machine");
    static std::filesystem::path remove = r;
    std::atexit([] { std::filesystem::remove_all(remove); });
    return r;
  }();
  return root;
}

// The bank's code page; the submitted code is time-stamped on arrival.
class Site {
 public:
  Site() {
    server_.Get("/en/verify", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><body><h1>Security code</h1>"
          "<form name='codeForm' method='post' action='/en/verified'>"
          "<input id='otp-code' name='securityCode'>"
          "<input type='submit' id='otp-submit' value='Verify'></form>"
          "<script>document.getElementById('otp-code').addEventListener('input',()=>{})"
          "</script></body></html>",
          "text/html");
    });
    server_.Get("/news", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><body><h1>News</h1><form><input name='q'></form></body></html>",
          "text/html");
    });
    server_.Post("/en/verified", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        codes_.push_back({Clock::now(), req.get_param_value("securityCode")});
      }
      changed_.notify_all();
      res.set_content("<html><body>signed in</body></html>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  // The arrival of the next code after `count` codes, or nothing.
  bool WaitForCode(size_t count, Clock::time_point* at, std::string* code) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return codes_.size() > count; })) return false;
    *at = codes_[count].first;
    *code = codes_[count].second;
    return true;
  }
  size_t Codes() {
    std::lock_guard lock(mutex_);
    return codes_.size();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Clock::time_point, std::string>> codes_;
};

Site& TheSite() {
  static Site site;
  return site;
}

// The add-on registered for the user, the sample token in the store, and
// the bank in the user's list.
void PrepareAddOn() {
  static const bool done = [] {
    Root();
    xel::relyingparty::XELRelyingPartyList list;
    list.Version = "bench";
    xel::relyingparty::XELRelyingParty bank;
    bank.Domain = "example-bank.test:" + std::to_string(TheSite().Port());
    bank.Registered = true;
    bank.LoginPage.OTPInput = {"securityCode", "otp-code"};
    bank.LoginPage.OTPForm = {"codeForm", ""};
    bank.LoginPage.Submit = {"", "otp-submit"};
    bank.LoginPage.CodePageURLs = {TheSite().Url("www.example-bank.test", "/en/verify")};
    list.RelyingParties[bank.Domain] = bank;
    if (!xel::relyingparty::SaveListFile(xel::relyingparty::ListFilePath("Xel.xwl"), list) ||
        !xel::relyingparty::SaveListFile(xel::relyingparty::ListFilePath("Xid.xwl"), {})) {
      std::abort();
    }
    const std::string xelctl = XELCTL_PROGRAM;
    if (std::system(("'" + xelctl +
                     "' token add '" XEL_SAMPLE_TOKEN "' --activation 4721-9034-5518 >/dev/null")
                        .c_str()) != 0 ||
        std::system(
            ("'" + xelctl + "' module register --user '" XEL_MODULE_PATH "' >/dev/null").c_str()) !=
            0) {
      std::abort();
    }
    return true;
  }();
  (void)done;
}

enum class Mode { kBare, kAddOn, kExtension };

// The native host's log.
std::filesystem::path HostLog() { return Root() / "native-host.log"; }

// A browser with the add-on (in the host or through the extension) or
// without it; the moment each top-level document is complete is kept by
// address.
class Browser {
 public:
  explicit Browser(Mode mode) {
    const bool helpers = mode == Mode::kAddOn;
    HostOptions options;
    options.launch.headless = true;
    options.launch.profile = Root() / (mode == Mode::kAddOn       ? "profile-addon"
                                       : mode == Mode::kExtension ? "profile-extension"
                                                                  : "profile-bare");
    std::filesystem::create_directories(options.launch.profile);
    options.launch.extraArguments = {"--host-resolver-rules=MAP *.test 127.0.0.1"};
    if (mode == Mode::kExtension) {
      const std::filesystem::path hosts = options.launch.profile / "NativeMessagingHosts";
      std::filesystem::create_directories(hosts);
      std::filesystem::copy_file(
          XEL_EXTENSION_BUILD_DIR "/native-messaging/chromium/com.korvane.xelaccess.json",
          hosts / "com.korvane.xelaccess.json", std::filesystem::copy_options::overwrite_existing);
      ::setenv("XEL_NATIVE_HOST_LOG", HostLog().c_str(), 1);
      const std::string extension = XEL_EXTENSION_BUILD_DIR "/chromium";
      options.launch.extraArguments.push_back("--load-extension=" + extension);
      options.launch.extraArguments.push_back("--disable-extensions-except=" + extension);
    }
    options.attachHelpers = helpers;
    if (std::getenv("XEL_BENCH_NARRATE") != nullptr) {
      options.narrate = [](const std::string& line) {
        std::fprintf(stderr, "host: %s\n", line.c_str());
      };
    }
    options.documentLoaded = [this](const std::string& url) {
      {
        std::lock_guard lock(mutex_);
        loaded_[url] = Clock::now();
      }
      changed_.notify_all();
    };
    host_ = std::make_unique<Host>(options);
    std::string error;
    if (!host_->Start(&error)) std::abort();
    tab_ = host_->FirstTab();
  }
  Tab* tab() { return tab_; }
  void Forget(const std::string& url) {
    std::lock_guard lock(mutex_);
    loaded_.erase(url);
  }
  bool Loaded(const std::string& url, Clock::time_point* at) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return loaded_.count(url) != 0; })) return false;
    *at = loaded_[url];
    return true;
  }
  bool Open(const std::string& url) {
    Forget(url);
    std::string error;
    return tab_->Navigate(url, &error);
  }

 private:
  std::unique_ptr<Host> host_;
  Tab* tab_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> loaded_;
};

// When the native host's helpers were done with each page: the host
// writes the monotonic clock (this process's steady clock) and the page's
// address to a pipe, one line per page, which a thread here reads.
class HostTimings {
 public:
  HostTimings() {
    const std::filesystem::path path = Root() / "native-host.timing";
    if (!std::filesystem::exists(path) && ::mkfifo(path.c_str(), 0600) != 0) std::abort();
    // Read and write: the host's open never waits for a reader, and the
    // pipe never ends while the host restarts.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) std::abort();
    ::setenv("XEL_NATIVE_HOST_TIMING", path.c_str(), 1);
    reader_ = std::thread([this] { Read(); });
  }
  ~HostTimings() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const char wake[] = "0 0 \n";
    (void)!::write(fd_, wake, sizeof wake - 1);
    reader_.join();
    ::close(fd_);
  }
  // From here on: pages already handled do not count.
  void Mark() {
    std::lock_guard lock(mutex_);
    handled_.clear();
  }
  // Waits for the page `url` (without a query) to be handled since Mark;
  // `at` is when the host was done with it, `wall` the same on the wall
  // clock (nanoseconds since the epoch).
  bool Handled(const std::string& url, Clock::time_point* at, long long* wall = nullptr) {
    std::unique_lock lock(mutex_);
    const auto it = [&] {
      return std::find_if(handled_.begin(), handled_.end(),
                          [&](const Handling& h) { return h.url == url; });
    };
    if (!changed_.wait_for(lock, 30s, [&] { return it() != handled_.end(); })) return false;
    const auto found = it();
    *at = found->at;
    if (wall != nullptr) *wall = found->wall;
    handled_.erase(handled_.begin(), found + 1);
    return true;
  }

 private:
  void Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          const size_t first = line.find(' ');
          const size_t second = line.find(' ', first + 1);
          if (first == std::string::npos || second == std::string::npos) continue;
          handled_.push_back(
              {Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(0, first)))),
               std::stoll(line.substr(first + 1, second - first - 1)), line.substr(second + 1)});
        }
      }
      changed_.notify_all();
    }
  }

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  struct Handling {
    Clock::time_point at;
    long long wall;
    std::string url;
  };
  std::vector<Handling> handled_;
  bool stopping_ = false;
  std::thread reader_;
};

void Report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["min_ms"] = ms.front();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The add-on: load → its DocumentComplete → page decision, code generation,
// fill, submit → the code arrives at the site.
void CodePage(benchmark::State& state, Mode mode) {
  PrepareAddOn();
  Site& site = TheSite();
  HostTimings log;  // before the browser, which starts the native host
  Browser browser(mode);
  const std::string page = site.Url("www.example-bank.test", "/en/verify");
  const std::string after = site.Url("www.example-bank.test", "/en/verified");
  // A code goes only to a code page the tab reached from the site itself:
  // the tab starts on a page of the bank that asks for none.
  const std::string start = site.Url("www.example-bank.test", "/news");
  log.Mark();
  Clock::time_point started;
  if (!browser.Open(start) || !browser.Loaded(start, &started) ||
      !browser.tab()->WaitForDocument(start, 30s) ||
      (mode == Mode::kExtension && !log.Handled(start, &started))) {
    state.SkipWithError("the bank's first page did not load");
    return;
  }
  std::vector<double> ms;
  bool warm = false;
  for (auto _ : state) {
    do {
      const size_t before = site.Codes();
      Clock::time_point loaded, arrived, handled;
      std::string code;
      log.Mark();
      if (!browser.Open(page) || !browser.Loaded(page, &loaded) ||
          !site.WaitForCode(before, &arrived, &code) ||
          !browser.tab()->WaitForDocument(after, 30s) ||
          // (the add-on learns the sign-in went through from the page that
          // follows: the next round starts once it has)
          (mode == Mode::kExtension && !log.Handled(after, &handled))) {
        state.SkipWithError("the add-on did not submit the code page");
        return;
      }
      // The first page also waits for the tab's start (lists, endpoint).
      if (warm) {
        state.SetIterationTime(std::chrono::duration<double>(arrived - loaded).count());
        ms.push_back(Ms(arrived - loaded));
      }
    } while (!std::exchange(warm, true));
  }
  Report(state, ms);
}
void BM_AddOnCodePage(benchmark::State& state) { CodePage(state, Mode::kAddOn); }
void BM_ExtensionCodePage(benchmark::State& state) { CodePage(state, Mode::kExtension); }
BENCHMARK(BM_ExtensionCodePage)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOnCodePage)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

// A bare DevTools client with the code given: load → one script call that
// fills the input (with its events) and clicks submit → the code arrives.
void BM_BareClientCodePage(benchmark::State& state) {
  Root();
  Site& site = TheSite();
  Browser browser(Mode::kBare);
  const std::string page = site.Url("www.example-bank.test", "/en/verify");
  const std::string after = site.Url("www.example-bank.test", "/en/verified");
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t before = site.Codes();
    Clock::time_point loaded, arrived;
    std::string code;
    if (!browser.Open(page) || !browser.Loaded(page, &loaded)) {
      state.SkipWithError("the page did not load");
      return;
    }
    const CallResult r = browser.tab()->Evaluate(
        "function(c){const i=document.getElementById('otp-code');i.value=c;"
        "i.dispatchEvent(new Event('input',{bubbles:true}));"
        "i.dispatchEvent(new Event('change',{bubbles:true}));"
        "document.getElementById('otp-submit').click()}",
        Json::array({"755224"}));
    if (!r.ok || !site.WaitForCode(before, &arrived, &code) ||
        !browser.tab()->WaitForDocument(after, 30s)) {
      state.SkipWithError("the bare client did not submit");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(arrived - loaded).count());
    ms.push_back(Ms(arrived - loaded));
  }
  Report(state, ms);
}
BENCHMARK(BM_BareClientCodePage)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

// A page of no relying party: load → DocumentComplete handled (with the
// add-on: its whole page decision; without: the host's own hand-over).
void PageOfNoSite(benchmark::State& state, bool helpers) {
  if (helpers) PrepareAddOn();
  Site& site = TheSite();
  Browser browser(helpers ? Mode::kAddOn : Mode::kBare);
  const std::string page = site.Url("www.news.test", "/news");
  std::vector<double> ms;
  bool warm = false;
  for (auto _ : state) {
    do {
      Clock::time_point loaded;
      if (!browser.Open(page) || !browser.tab()->WaitForDocument(page, 30s) ||
          !browser.Loaded(page, &loaded)) {
        state.SkipWithError("the page did not load");
        return;
      }
      const Clock::time_point handled = Clock::now();
      if (warm) {
        state.SetIterationTime(std::chrono::duration<double>(handled - loaded).count());
        ms.push_back(Ms(handled - loaded));
      }
    } while (!std::exchange(warm, true));
  }
  Report(state, ms);
}
void BM_AddOnPageOfNoSite(benchmark::State& state) { PageOfNoSite(state, true); }
void BM_HostPageOfNoSite(benchmark::State& state) { PageOfNoSite(state, false); }
// Through the extension: load → the host's helpers done with the page (the
// content script's report, the host's DocumentComplete and the add-on's
// page decision with its DOM calls through the extension).
void BM_ExtensionPageOfNoSite(benchmark::State& state) {
  PrepareAddOn();
  Site& site = TheSite();
  HostTimings log;  // before the browser, which starts the native host
  Browser browser(Mode::kExtension);
  const std::string page = site.Url("www.news.test", "/news");
  std::vector<double> ms;
  bool warm = false;
  for (auto _ : state) {
    do {
      log.Mark();
      Clock::time_point loaded, handled;
      long long wall = 0;
      if (!browser.Open(page) || !browser.Loaded(page, &loaded) ||
          !log.Handled(page, &handled, &wall)) {
        state.SkipWithError("the host never handled the page");
        return;
      }
      // From the page's own load event (its start, on the wall clock the
      // page's timings are given in), as the content script sees it: the
      // DevTools event that tells this process of the load comes later than
      // the extension's report at times.
      const CallResult start = browser.tab()->Evaluate(
          "function(){const n=performance.getEntriesByType('navigation')[0];"
          "return performance.timeOrigin+n.loadEventStart}");
      if (!start.ok || !start.result.is_number()) {
        state.SkipWithError("the page's load time cannot be read");
        return;
      }
      const double fromLoad = static_cast<double>(wall) / 1e6 - start.result.get<double>();
      if (warm) {
        state.SetIterationTime(std::max(fromLoad, 0.0) / 1000);
        ms.push_back(fromLoad);
      }
    } while (!std::exchange(warm, true));
  }
  Report(state, ms);
}
BENCHMARK(BM_ExtensionPageOfNoSite)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOnPageOfNoSite)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostPageOfNoSite)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The add-on broadcasts and serves its endpoint on a session bus: one of
  // our own, never the person's.
  if (std::getenv("XEL_BENCH_PRIVATE_BUS") == nullptr) {
    ::setenv("XEL_BENCH_PRIVATE_BUS", "1", 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                               self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    // No dbus-run-session: run as we are.
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
