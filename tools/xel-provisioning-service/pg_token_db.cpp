#include "pg_token_db.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>

namespace xelprov {

namespace {

using Param = PgTokenDb::Param;

constexpr char kDuplicate[] = "duplicate: ";

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// What a failed statement left: null, with `error` set from `result` or
// the connection.
Result Failed(PGconn* conn, Result result, std::string* error) {
  if (error != nullptr) {
    std::string message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (message.empty()) message = "the database did not answer";
    // A unique violation (SQLSTATE 23505) is told apart by a fixed start,
    // whatever language the server speaks.
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    *error = (state != nullptr && std::string(state) == "23505" ? kDuplicate : "") + message;
  }
  return nullptr;
}

bool Succeeded(const Result& result) {
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The name of `sql` prepared on this connection, prepared the first time
// it runs there (the server parses and plans it once per connection); null
// with `error` set when it cannot be prepared.
const std::string* Prepared(PgConnection* connection, const char* sql, std::size_t params,
                            std::string* error) {
  auto it = connection->prepared.find(sql);
  if (it == connection->prepared.end()) {
    const std::string name = "xel" + std::to_string(connection->prepared.size());
    Result made(PQprepare(connection->conn, name.c_str(), sql, static_cast<int>(params), nullptr));
    if (!Succeeded(made)) {
      Failed(connection->conn, std::move(made), error);
      return nullptr;
    }
    it = connection->prepared.emplace(sql, name).first;
  }
  return &it->second;
}

// A prepared statement sent with its parameters; false when it could not
// be sent.
bool Send(PgConnection* connection, const std::string& name, const std::vector<Param>& params,
          bool wait, Result* result) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& p : params) {
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  const int count = static_cast<int>(params.size());
  if (wait) {
    result->reset(PQexecPrepared(connection->conn, name.c_str(), count, values.data(),
                                 lengths.data(), formats.data(), 0));
    return true;
  }
  return PQsendQueryPrepared(connection->conn, name.c_str(), count, values.data(), lengths.data(),
                             formats.data(), 0) == 1;
}

// Runs one statement; null with `error` set when it failed.
Result Run(PgConnection* connection, const char* sql, const std::vector<Param>& params,
           std::string* error) {
  const std::string* name = Prepared(connection, sql, params.size(), error);
  if (name == nullptr) return nullptr;
  Result result;
  Send(connection, *name, params, true, &result);
  if (Succeeded(result)) return result;
  return Failed(connection->conn, std::move(result), error);
}

// A statement and its parameters.
struct Statement {
  const char* sql;
  std::vector<Param> params;
};

// Runs `statements` in one exchange with the server (libpq's pipeline
// mode) instead of one each; their results, in order, in `results`. False
// with `error` set when one failed (those after it did not run).
bool RunTogether(PgConnection* connection, const std::vector<Statement>& statements,
                 std::vector<Result>* results, std::string* error) {
  PGconn* conn = connection->conn;
  std::vector<const std::string*> names;
  for (const Statement& statement : statements) {
    names.push_back(Prepared(connection, statement.sql, statement.params.size(), error));
    if (names.back() == nullptr) return false;
  }
  if (PQenterPipelineMode(conn) != 1) {
    Failed(conn, nullptr, error);
    return false;
  }
  bool sent = true;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    sent = Send(connection, *names[i], statements[i].params, false, nullptr);
  }
  sent = sent && PQpipelineSync(conn) == 1;
  bool ok = sent;
  if (!sent) Failed(conn, nullptr, error);
  results->clear();
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    Result result(PQgetResult(conn));
    if (!result) {
      // The connection broke.
      if (ok) Failed(conn, nullptr, error);
      ok = false;
      sent = false;
      break;
    }
    // Each statement's results end with a null.
    while (PGresult* more = PQgetResult(conn)) PQclear(more);
    if (!Succeeded(result)) {
      if (ok) Failed(conn, std::move(result), error);
      ok = false;
      continue;
    }
    results->push_back(std::move(result));
  }
  // Up to the sync's own result, unless the connection broke.
  for (int nulls = 0; sent && nulls < 2 && PQstatus(conn) == CONNECTION_OK;) {
    Result result(PQgetResult(conn));
    if (!result) {
      ++nulls;
      continue;
    }
    if (PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) break;
  }
  // A connection left in pipeline mode is dropped when it goes back.
  PQexitPipelineMode(conn);
  return ok;
}

