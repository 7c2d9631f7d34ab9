// A page server on 127.0.0.1 for the browser hosts' tests with real
// Chromium: a registered bank's code page (a form that posts the code, a
// frame of another site with an input of the same ID) and test pages whose
// body is a query parameter.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xel::test {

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
  // A test page at 127.0.0.1 whose body is `html`.
  std::string Page(const std::string& html) const;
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

}  // namespace xel::test
