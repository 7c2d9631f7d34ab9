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
// A used code is answered as an unknown one: a guesser learns nothing
// from the difference.
inline constexpr char kReasonUsedCode[] = "0102";
inline constexpr char kReasonMalformed[] = "0103";
inline constexpr char kReasonUnsupported[] = "0104";
inline constexpr char kReasonInternal[] = "0105";

// Tokens provisioned over DSKPP: this and a random ten-digit serial.
inline constexpr char kDskppTokenPrefix[] = "XELHW";

// How many guesses the service lets through.
struct AttemptLimits {
  // verify: this many wrong codes in a row lock the token for
  // firstLock seconds, each further one for twice as long as the last, up
  // to maxLock; a good code ends it.
  std::uint32_t freeFailures = 5;
  std::int64_t firstLock = 30;
  std::int64_t maxLock = 3600;
  // GetSharedSecret: failed attempts (unknown or used codes) in a window of
  // `window` seconds that starts with an address's first failure. The
  // per-address figure is the first line: past it, that address is refused
  // until its window ends. The overall figure (0: none) only slows: past
  // it, an address that failed once in its window is refused, while one
  // that has not failed still has its code looked at, so that guessing
  // from many addresses gets one try per address and window and a person
  // with a good code is never shut out by someone else's guessing.
  std::uint32_t activationsPerAddress = 10;
  std::uint32_t activationsOverall = 100;
  std::int64_t window = 600;
  // GetSharedSecret: a used code asked for again within this many seconds,
  // before any code of its token was accepted, gets that token again.
  std::int64_t resendWindow = 300;
};

struct ServiceOptions {
  std::uint32_t iterations = 100000;  // PBKDF2 iterations of the secret's key
  std::uint32_t timeStep = 30;
  std::uint32_t lookAhead = 10;  // event tokens: counters tried past the expected one
  std::int64_t clockOffset = 0;  // seconds added to this machine's clock
  std::string issuer = "XEL Provisioning Service";
  AttemptLimits limits;
};

// The answer to one request of the provisioning protocol.
struct ProvisioningAnswer {
  int status = 200;  // 400: no request of this protocol; 429: too many failed attempts
  std::string body;
  std::string summary;          // for the log: never a secret or an activation code
  std::int64_t retryAfter = 0;  // seconds, with 429
};

class ProvisioningService {
 public:
  ProvisioningService(TokenDb* db, ServiceOptions options) : db_(db), options_(options) {}

  // The answer to one request body from the client at `client` (its
  // address, which the activation limits count by).
  ProvisioningAnswer Handle(const std::string& body, const std::string& client);

  // kLocked: too many wrong codes in a row; the code was not looked at
  // and `*retryAfter` tells the seconds left.
  enum class Verdict { kAccepted, kRejected, kLocked, kUnknownToken, kError };
  Verdict Verify(const std::string& tokenId, const std::string& code, std::string* detail,
                 std::int64_t* retryAfter = nullptr);
  // Verify on behalf of the relying party with that key hash (SHA-256):
  // its name in `*party`, which stays empty, with nothing checked or
  // counted, when no relying party has that key.
  Verdict VerifyFor(const std::string& keyHash, std::string* party, const std::string& tokenId,
                    const std::string& code, std::string* detail, std::int64_t* retryAfter);

  // Brings a token back in step: two consecutive codes of the person's are
  // searched, for an event token whose counter ran beyond the look-ahead
  // over kResyncWindow counters past the expected one (found, the counter
  // moves past them), for a time token whose clock drifted over
  // kResyncSteps steps either side of the service's clock (found, the
  // drift is kept and the steps up to the second code's are spent). The
  // token is unlocked too. False with `detail` otherwise.
  static constexpr std::uint32_t kResyncWindow = 10000;
  static constexpr std::int64_t kResyncSteps = 2880;
  bool Resync(const std::string& tokenId, const std::string& first, const std::string& second,
              std::string* detail);

  // Stores a time token with the key a DSKPP exchange derived (started at
  // time 0, so that codes are checked against the service's clock as for
  // other time tokens) and returns its new ID; empty with `error` set when
  // it cannot.
  std::string KeepDskppToken(const DskppKey& key, std::string* error);

  // The service's clock: this machine's plus the configured offset.
  std::int64_t Now() const;

 private:
  // Verify, for a relying party when `keyHash` is given.
  Verdict Check(const std::string* keyHash, std::string* party, const std::string& tokenId,
                const std::string& code, std::string* detail, std::int64_t* retryAfter);
  void SharedSecret(xmlNodePtr root, const std::string& client, ProvisioningAnswer* answer);
  // Seconds until activation attempts from `client` are taken again; 0 when
  // they are now, -1 when the database cannot tell.
  std::int64_t ActivationBlocked(const std::string& client, std::int64_t now);
  // `prefix` and a random ten-digit serial no token has; empty when none
  // was found.
  std::string NewTokenId(const std::string& prefix);
  TokenDb* db_;
  ServiceOptions options_;
};

// The six-digit HOTP code of `secret` at `movingFactor` (RFC 4226).
std::string Hotp(const std::string& secret, std::uint64_t movingFactor);

}  // namespace xelprov
