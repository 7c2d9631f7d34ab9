// A DSKPP provisioning service for the tests, on 127.0.0.1: it answers the
// four-pass exchange at "/dskpp" with the simulated component's shared test
// key (fake_protocol.h), keeps the token keys it issued, and verifies codes
// made with them. Tests can rewrite either of its answers to play a
// misbehaving server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace xel::test {

class DskppService {
 public:
  struct Options {
    std::uint32_t timeStep = 30;
    std::uint32_t startTime = 0;
    bool olderForm = false;           // "SecretContainer" final message
    std::string secretType = "HOTP";  // older form: the Secret's type
    bool withManufacturer = true;
    std::string issuer = "XEL Test Service";
  };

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
  struct Session {
    std::string c1, s1, rs, clientHello, serverHello;
  };
  struct Token {
    std::string key;
    std::uint32_t timeStep = 30;
    std::uint32_t startTime = 0;
  };
  void Handle(const std::string& body, std::string* reply, int* status);
  bool Hello(const std::string& body, std::string* reply);
  bool Finish(const std::string& body, std::string* reply);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Tamper tamper_;
  int requests_ = 0;
  int nextSession_ = 1;
  int nextToken_ = 1;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Token> tokens_;
};

// Base64 (standard alphabet, "=" padding) made independently of the product.
std::string TestBase64(const std::string& bytes);
// False on anything but whole, well-formed Base64.
bool TestBase64Decode(const std::string& text, std::string* bytes);

}  // namespace xel::test