bool Violates(const std::string& error) { return error.rfind(kDuplicate, 0) == 0; }

std::string Text(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::int64_t Number(const PGresult* result, int row, int column) {
  return std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

std::string FromHex(const std::string& hex) {
  auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return bytes;
}

std::string N(std::int64_t value) { return std::to_string(value); }

constexpr char kTokenColumns[] =
    "SELECT t.id, encode(t.secret, 'hex'), t.time_based, t.counter, t.time_step, t.last_step, "
    "t.issued_at, t.failures, t.locked_until, t.revoked, t.drift FROM tokens t";

IssuedToken ReadToken(const PGresult* result, int row) {
  IssuedToken token;
  token.id = Text(result, row, 0);
  std::string hex = Text(result, row, 1);
  token.secret = FromHex(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  token.timeBased = Number(result, row, 2) != 0;
  token.counter = static_cast<std::uint32_t>(Number(result, row, 3));
  token.timeStep = static_cast<std::uint32_t>(Number(result, row, 4));
  token.lastStep = Number(result, row, 5);
  token.issuedAt = Number(result, row, 6);
  token.failures = static_cast<std::uint32_t>(Number(result, row, 7));
  token.lockedUntil = Number(result, row, 8);
  token.revoked = Number(result, row, 9) != 0;
  token.drift = Number(result, row, 10);
  return token;
}

const char kInsertToken[] =
    "INSERT INTO tokens (id, secret, time_based, counter, time_step, last_step, issued_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";

std::vector<Param> TokenParams(const IssuedToken& token) {
  return {{token.id},         {token.secret, true}, {token.timeBased ? "1" : "0"},
          {N(token.counter)}, {N(token.timeStep)},  {N(token.lastStep)},
          {N(token.issuedAt)}};
}

// Two instances that start together make the tables one after the other.
constexpr char kSchema[] =
    "SELECT pg_advisory_xact_lock(7202512);"
    "CREATE TABLE IF NOT EXISTS activation_codes ("
    "  code TEXT PRIMARY KEY, used INTEGER NOT NULL DEFAULT 0, token_id TEXT,"
    "  used_at BIGINT NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS tokens ("
    "  id TEXT PRIMARY KEY, secret BYTEA NOT NULL, time_based INTEGER NOT NULL,"
    "  counter BIGINT NOT NULL, time_step BIGINT NOT NULL, last_step BIGINT NOT NULL,"
    "  issued_at BIGINT NOT NULL, failures BIGINT NOT NULL DEFAULT 0,"
    "  locked_until BIGINT NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0);"
    "ALTER TABLE tokens ADD COLUMN IF NOT EXISTS drift BIGINT NOT NULL DEFAULT 0;"
    "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS relying_parties ("
    "  name TEXT PRIMARY KEY, key_hash BYTEA NOT NULL UNIQUE, added_at BIGINT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS activation_failures ("
    "  scope TEXT PRIMARY KEY, window_start BIGINT NOT NULL, failures BIGINT NOT NULL);";

}  // namespace

// A connection borrowed from the pool for one operation; an open
// transaction is rolled back when the lease ends without a commit.
class PgTokenDb::Lease {
 public:
  explicit Lease(PgTokenDb* db, std::string* error = nullptr) : db_(db) {
    std::string ignored;
    conn_ = db->Take(error != nullptr ? error : &ignored);
  }
  ~Lease() {
    if (conn_ == nullptr) return;
    if (inTransaction_) Run(conn_, "ROLLBACK", {}, nullptr);
    db_->Give(conn_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return conn_ != nullptr; }
  // Outside a transaction a statement that met a connection the server
  // closed (it restarted) runs once more on a new one.
  Result Exec(const char* sql, const std::vector<Param>& params, std::string* error) {
    Result result = Run(conn_, sql, params, error);
    if (!result && !inTransaction_ && Reconnected()) result = Run(conn_, sql, params, error);
    return result;
  }
  // Several statements in one text, without parameters.
  bool ExecScript(const char* sql, std::string* error) {
    Result result(PQexec(conn_->conn, sql));
    if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK) return true;
    *error = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_->conn);
    return false;
  }
  bool Begin(std::string* error) {
    inTransaction_ = Exec("BEGIN", {}, error) != nullptr;
    return inTransaction_;
  }
  bool Commit(std::string* error) {
    const bool done = Run(conn_, "COMMIT", {}, error) != nullptr;
    inTransaction_ = false;
    return done;
  }
  // Begins a transaction and runs `statements` in it, in one exchange;
  // their results in `results`, false with `error` set when one failed. A
  // connection the server closed is made again once, as for Exec.
  bool BeginWith(const std::vector<Statement>& statements, std::vector<Result>* results,
                 std::string* error) {
    std::vector<Statement> all = {{"BEGIN", {}}};
    all.insert(all.end(), statements.begin(), statements.end());
    inTransaction_ = true;
    bool ok = RunTogether(conn_, all, results, error);
    if (!ok && Reconnected()) ok = RunTogether(conn_, all, results, error);
    if (!ok || results->size() != all.size()) return false;
    results->erase(results->begin());
    return true;
  }
  // Runs `sql` and commits, in one exchange.
  bool CommitWith(const char* sql, const std::vector<Param>& params, std::string* error) {
    std::vector<Result> results;
    const bool done = RunTogether(conn_, {{sql, params}, {"COMMIT", {}}}, &results, error);
    // A failed commit ended the transaction; a failed statement before it
    // left it for the rollback.
    if (done) inTransaction_ = false;
    return done;
  }

 private:
  bool Reconnected() {
    if (PQstatus(conn_->conn) == CONNECTION_OK) return false;
    PQreset(conn_->conn);
    // A new session: the statements are prepared again.
    conn_->prepared.clear();
    return PQstatus(conn_->conn) == CONNECTION_OK;
  }
  PgTokenDb* db_;
  PgConnection* conn_ = nullptr;
  bool inTransaction_ = false;
};

PgTokenDb::~PgTokenDb() {
  for (PgConnection* conn : idle_) {
    PQfinish(conn->conn);
    delete conn;
  }
}

PgConnection* PgTokenDb::Take(std::string* error) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!idle_.empty()) {
      PgConnection* conn = idle_.back();
      idle_.pop_back();
      return conn;
    }
    ++open_;
  }
  // A time limit on connecting and on waiting for a row another instance
  // holds, unless the URI names its own.
  const char* keywords[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "-c lock_timeout=10000 -c statement_timeout=30000",
                          "xel-provisioning-service", uri_.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
    // Notices (a table that exists already) are no news for the log.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return new PgConnection{conn, {}};
  }
  std::string message = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  *error = "cannot connect to the database: " + message;
  if (conn != nullptr) PQfinish(conn);
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
  freed_.notify_one();
  return nullptr;
}

