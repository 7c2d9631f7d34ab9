// A DSKPP provisioning service inside the test program, on 127.0.0.1: the
// service's own DSKPP answering (dskpp_responder.h, with the simulated
// component's shared test key) behind an HTTP server of its own, with the
// token keys it issued kept in memory, codes checked at any time the test
// names, and either of its answers open to rewriting, to play a
// misbehaving server. The tests that need the real service process run
// xel-provisioning-service instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "dskpp_responder.h"

namespace httplib {
class Server;
}

namespace xel::test {

class DskppService {
 public:
  using Options = xelprov::DskppOptions;

  DskppService();
  explicit DskppService(Options options);
  ~DskppService();
  DskppService(const DskppService&) = delete;
  DskppService& operator=(const DskppService&) = delete;

  std::string Url() const;
  int Port() const { return port_; }

  // Rewrites the answer to pass 1 (server hello) or 2 (final message)
  // before it is sent; runs on the server's thread.
  using Tamper = std::function<void(int pass, std::string* body, int* status)>;
  void SetTamper(Tamper tamper);

  // Requests that reached the service, and the tokens it issued.
  int Requests() const;
  std::vector<std::string> TokenIds() const;
  // True when `code` is the token's code at `time` (seconds since 1970).
  bool Verify(const std::string& tokenId, const std::string& code, std::uint32_t time) const;

 private:
  void Handle(const std::string& body, std::string* reply, int* status);

  xelprov::DskppResponder responder_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Tamper tamper_;
  int requests_ = 0;
  int nextToken_ = 1;
  std::map<std::string, xelprov::DskppKey> tokens_;
};

// Base64 (standard alphabet, "=" padding) made independently of the product.
inline std::string TestBase64(const std::string& bytes) { return xelprov::Base64(bytes); }
// False on anything but whole, well-formed Base64.
inline bool TestBase64Decode(const std::string& text, std::string* bytes) {
  return xelprov::Base64Decode(text, bytes);
}

}  // namespace xel::test
