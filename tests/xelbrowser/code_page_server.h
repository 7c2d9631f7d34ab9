// What the browser hosts' tests with real Chromium share: a page server on
// 127.0.0.1 with a registered bank's code page (a form that posts the code,
// a frame of another site with an input of the same ID) and test pages, and
// the add-on registered for the test's user with that bank in its list.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xel::test {

// The sample token's codes for its first counters (RFC 4226's test key).
inline const std::vector<std::string> kCodes = {"755224", "287082", "359152", "969429", "338314"};

// The code page; `mode` adds what a page may do to its visitors ("204": the
// site answers the code without a new page; "hostile": the page redefines
// the DOM's methods; "busy": the code input's listener never returns).
std::string CodePage(const std::string& mode, int port);

// Serves /en/verify (the code page), /frame, /page?html=BODY, and records
// what is posted to /en/verified, /en/accepted, /frame-post and /posted.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  int Port() const { return port_; }
  std::vector<std::string> Received();

 private:
  void Record(const std::string& what);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// `text` percent-encoded for a query value.
std::string Encode(const std::string& text);

// The registered bank (example-bank.test at `port`, code page
// `bank`/en/verify) in the user's list, a shop whose /page addresses
// (www.example-shop.test at `port`) are ID pages in the user's ID list, the
// sample token, and the add-on module registered for the user.
void RegisterAddOn(int port, const std::string& bank);

// Waits until the log file has `count` lines that contain `text`; adds a
// test failure that shows the log when it never does.
bool WaitForLogLines(const std::filesystem::path& log, const std::string& text, int count = 1);
// How many times `text` is in the log now.
int CountLogLines(const std::filesystem::path& log, const std::string& text);

}  // namespace xel::test