void PgTokenDb::Give(PgConnection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (PQstatus(conn->conn) == CONNECTION_OK && PQtransactionStatus(conn->conn) == PQTRANS_IDLE &&
      PQpipelineStatus(conn->conn) == PQ_PIPELINE_OFF) {
    idle_.push_back(conn);
  } else {
    // Broken (the server went away) or in an unknown state: a new one is
    // made on the next use.
    PQfinish(conn->conn);
    delete conn;
    --open_;
  }
  freed_.notify_one();
}

bool PgTokenDb::Open(const std::string& uri, std::string* error) {
  uri_ = uri;
  Lease lease(this, error);
  if (!lease) return false;
  if (!lease.Begin(error) || !lease.ExecScript(kSchema, error)) return false;
  return lease.Commit(error);
}

bool PgTokenDb::AddActivationCodes(const std::vector<std::string>& codes, std::string* error) {
  Lease lease(this, error);
  if (!lease || !lease.Begin(error)) return false;
  for (const std::string& code : codes) {
    if (!lease.Exec("INSERT INTO activation_codes (code) VALUES ($1) ON CONFLICT DO NOTHING",
                    {{code}}, error)) {
      return false;
    }
  }
  return lease.Commit(error);
}

CodeState PgTokenDb::ActivationCodeState(const std::string& code) {
  Lease lease(this);
  if (!lease) return CodeState::kError;
  const Result r =
      lease.Exec("SELECT used FROM activation_codes WHERE code = $1", {{code}}, nullptr);
  if (!r) return CodeState::kError;
  if (PQntuples(r.get()) == 0) return CodeState::kUnknown;
  return Number(r.get(), 0, 0) != 0 ? CodeState::kUsed : CodeState::kFree;
}

bool PgTokenDb::TokenExists(const std::string& id) {
  Lease lease(this);
  if (!lease) return true;
  const Result r = lease.Exec("SELECT 1 FROM tokens WHERE id = $1", {{id}}, nullptr);
  return !r || PQntuples(r.get()) != 0;
}

