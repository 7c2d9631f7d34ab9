// The service's database in PostgreSQL, for several instances on one
// database. A pool of connections serves the request threads, one
// connection per operation, each with its statements prepared once; a read-change-write holds the
// rows it changes (SELECT ... FOR UPDATE, or an UPDATE whose condition is checked again after a
// concurrent writer committed), so a code is accepted once and an activation code issues once
// across every instance. A connection that broke (the server restarted) is dropped and a new one
// made on the next use.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "token_db.h"

namespace xelprov {

// A connection of the pool and the statements prepared on it (by their
// text: the name the server knows each by).
struct PgConnection {
  PGconn* conn;
  std::unordered_map<std::string, std::string> prepared;
};

class PgTokenDb : public TokenDb {
 public:
  PgTokenDb() = default;
  ~PgTokenDb() override;

  // Connects with a postgresql:// URI and makes the tables when missing.
  bool Open(const std::string& uri, std::string* error);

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

  // A statement parameter: text, or bytes sent as they are.
  struct Param {
    std::string value;
    bool binary = false;
  };

 private:
  class Lease;
  // UpdateToken, and UpdateTokenFor when `keyHash` is given.
  bool Update(const std::string* keyHash, std::string* party, const std::string& id,
              const std::function<bool(IssuedToken*)>& change, bool* found, std::string* error);
  // A connection of the pool (a new one when none is free and fewer than
  // kMaxConnections are open); null with `error` when none can be made.
  PgConnection* Take(std::string* error);
  void Give(PgConnection* conn);
  static constexpr std::size_t kMaxConnections = 64;

  std::string uri_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<PgConnection*> idle_;
  std::size_t open_ = 0;
};

}  // namespace xelprov
