// The service's database in one SQLite file, for one machine. One
// connection, guarded, shared by the request threads, with its statements
// prepared once and kept; other processes (a command on the same file)
// wait on a busy time-out, and every read-change-write is one immediate
// transaction.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "token_db.h"

namespace xelprov {

struct SqliteStatement;

class SqliteTokenDb : public TokenDb {
 public:
  SqliteTokenDb() = default;
  ~SqliteTokenDb() override;

  bool Open(const std::string& path, std::string* error);

  bool AddActivationCodes(const std::vector<std::string>& codes, std::string* error) override;
  CodeState ActivationCodeState(const std::string& code) override;
  bool TokenExists(const std::string& id) override;
  bool IssueToken(const std::string& code, const IssuedToken& token, std::string* error) override;
  bool UnverifiedTokenOfCode(const std::string& code, std::int64_t usedSince,
                             IssuedToken* token) override;
  bool AddToken(const IssuedToken& token, std::string* error) override;
  bool UpdateToken(const std::string& id, const std::function<bool(IssuedToken*)>& change,
                   bool* found, std::string* error) override;
  bool UpdateTokenFor(const std::string& keyHash, std::string* party, const std::string& id,
                      const std::function<bool(IssuedToken*)>& change, bool* found,
                      std::string* error) override;
  std::vector<IssuedToken> Tokens() override;
  std::optional<std::uint32_t> ActivationFailures(const std::string& scope,
                                                  std::int64_t windowStart) override;
  bool AddActivationFailure(const std::vector<std::string>& scopes, std::int64_t now,
                            std::int64_t window, std::string* error) override;
  bool AddRelyingParty(const std::string& name, const std::string& keyHash, std::int64_t now,
                       std::string* error) override;
  bool RemoveRelyingParty(const std::string& name, bool* found, std::string* error) override;
  std::string RelyingPartyByKeyHash(const std::string& keyHash) override;
  std::vector<std::pair<std::string, std::int64_t>> RelyingParties() override;
  bool SetSetting(const std::string& name, const std::string& value, std::string* error) override;
  std::optional<std::string> Setting(const std::string& name) override;

 private:
  bool Exec(const char* sql, std::string* error);
  // The connection's kept statement for `sql`, made on its first use; the
  // caller holds the guard.
  bool Use(const std::string& sql, SqliteStatement* statement, std::string* error);
  // UpdateToken, and UpdateTokenFor when `keyHash` is given.
  bool Update(const std::string* keyHash, std::string* party, const std::string& id,
              const std::function<bool(IssuedToken*)>& change, bool* found, std::string* error);
  // The name of the relying party with that key hash; empty when none.
  // With the mutex held.
  std::string PartyOf(const std::string& keyHash);
  // Runs a kept statement that returns no rows (BEGIN, COMMIT, ROLLBACK).
  bool Step(const char* sql, std::string* error);
  // Adds a column that files made by earlier versions lack.
  bool AddColumn(const char* table, const char* column, const char* definition, std::string* error);
  // Inserts the token's row; the caller holds the guard.
  bool InsertToken(const IssuedToken& token, std::string* error);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace xelprov