bool PgTokenDb::IssueToken(const std::string& code, const IssuedToken& token, std::string* error) {
  Lease lease(this, error);
  if (!lease || !lease.Begin(error)) return false;
  // A concurrent issue of the same code waits for this one's commit and
  // then finds the code used.
  const Result use = lease.Exec(
      "UPDATE activation_codes SET used = 1, token_id = $1, used_at = $2 "
      "WHERE code = $3 AND used = 0",
      {{token.id}, {N(token.issuedAt)}, {code}}, error);
  if (!use) return false;
  if (std::string(PQcmdTuples(use.get())) != "1") {
    *error = kCodeNotFree;
    return false;
  }
  if (!lease.Exec(kInsertToken, TokenParams(token), error)) return false;
  return lease.Commit(error);
}

bool PgTokenDb::UnverifiedTokenOfCode(const std::string& code, std::int64_t usedSince,
                                      IssuedToken* token) {
  Lease lease(this);
  if (!lease) return false;
  const Result r = lease.Exec(
      (std::string(kTokenColumns) +
       " JOIN activation_codes a ON t.id = a.token_id WHERE a.code = $1 AND a.used = 1 AND "
       "a.used_at >= $2 AND t.counter = 0 AND t.last_step = -1 AND t.revoked = 0")
          .c_str(),
      {{code}, {N(usedSince)}}, nullptr);
  if (!r || PQntuples(r.get()) == 0) return false;
  *token = ReadToken(r.get(), 0);
  return true;
}

bool PgTokenDb::AddToken(const IssuedToken& token, std::string* error) {
  Lease lease(this, error);
  return lease && lease.Exec(kInsertToken, TokenParams(token), error) != nullptr;
}

bool PgTokenDb::UpdateToken(const std::string& id, const std::function<bool(IssuedToken*)>& change,
                            bool* found, std::string* error) {
  return Update(nullptr, nullptr, id, change, found, error);
}

bool PgTokenDb::UpdateTokenFor(const std::string& keyHash, std::string* party,
                               const std::string& id,
                               const std::function<bool(IssuedToken*)>& change, bool* found,
                               std::string* error) {
  return Update(&keyHash, party, id, change, found, error);
}

bool PgTokenDb::Update(const std::string* keyHash, std::string* party, const std::string& id,
                       const std::function<bool(IssuedToken*)>& change, bool* found,
                       std::string* error) {
  static const std::string kRead = std::string(kTokenColumns) + " WHERE t.id = $1 FOR UPDATE";
  // For a relying party the row is read, and locked, only when its key is
  // known: a request with a wrong key holds no row of anyone's.
  static const std::string kReadFor =
      std::string(kTokenColumns) +
      " WHERE t.id = $1 AND EXISTS (SELECT 1 FROM relying_parties WHERE key_hash = $2) FOR UPDATE";
  *found = false;
  Lease lease(this, error);
  if (!lease) return false;
  // The row stays locked until the commit: another instance verifying a
  // code of the same token waits and then reads what this one wrote. The
  // transaction's start goes with the key's look-up and the read, and the
  // write with the commit: two exchanges with the server instead of five.
  std::vector<Result> results;
  const bool read =
      keyHash == nullptr
          ? lease.BeginWith({{kRead.c_str(), {{id}}}}, &results, error)
          : lease.BeginWith(
                {{"SELECT name FROM relying_parties WHERE key_hash = $1", {{*keyHash, true}}},
                 {kReadFor.c_str(), {{id}, {*keyHash, true}}}},
                &results, error);
  if (!read) return false;
  if (keyHash != nullptr) {
    if (PQntuples(results[0].get()) == 0) return false;
    *party = Text(results[0].get(), 0, 0);
  }
  const PGresult* row = results.back().get();
  if (PQntuples(row) == 0) return false;
  *found = true;
  IssuedToken token = ReadToken(row, 0);
  if (!change(&token)) return false;
  return lease.CommitWith(
      "UPDATE tokens SET counter = $1, last_step = $2, failures = $3, "
      "locked_until = $4, revoked = $5, drift = $6 WHERE id = $7",
      {{N(token.counter)},
       {N(token.lastStep)},
       {N(token.failures)},
       {N(token.lockedUntil)},
       {token.revoked ? "1" : "0"},
       {N(token.drift)},
       {id}},
      error);
}

