// The server side of the four-pass DSKPP exchange as the simulated hardware
// component runs it (simulated_component_protocol.h): it answers the client
// hello with a server hello that proves knowledge of the shared test key,
// and the client nonce with the final message (PSKC form, or the older
// "SecretContainer" form), deriving the same token key the component wraps.
// The caller keeps the key (the service in its token database, the tests
// in memory) and names the token.
//
// For tests and evaluation only: the key it proves and derives with is the
// public shared test key, which no real hardware component knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace xelprov {

struct DskppOptions {
  std::uint32_t timeStep = 30;  // 1..255: the component's time record holds one byte
  std::uint32_t startTime = 0;
  bool olderForm = false;           // "SecretContainer" final message
  std::string secretType = "HOTP";  // older form: the Secret's type
  bool withManufacturer = true;
  std::string issuer = "XEL Test Service";
};

// A token key the exchange derived, with its time parameters.
struct DskppKey {
  std::string key;  // raw bytes
  std::uint32_t timeStep = 30;
  std::uint32_t startTime = 0;
  ~DskppKey();
};

class DskppResponder {
 public:
  // Client hellos whose nonce never came: the oldest are forgotten past
  // this many.
  static constexpr std::size_t kMaxOpenSessions = 256;

  explicit DskppResponder(DskppOptions options) : options_(std::move(options)) {}

  // Keeps the key under a new token ID and returns that ID; empty when it
  // cannot (no final message is sent then).
  using Issue = std::function<std::string(const DskppKey& key)>;

  struct Answer {
    int pass = 0;      // 1 client hello, 2 client nonce, 0 neither
    int status = 400;  // HTTP status: 200, 400 (not a request of the exchange), 500
    std::string body;
    std::string summary;  // for a log line: no key material, no request text
  };
  // Answers one request body; `now` is the server time the final message
  // carries (seconds since 1970).
  Answer Respond(const std::string& body, std::uint32_t now, const Issue& issue);

  const DskppOptions& Options() const { return options_; }

 private:
  struct Session {
    std::string c1, s1, rs, clientHello, serverHello;
    ~Session();
  };
  bool Hello(const std::string& body, Answer* answer);
  bool Finish(const std::string& body, std::uint32_t now, const Issue& issue, Answer* answer);

  const DskppOptions options_;
  std::mutex mutex_;  // guards the sessions
  std::map<std::string, Session> sessions_;
  std::deque<std::string> order_;  // session IDs, oldest first
};

}  // namespace xelprov
