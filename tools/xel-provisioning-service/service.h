// The provisioning service's protocol: GetSharedSecret issues a token for a
// free activation code, GetServerTime tells the service's clock, and
// Verify checks a security code of an issued token, whether it came from
// GetSharedSecret or from the DSKPP answering (dskpp_responder.h).
#pragma once

#include <cstdint>
#include <string>

#include <libxml/tree.h>

#include "dskpp_responder.h"
#include "provisioning/ServerRequestResponse.h"
#include "token_db.h"

namespace xelprov {

// The service's namespace, the one the product's requests name.
using xel::provisioning::kServiceNamespace;

// Reason codes of a refused GetSharedSecret.
inline constexpr char kReasonSuccess[] = "0000";
inline constexpr char kReasonUnknownCode[] = "0101";
inline constexpr char kReasonUsedCode[] = "0102";
inline constexpr char kReasonMalformed[] = "0103";
inline constexpr char kReasonUnsupported[] = "0104";
inline constexpr char kReasonInternal[] = "0105";

// Tokens provisioned over DSKPP: this and a random ten-digit serial.
inline constexpr char kDskppTokenPrefix[] = "XELHW";

struct ServiceOptions {
  std::uint32_t iterations = 100000;  // PBKDF2 iterations of the secret's key
  std::uint32_t timeStep = 30;
  std::uint32_t lookAhead = 10;  // event tokens: counters tried past the expected one
  std::int64_t clockOffset = 0;  // seconds added to this machine's clock
  std::string issuer = "XEL Provisioning Service";
};

class ProvisioningService {
 public:
  ProvisioningService(TokenDb* db, ServiceOptions options) : db_(db), options_(options) {}

  // The response to one request body; `summary` gets the log text (never a
  // secret or an activation code). False when the body is no request of
  // this protocol (the caller answers 400).
  bool Handle(const std::string& body, std::string* response, std::string* summary);

  enum class Verdict { kAccepted, kRejected, kUnknownToken, kError };
  Verdict Verify(const std::string& tokenId, const std::string& code, std::string* detail);

  // Stores a time token with the key a DSKPP exchange derived (started at
  // time 0, so that codes are checked against the service's clock as for
  // other time tokens) and returns its new ID; empty with `error` set when
  // it cannot.
  std::string KeepDskppToken(const DskppKey& key, std::string* error);

  // The service's clock: this machine's plus the configured offset.
  std::int64_t Now() const;

 private:
  std::string SharedSecret(xmlNodePtr root, std::string* summary);
  // `prefix` and a random ten-digit serial no token has; empty when none
  // was found.
  std::string NewTokenId(const std::string& prefix);
  TokenDb* db_;
  ServiceOptions options_;
};

// The six-digit HOTP code of `secret` at `movingFactor` (RFC 4226).
std::string Hotp(const std::string& secret, std::uint64_t movingFactor);

}  // namespace xelprov
