// The service's SQLite file: the activation codes it was given and the
// tokens it issued, with what verification needs (secret, kind, counter,
// last accepted time step). One connection, guarded, shared by the request
// threads; other processes (a `verify` from the command line) wait on a
// busy time-out, and every read-change-write is one immediate transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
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
  std::int64_t issuedAt = 0;
  std::uint32_t failures = 0;    // codes refused in a row since the last good one
  std::int64_t lockedUntil = 0;  // no code is checked before this time
  bool revoked = false;          // no code is accepted any more
  ~IssuedToken();
};

enum class CodeState { kUnknown, kFree, kUsed };

// The error IssueToken gives when the code is not (or no longer) free.
inline constexpr char kCodeNotFree[] = "the activation code is not free";

class TokenDb {
 public:
  TokenDb() = default;
  ~TokenDb();
  TokenDb(const TokenDb&) = delete;
  TokenDb& operator=(const TokenDb&) = delete;

  // Opens (or creates, private to the user) the file and its tables.
  bool Open(const std::string& path, std::string* error);
  // Adds activation codes, all in one transaction; a code that is known
  // already stays as it is.
  bool AddActivationCodes(const std::vector<std::string>& codes, std::string* error);
  CodeState ActivationCodeState(const std::string& code);
  bool TokenExists(const std::string& id);
  // Stores the token and marks the code used, together; false when the code
  // is not (or no longer) free or the token ID is taken.
  bool IssueToken(const std::string& code, const IssuedToken& token, std::string* error);
  // The token `code` issued at or after `usedSince` when no code of it has
  // been accepted yet (its counter and last step as issued); false when
  // there is none.
  bool UnverifiedTokenOfCode(const std::string& code, std::int64_t usedSince, IssuedToken* token);
  // Stores a token that no activation code stands for (one provisioned
  // over DSKPP); false when the ID is taken or the file fails.
  bool AddToken(const IssuedToken& token, std::string* error);
  // Runs `change` on the token inside one immediate transaction and saves
  // its counter, last step, failures, lock and revocation when it returns
  // true. False when there is no
  // such token (`*found` false) or the change was not saved.
  bool UpdateToken(const std::string& id, const std::function<bool(IssuedToken*)>& change,
                   bool* found, std::string* error);
  std::vector<IssuedToken> Tokens();
  // Failed activation attempts of `scope` (a client address, or "*" for
  // all) in the window that started at or after `windowStart`; 0 when none.
  std::uint32_t ActivationFailures(const std::string& scope, std::int64_t windowStart);
  // Counts one failed activation attempt against each scope, each in a
  // window of `window` seconds that starts with its first failure.
  bool AddActivationFailure(const std::vector<std::string>& scopes, std::int64_t now,
                            std::int64_t window, std::string* error);
  // Relying parties that may use /verify, each known by the SHA-256 of its
  // key. Adding a name that exists fails.
  bool AddRelyingParty(const std::string& name, const std::string& keyHash, std::int64_t now,
                       std::string* error);
  bool RemoveRelyingParty(const std::string& name, bool* found, std::string* error);
  // The name of the relying party with that key hash; empty when none.
  std::string RelyingPartyByKeyHash(const std::string& keyHash);
  // Names and times added, by name.
  std::vector<std::pair<std::string, std::int64_t>> RelyingParties();
  // A setting of the serving process that other processes on the same file
  // need (the clock offset); empty when it was never stored.
  bool SetSetting(const std::string& name, const std::string& value, std::string* error);
  std::optional<std::string> Setting(const std::string& name);

 private:
  bool Exec(const char* sql, std::string* error);
  // Adds a column that files made by earlier versions lack.
  bool AddColumn(const char* table, const char* column, const char* definition, std::string* error);
  // Inserts the token's row; the caller holds the guard.
  bool InsertToken(const IssuedToken& token, std::string* error);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace xelprov
