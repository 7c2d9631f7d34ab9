// The service's HTTP/1.1 front: one event thread reads every connection
// without blocking, each phase of a request under a time limit of its own
// (request line, headers, body) and every size capped before it is
// buffered, and hands only whole requests to a fixed pool of workers. An
// idle or slow connection therefore costs a few kilobytes and never a
// worker; connections past the cap (overall or from one address), and
// requests past the queue, are answered 503 with Retry-After at once. Optionally over TLS (OpenSSL,
// non-blocking).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace xelprov {

struct HttpRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string query;                                         // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string remoteAddr;
  // The first header of that (lower-case) name; empty when absent.
  std::string Header(const std::string& name) const;
  // A form field from the query or an application/x-www-form-urlencoded
  // body (the body's value wins); empty when absent.
  std::string Param(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpLimits {
  std::size_t maxConnections = 1024;  // open at once; more are answered 503 and closed
  // Open at once from one client address, so that one address cannot take
  // every slot; more from it are answered 503 and closed. Addresses in
  // `unlimited` (a reverse proxy that many clients come through) count
  // only against maxConnections.
  std::size_t maxPerAddress = 256;
  std::vector<std::string> unlimited;
  unsigned workers = 8;
  std::size_t maxQueued = 256;  // whole requests waiting for a worker; more get 503
  std::size_t maxRequestLine = 8 * 1024;
  std::size_t maxHeaderBytes = 16 * 1024;           // all header lines together (trailers too)
  std::size_t maxBody = 64 * 1024;                  // after chunked decoding
  std::chrono::milliseconds requestLineTime{5000};  // also an idle kept-alive connection
  std::chrono::milliseconds headersTime{5000};
  std::chrono::milliseconds bodyTime{10000};
  std::chrono::milliseconds writeTime{10000};
  unsigned maxRequestsPerConnection = 100;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse*)>;
  // Called from the event thread for each request refused before a handler
  // ran (time-out, size, malformed, overload): remote address and reason.
  using Refusal = std::function<void(const std::string& remote, const std::string& what)>;

  explicit HttpServer(HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves HTTPS with the PEM certificate (chain) and key.
  bool UseTls(const std::string& certFile, const std::string& keyFile, std::string* error);
  void Route(const std::string& method, const std::string& path, Handler handler);
  void OnRefusal(Refusal refusal) { refusal_ = std::move(refusal); }
  // Binds and listens on host:port (0 = a free port); the bound port.
  int Listen(const std::string& host, int port, std::string* error);
  // Serves until Stop(); requests in the workers' hands are finished.
  void Run();
  // From any thread or a signal-waiting thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Refusal refusal_;
};

// The text of a status code ("Not Found").
const char* HttpReason(int status);

}  // namespace xelprov
