// The service's database: the activation codes it was given and the tokens
// it issued, with what verification needs (secret, kind, counter, last
// accepted time step, wrong codes in a row), the relying parties' key
// hashes, failed activation attempts and settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xelprov {

struct IssuedToken {
  std::string id;
  std::string secret;  // raw bytes
  bool timeBased = false;
  std::uint32_t counter = 0;  // event tokens: the next counter expected
  std::uint32_t timeStep = 30;
  std::int64_t lastStep = -1;  // time tokens: the last time step accepted
  // Time tokens: how many steps the token's clock runs ahead of the
  // service's (behind when negative), as a resync found it.
  std::int64_t drift = 0;
  std::int64_t issuedAt = 0;
  std::uint32_t failures = 0;    // codes refused in a row since the last good one
  std::int64_t lockedUntil = 0;  // no code is checked before this time
  bool revoked = false;          // no code is accepted any more
  ~IssuedToken();
};

// kError: the database could not be read.
enum class CodeState { kUnknown, kFree, kUsed, kError };

// The error IssueToken gives when the code is not (or no longer) free.
inline constexpr char kCodeNotFree[] = "the activation code is not free";

// What the service keeps, wherever it keeps it: a SQLite file for one
// machine, PostgreSQL for several instances. Every read-change-write is one
// transaction that holds the rows it changes, so that parallel requests,
// other processes and other instances never accept a code twice or issue
// an activation code twice. Thread-safe.
class TokenDb {
 public:
  TokenDb() = default;
  virtual ~TokenDb() = default;
  TokenDb(const TokenDb&) = delete;
  TokenDb& operator=(const TokenDb&) = delete;

  // Adds activation codes, all in one transaction; a code that is known
  // already stays as it is.
  virtual bool AddActivationCodes(const std::vector<std::string>& codes, std::string* error) = 0;
  virtual CodeState ActivationCodeState(const std::string& code) = 0;
  virtual bool TokenExists(const std::string& id) = 0;
  // Stores the token and marks the code used, together; false when the code
  // is not (or no longer) free or the token ID is taken.
  virtual bool IssueToken(const std::string& code, const IssuedToken& token,
                          std::string* error) = 0;
  // The token `code` issued at or after `usedSince` when no code of it has
  // been accepted yet (its counter and last step as issued); false when
  // there is none.
  virtual bool UnverifiedTokenOfCode(const std::string& code, std::int64_t usedSince,
                                     IssuedToken* token) = 0;
  // Stores a token that no activation code stands for (one provisioned
  // over DSKPP); false when the ID is taken or the file fails.
  virtual bool AddToken(const IssuedToken& token, std::string* error) = 0;
  // Runs `change` on the token inside one immediate transaction and saves
  // its counter, last step, drift, failures, lock and revocation when it returns
  // true. False when there is no
  // such token (`*found` false) or the change was not saved.
  virtual bool UpdateToken(const std::string& id, const std::function<bool(IssuedToken*)>& change,
                           bool* found, std::string* error) = 0;
  // UpdateToken on behalf of the relying party with that key hash: its name
  // in `*party`, which stays empty, with no token read or changed, when no
  // relying party has that key. A database over the network looks the key
  // up in the same exchange as the token's read.
  virtual bool UpdateTokenFor(const std::string& keyHash, std::string* party, const std::string& id,
                              const std::function<bool(IssuedToken*)>& change, bool* found,
                              std::string* error);
  virtual std::vector<IssuedToken> Tokens() = 0;
  // Failed activation attempts of `scope` (a client address, or "*" for
  // all) in the window that started at or after `windowStart`; 0 when none,
  // nothing when the database cannot be read.
  virtual std::optional<std::uint32_t> ActivationFailures(const std::string& scope,
                                                          std::int64_t windowStart) = 0;
  // Counts one failed activation attempt against each scope, each in a
  // window of `window` seconds that starts with its first failure.
  virtual bool AddActivationFailure(const std::vector<std::string>& scopes, std::int64_t now,
                                    std::int64_t window, std::string* error) = 0;
  // Relying parties that may use /verify, each known by the SHA-256 of its
  // key. Adding a name that exists fails.
  virtual bool AddRelyingParty(const std::string& name, const std::string& keyHash,
                               std::int64_t now, std::string* error) = 0;
  virtual bool RemoveRelyingParty(const std::string& name, bool* found, std::string* error) = 0;
  // The name of the relying party with that key hash; empty when none.
  virtual std::string RelyingPartyByKeyHash(const std::string& keyHash) = 0;
  // Names and times added, by name.
  virtual std::vector<std::pair<std::string, std::int64_t>> RelyingParties() = 0;
  // A setting of the serving process that other processes on the same file
  // need (the clock offset); empty when it was never stored.
  virtual bool SetSetting(const std::string& name, const std::string& value,
                          std::string* error) = 0;
  virtual std::optional<std::string> Setting(const std::string& name) = 0;
};

// The database `where` names: a postgresql:// (or postgres://) connection
// URI, else a SQLite file (created private to the user). Its tables are
// made when missing. Null with `error` set when it cannot be used.
std::unique_ptr<TokenDb> OpenTokenDb(const std::string& where, std::string* error);

}  // namespace xelprov