std::vector<IssuedToken> PgTokenDb::Tokens() {
  std::vector<IssuedToken> tokens;
  Lease lease(this);
  if (!lease) return tokens;
  const Result r =
      lease.Exec((std::string(kTokenColumns) + " ORDER BY t.issued_at, t.id").c_str(), {}, nullptr);
  for (int row = 0; r && row < PQntuples(r.get()); ++row) tokens.push_back(ReadToken(r.get(), row));
  return tokens;
}

std::optional<std::uint32_t> PgTokenDb::ActivationFailures(const std::string& scope,
                                                           std::int64_t windowStart) {
  Lease lease(this);
  if (!lease) return std::nullopt;
  const Result r =
      lease.Exec("SELECT failures FROM activation_failures WHERE scope = $1 AND window_start >= $2",
                 {{scope}, {N(windowStart)}}, nullptr);
  if (!r) return std::nullopt;
  return PQntuples(r.get()) == 0 ? 0 : static_cast<std::uint32_t>(Number(r.get(), 0, 0));
}

bool PgTokenDb::AddActivationFailure(const std::vector<std::string>& scopes, std::int64_t now,
                                     std::int64_t window, std::string* error) {
  Lease lease(this, error);
  if (!lease || !lease.Begin(error)) return false;
  if (!lease.Exec("DELETE FROM activation_failures WHERE window_start <= $1", {{N(now - window)}},
                  error)) {
    return false;
  }
  for (const std::string& scope : scopes) {
    if (!lease.Exec("INSERT INTO activation_failures (scope, window_start, failures) "
                    "VALUES ($1, $2, 1) ON CONFLICT (scope) DO UPDATE "
                    "SET failures = activation_failures.failures + 1",
                    {{scope}, {N(now)}}, error)) {
      return false;
    }
  }
  return lease.Commit(error);
}

bool PgTokenDb::AddRelyingParty(const std::string& name, const std::string& keyHash,
                                std::int64_t now, std::string* error) {
  Lease lease(this, error);
  if (!lease) return false;
  if (!lease.Exec("INSERT INTO relying_parties (name, key_hash, added_at) VALUES ($1, $2, $3)",
                  {{name}, {keyHash, true}, {N(now)}}, error)) {
    if (Violates(*error)) *error = "a relying party called '" + name + "' exists already";
    return false;
  }
  return true;
}

bool PgTokenDb::RemoveRelyingParty(const std::string& name, bool* found, std::string* error) {
  Lease lease(this, error);
  if (!lease) return false;
  const Result r = lease.Exec("DELETE FROM relying_parties WHERE name = $1", {{name}}, error);
  if (!r) return false;
  *found = std::string(PQcmdTuples(r.get())) == "1";
  return true;
}

std::string PgTokenDb::RelyingPartyByKeyHash(const std::string& keyHash) {
  Lease lease(this);
  if (!lease) return {};
  const Result r = lease.Exec("SELECT name FROM relying_parties WHERE key_hash = $1",
                              {{keyHash, true}}, nullptr);
  return r && PQntuples(r.get()) != 0 ? Text(r.get(), 0, 0) : std::string();
}

std::vector<std::pair<std::string, std::int64_t>> PgTokenDb::RelyingParties() {
  std::vector<std::pair<std::string, std::int64_t>> parties;
  Lease lease(this);
  if (!lease) return parties;
  const Result r =
      lease.Exec("SELECT name, added_at FROM relying_parties ORDER BY name", {}, nullptr);
  for (int row = 0; r && row < PQntuples(r.get()); ++row) {
    parties.emplace_back(Text(r.get(), row, 0), Number(r.get(), row, 1));
  }
  return parties;
}

bool PgTokenDb::SetSetting(const std::string& name, const std::string& value, std::string* error) {
  Lease lease(this, error);
  return lease && lease.Exec(
                      "INSERT INTO settings (name, value) VALUES ($1, $2) "
                      "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value",
                      {{name}, {value}}, error) != nullptr;
}

std::optional<std::string> PgTokenDb::Setting(const std::string& name) {
  Lease lease(this);
  if (!lease) return std::nullopt;
  const Result r = lease.Exec("SELECT value FROM settings WHERE name = $1", {{name}}, nullptr);
  if (!r || PQntuples(r.get()) == 0) return std::nullopt;
  return Text(r.get(), 0, 0);
}

}  // namespace xelprov
