// xel-native-host: the native-messaging host of the XEL Access extension.
// The browser starts it with the caller's origin (Chromium) or the host
// manifest's path and the extension's ID (Firefox) as arguments, and ends
// it by closing its stdin.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "native_host.h"

namespace {

constexpr char kChromiumOrigin[] = "chrome-extension://" XEL_EXTENSION_ID "/";
constexpr char kGeckoId[] = XEL_GECKO_ID;

const char kUsage[] =
    "usage: xel-native-host [ORIGIN | MANIFEST EXTENSION-ID]\n"
    "The browser starts this program for the XEL Access extension and talks\n"
    "to it on stdin and stdout; it is not run by hand. Log lines go to\n"
    "standard error, or to the file XEL_NATIVE_HOST_LOG names.\n"
    "XEL_NATIVE_HOST_TIMING names a file or pipe that gets, for measurements,\n"
    "one line per page the add-on is done with: the monotonic clock and the\n"
    "wall clock in nanoseconds, and the page's address without its query.\n";

// Whether the browser started us for our own extension. The browser only
// starts a host for the extensions its manifest allows; this holds when
// someone else starts the program.
bool OwnCaller(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("chrome-extension://") && a != kChromiumOrigin) return false;
  }
  // Firefox: the manifest's path, then the extension's ID.
  if (argc >= 3 && std::string(argv[1]).starts_with("/") && argv[2] != std::string(kGeckoId)) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  // Log lines go where the browser keeps a host's standard error, or to a
  // file of the user's own.
  int logFd = STDERR_FILENO;
  if (const char* path = std::getenv("XEL_NATIVE_HOST_LOG"); path != nullptr && *path != '\0') {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) logFd = fd;
  }
  std::mutex logMutex;
  auto log = [&](const std::string& line) {
    const std::string text = "xel-native-host[" + std::to_string(getpid()) + "]: " + line + "\n";
    std::lock_guard lock(logMutex);
    (void)!write(logFd, text.data(), text.size());
  };
  if (!OwnCaller(argc, argv)) {
    log("started by another caller than the XEL Access extension; ending");
    return 1;
  }
  // The port keeps stdout to itself: anything else that writes to fd 1
  // (a library, a helper object) goes to the log instead. Its input side
  // moves off fd 0 as well, so that no program started from here (the
  // user-interface process) inherits the browser's messages.
  signal(SIGPIPE, SIG_IGN);
  const int port = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int fromBrowser = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (port < 0 || fromBrowser < 0 || nothing < 0 || dup2(logFd, STDOUT_FILENO) < 0 ||
      dup2(nothing, STDIN_FILENO) < 0) {
    log("cannot keep the port apart");
    return 1;
  }
  close(nothing);
  xel::nativehost::NativeHostOptions options;
  options.log = log;
  // For measurements: the moment the helpers are done with each page, on
  // the machine's monotonic clock and on the wall clock (which a page's
  // own timings are given in), without going through the log.
  int timingFd = -1;
  if (const char* path = std::getenv("XEL_NATIVE_HOST_TIMING"); path != nullptr && *path != '\0') {
    timingFd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (timingFd < 0) log("cannot open the timing file; no timings");
  }
  if (timingFd >= 0) {
    options.handled = [timingFd](const std::string& url) {
      auto ns = [](clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      };
      const std::string line = ns(CLOCK_MONOTONIC) + " " + ns(CLOCK_REALTIME) + " " + url + "\n";
      (void)!write(timingFd, line.data(), line.size());
    };
  }
  {
    xel::nativehost::NativeHost host(fromBrowser, port, options);
    host.Run();
  }
  return 0;
}
