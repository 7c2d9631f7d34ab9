// xel-provisioning-service under load, as relying parties and clients meet
// it over HTTP on 127.0.0.1:
//   verify/DB/N-instance/C-clients   C clients at once, each checking the
//                                    next code of a token of its own (every
//                                    one accepted, so every one a write);
//   acquire/DB/N-instance/C-clients  C clients at once, each asking for a
//                                    token with a fresh activation code
//                                    (the service's PBKDF2 at 100000
//                                    iterations included, the client's
//                                    decryption not);
//   floor/DB/C-clients               the bare database work one verify
//                                    needs (the relying party's key looked
//                                    up, the token's row read and written
//                                    with a changed counter in one
//                                    transaction, committed as durably as
//                                    the service commits) on C connections
//                                    (SQLite: one, guarded, as the service
//                                    has), with prepared statements,
//                                    without HTTP or HMAC.
// DB is sqlite (a file) or postgresql (a private server the program starts
// in a scratch folder, as the tests do); with two instances the clients
// alternate between them. items_per_second is the throughput, p50_ms and
// p99_ms the latency of one request.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "postgres_server.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/base64.h"
#include "store/token_info.h"

namespace {

using Clock = std::chrono::steady_clock;
// Path of the service program, fixed at build time; used to start instances and, through Command,
// to run its administration commands.
const std::string kService = XEL_PROVISIONING_SERVICE;
// Setup acquires this many tokens, and client c always uses token c, so no run may have more
// clients; the registered counts go up to 64.
constexpr int kMaxClients = 64;

// Made once per process to hold the port files and the SQLite databases; removed at exit.
const std::filesystem::path& Scratch() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xel-load-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(Scratch()); });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Standard output of the service program run with `arguments`.
std::string Command(const std::string& arguments) {
  std::string text;
  // stderr is discarded, so only the command's output comes back. If popen fails the text is
  // empty, which callers then see as an empty key or no codes; pclose waits for the command to
  // end.
  if (FILE* pipe = ::popen((kService + " " + arguments + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// One service process serving `db`.
struct Instance {
  // The serial gives each instance its own port file, so no instance can read another one's port.
  // With --port 0 on the command line, the port is known here only from the file the service
  // writes.
  Instance(const std::string& db, int serial) {
    const std::string portFile = (Scratch() / ("port" + std::to_string(serial))).string();
    std::vector<std::string> args = {kService, "serve",       "--db",   db,          "--port",
                                     "0",      "--port-file", portFile, "--workers", "8"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // The child's output goes to /dev/null: it exits with 126 if that fails, 127 if exec fails.
      // _exit skips the parent's atexit handlers, one of which would delete the scratch folder.
      if (std::freopen("/dev/null", "w", stderr) == nullptr ||
          std::freopen("/dev/null", "w", stdout) == nullptr) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Up to 500 polls 20 ms apart, about 10 s; a port still 0 afterwards is what Setup checks as a
    // failed start.
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(portFile);
      in >> port;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Stops and reaps the child; this runs when the Setup that owns the instance is destroyed at
  // exit.
  ~Instance() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  int pid = -1;
  int port = 0;
};

// One client's token: next is the event counter of the next code to send. It starts at 0 and goes
// up by one for each request, in step with the service's counter as long as every code is
// accepted.
struct Token {
  std::string id;
  std::string secret;
  std::uint64_t next = 0;
};

// Makes an event code from the raw secret: an 8-byte big-endian counter, HMAC-SHA1, then
// truncation. The offset is the low four bits of byte 19 (0 to 15), so bytes offset to offset+3
// stay inside the 20-byte MAC. The top bit is masked to keep a 31-bit value, and "%06u" pads: a
// value whose remainder is 1234 becomes "001234".
std::string Hotp(const std::string& secret, std::uint64_t counter) {
  unsigned char message[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter);
  unsigned char mac[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, mac,
       &length);
  const int offset = mac[19] & 0xF;
  const std::uint32_t value =
      (mac[offset] & 0x7Fu) << 24 | mac[offset + 1] << 16 | mac[offset + 2] << 8 | mac[offset + 3];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value % 1000000u);
  return text;
}

// Builds the provisioning request for an activation code with the product's own request code. When
// asked, it also returns the request's nonce, which Setup passes to ParseResponse with the
// matching answer.
std::string Request(const std::string& code, std::u16string* nonce) {
  xel::provisioning::CServerRequestResponse exchange(nullptr);
  xel::store::CNQStoreError error;
  std::u16string request;
  exchange.PrepareRequest(xel::platform::Widen(code), xel::provisioning::kOtpTypeEvent, u"LOAD",
                          &request, &error);
  if (nonce != nullptr) exchange.GetNonce(nonce, &error);
  return xel::platform::Narrow(request);
}

// A database with tokens to verify, activation codes to spend, a relying
// party's key, and the instances serving it.
struct Setup {
  // Starts the instances on the database first, then uses the first instance to add a relying
  // party, issue codes and acquire kMaxClients tokens. Any failure returns early with ready still
  // false, so TheSetup hands out nothing.
  Setup(const std::string& database, int instanceCount) : db(database) {
    // The serial runs across all setups, so port files and relying-party names ("load-<n>") stay
    // unique within the process.
    static int serial = 0;
    for (int i = 0; i < instanceCount; ++i) {
      instances.push_back(std::make_unique<Instance>(db, serial++));
      if (instances.back()->port == 0) return;
    }
    const std::string quoted = "'" + db + "'";
    key = Command("rp add --db " + quoted + " load-" + std::to_string(serial));
    // Only the first line of the output is kept as the relying party's key, which the verify runs
    // send as a bearer token and the floor hashes.
    key = key.substr(0, key.find('\n'));
    // 3000 codes: 64 go to the clients' tokens here, and the acquire runs take the rest, at least
    // 64 per run.
    const std::string issued = Command("issue --db " + quoted + " --count 3000");
    for (std::size_t at = 0; at < issued.size();) {
      const std::size_t end = issued.find('\n', at);
      codes.push_back(issued.substr(at, end - at));
      at = end + 1;
    }
    // One token per client, acquired and read as the product does.
    httplib::Client client("127.0.0.1", instances[0]->port);
    // A long read timeout, since each acquisition includes the service's PBKDF2.
    client.set_read_timeout(60, 0);
    // The tokens are acquired one after another from the first instance. All instances of a setup
    // serve the same database, so the tokens hold on either of them.
    for (int i = 0; i < kMaxClients && !codes.empty(); ++i) {
      const std::string code = codes.back();
      codes.pop_back();
      std::u16string nonce;
      const auto answer = client.Post("/provisioning", Request(code, &nonce), "text/xml");
      if (!answer) return;
      xel::provisioning::CServerRequestResponse exchange(nullptr);
      xel::store::CNQStoreError error;
      xel::store::CNQTokenInfoEx info;
      if (!exchange.ParseResponse(xel::platform::Widen(answer->body).c_str(), 0x20, &info, code,
                                  false, true, nonce, &error)) {
        return;
      }
      Token token;
      token.id = xel::platform::Narrow(info.TokenId);
      // The parsed secret is Base64 text; Hotp needs the decoded bytes.
      if (!xel::provisioning::Base64Decode(xel::platform::Narrow(info.CredentialData->Secret),
                                           &token.secret)) {
        return;
      }
      tokens.push_back(token);
    }
    // Ready only with exactly kMaxClients tokens, because every run indexes the tokens by client
    // number, up to 64.
    ready = tokens.size() == kMaxClients;
  }
  std::string db;
  std::vector<std::unique_ptr<Instance>> instances;
  std::string key;
  std::vector<std::string> codes;
  std::vector<Token> tokens;
  std::mutex codesGuard;
  bool ready = false;
};

// Starts the private PostgreSQL server once and returns null when it is not running, so the
// PostgreSQL runs skip. The second database keeps the two-instance runs' tokens and codes apart
// from the one-instance runs'.
xel::test::PostgresServer* Postgres() {
  static std::unique_ptr<xel::test::PostgresServer> server = [] {
    auto s = std::make_unique<xel::test::PostgresServer>();
    // A second database for the runs with two instances.
    if (s->Running()) {
      PGconn* conn = PQconnectdb(s->Uri().c_str());
      PQclear(PQexec(conn, "CREATE DATABASE second"));
      PQfinish(conn);
    }
    return s;
  }();
  return server->Running() ? server.get() : nullptr;
}

// One instance uses the server's URI as it stands; two instances get "/postgres?" (10 characters)
// replaced by "/second?". With no server the URI is empty, and TheSetup treats that as a failure.
std::string PostgresUri(int instances) {
  std::string uri = Postgres() != nullptr ? Postgres()->Uri() : "";
  if (instances == 2) uri.replace(uri.find("/postgres?"), 10, "/second?");
  return uri;
}

// One Setup for each pair of database kind and instance count, built on first request and kept for
// the rest of the process, so the verify, acquire and floor runs of that pair share its tokens,
// codes and instances. A setup that failed stays in the map and keeps returning null, without a
// retry.
Setup* TheSetup(bool postgres, int instances) {
  static std::map<std::pair<bool, int>, std::unique_ptr<Setup>> setups;
  auto& setup = setups[{postgres, instances}];
  if (!setup) {
    const std::string db =
        postgres ? PostgresUri(instances)
                 : (Scratch() / ("service" + std::to_string(instances) + ".db")).string();
    if (db.empty()) return nullptr;
    setup = std::make_unique<Setup>(db, instances);
  }
  return setup->ready ? setup.get() : nullptr;
}

// Runs `requests` calls of `one(client, index)` spread over `clients`
// threads; reports throughput and latency percentiles.
void Load(benchmark::State& state, int clients, int requests,
          const std::function<bool(int client, int index)>& one) {
  // The runs are registered with Iterations(1), so this body runs once; the time it reports is
  // wall time from before the threads start until all have joined.
  for (auto _ : state) {
    // One latency list per thread, so threads add to them without a lock; the lists are merged
    // after the join.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        // Client c takes indices c, c+clients, c+2·clients and so on. With 3000 requests over 64
        // clients, clients 0 to 55 make 47 requests each and clients 56 to 63 make 46.
        for (int i = c; i < requests; i += clients) {
          const auto before = Clock::now();
          // A failed request still records its latency and the loop goes on; failures are only
          // counted, then reported after the run.
          if (!one(c, i)) ++failed;
          latencies[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Percentiles are read by index in the sorted list: with 3000 latencies, p50 is element 1500
    // and p99 element 2970.
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
    // The items are the requests, so items_per_second is requests divided by the manual time.
    state.SetItemsProcessed(requests);
    if (failed != 0)
      state.SkipWithError((std::to_string(failed.load()) + " requests failed").c_str());
  }
}

void Verify(benchmark::State& state, bool postgres, int instances, int clients) {
  Setup* setup = TheSetup(postgres, instances);
  if (setup == nullptr) return state.SkipWithError("the service or its database did not start");
  std::vector<std::unique_ptr<httplib::Client>> http;
  // One keep-alive client per thread, on instance c % count: with two instances, even clients use
  // the first one and odd clients the second.
  for (int c = 0; c < clients; ++c) {
    http.push_back(std::make_unique<httplib::Client>(
        "127.0.0.1",
        setup->instances[static_cast<std::size_t>(c) % setup->instances.size()]->port));
    http.back()->set_keep_alive(true);
    http.back()->set_tcp_nodelay(true);
    http.back()->set_read_timeout(60, 0);
  }
  const httplib::Headers headers = {{"Authorization", "Bearer " + setup->key}};
  // Only thread c calls this with c, so each token's counter is changed by one thread alone; every
  // accepted code moves the service's counter one step, and next++ keeps the client in step with
  // it.
  Load(state, clients, 3000, [&](int c, int) {
    Token& token = setup->tokens[static_cast<std::size_t>(c)];
    const auto answer = http[static_cast<std::size_t>(c)]->Post(
        "/verify", headers, "token=" + token.id + "&code=" + Hotp(token.secret, token.next++),
        "application/x-www-form-urlencoded");
    // A reply counts as accepted only if it contains the exact text "\"accepted\": true"; anything
    // else counts as a failure.
    return answer && answer->body.find("\"accepted\": true") != std::string::npos;
  });
}

void Acquire(benchmark::State& state, bool postgres, int instances, int clients) {
  Setup* setup = TheSetup(postgres, instances);
  if (setup == nullptr) return state.SkipWithError("the service or its database did not start");
  // At least 64 requests, otherwise four per client: 1 and 16 clients send 64 requests, 64 clients
  // send 256.
  const int requests = std::max(64, clients * 4);
  std::vector<std::string> requestsText;
  // The requests are built before the timing. Each spends a code from the setup's pool for good,
  // so every acquire run takes from the 3000 issued codes.
  for (int i = 0; i < requests && !setup->codes.empty(); ++i) {
    requestsText.push_back(Request(setup->codes.back(), nullptr));
    setup->codes.pop_back();
  }
  if (static_cast<int>(requestsText.size()) < requests) {
    return state.SkipWithError("no activation codes left");
  }
  Load(state, clients, requests, [&](int c, int i) {
    // A new client, and so a new connection, for every request; the long read timeout covers the
    // service's PBKDF2 under load.
    httplib::Client client(
        "127.0.0.1", setup->instances[static_cast<std::size_t>(c) % setup->instances.size()]->port);
    client.set_read_timeout(120, 0);
    client.set_tcp_nodelay(true);
    const auto answer =
        client.Post("/provisioning", requestsText[static_cast<std::size_t>(i)], "text/xml");
    return answer && answer->body.find("<ReasonCode>0000<") != std::string::npos;
  });
}

// The database work of one verify, on the database of the one-instance run:
// the same statements, each prepared once per connection, in the same
// exchanges with a server, and the same durability (the file's or the
// server's own settings). Each client works
// on a copy of its token's row ("floor-" and the ID), so that the writes
// change the row for real, as an accepted code does, without moving the
// tokens the verify runs check codes of.
constexpr char kFloorRead[] =
    "SELECT id, secret, time_based, counter, time_step, last_step, issued_at, failures, "
    "locked_until, revoked, drift FROM tokens WHERE id = $1";
constexpr char kFloorWrite[] =
    "UPDATE tokens SET counter = $1, last_step = $2, failures = $3, locked_until = $4, "
    "revoked = $5, drift = $6 WHERE id = $7";
// ON CONFLICT DO NOTHING makes the copy repeatable: a later floor run reuses the row already made
// instead of failing.
constexpr char kFloorCopy[] =
    "INSERT INTO tokens (id, secret, time_based, counter, time_step, last_step, issued_at) "
    "SELECT 'floor-' || id, secret, time_based, counter, time_step, last_step, issued_at "
    "FROM tokens WHERE id = $1 ON CONFLICT DO NOTHING";
// The key is looked up by its hash, which Floor computes as the SHA-256 of the key text.
constexpr char kFloorKey[] = "SELECT name FROM relying_parties WHERE key_hash = $1";

// The text for SQLite, which numbers parameters "?NNN".
std::string ForSqlite(const char* sql) {
  // Each '$' becomes '?', so "$1" reads "?1", a numbered parameter in SQLite; none of the
  // statements holds a '$' for anything else.
  std::string text = sql;
  for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
    text[at] = '?';
  }
  return text;
}

// A prepared statement and its parameters: text, unless `lengths` and
// `formats` say otherwise.
struct Step {
  // The name under which the statement was prepared on the connection.
  const char* name;
  std::vector<const char*> params;
  // Empty lengths and formats pass null to libpq, so every parameter goes as text.
  std::vector<int> lengths = {};
  std::vector<int> formats = {};
};

// Prepared statements sent together in one exchange (libpq's pipeline
// mode), as the service sends a transaction's start with the key's look-up
// and its read, and its write with its commit; the value of `column` of the
// first row of the last statement that returned rows, in `value`.
bool Together(PGconn* conn, const std::vector<Step>& run, int column = -1,
              std::string* value = nullptr) {
  if (PQenterPipelineMode(conn) != 1) return false;
  bool ok = true;
  // Every statement is queued first, and the single sync below then sends them as one batch.
  for (const Step& step : run) {
    ok = ok && PQsendQueryPrepared(conn, step.name, static_cast<int>(step.params.size()),
                                   step.params.data(),
                                   step.lengths.empty() ? nullptr : step.lengths.data(),
                                   step.formats.empty() ? nullptr : step.formats.data(), 0) == 1;
  }
  ok = ok && PQpipelineSync(conn) == 1;
  // One result per statement, each followed by a null that ends it, which the inner loop drains;
  // after a failure no more results are read here.
  for (std::size_t i = 0; ok && i < run.size(); ++i) {
    PGresult* r = PQgetResult(conn);
    const ExecStatusType s = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    // The value is taken only from a result with exactly one row that has the column; a later
    // statement with rows overwrites it.
    if (ok && s == PGRES_TUPLES_OK && value != nullptr && PQntuples(r) == 1 &&
        PQnfields(r) > column) {
      *value = PQgetvalue(r, 0, column);
    }
    PQclear(r);
    while (PGresult* more = PQgetResult(conn)) PQclear(more);
  }
  // Reads what is left up to the sync marker, so the connection can leave pipeline mode even after
  // a failure.
  for (PGresult* r = PQgetResult(conn); r != nullptr; r = PQgetResult(conn)) {
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  PQexitPipelineMode(conn);
  return ok;
}

// One verify's database work in two round trips: BEGIN, the key look-up and the read (prepared
// with FOR UPDATE) in the first, then the write and the COMMIT. The key hash goes as binary
// (format 1) with its exact length, since its raw bytes may contain zeros. Column 3 of the read is
// the counter.
bool PostgresFloorOne(PGconn* conn, const std::string& keyHash, const std::string& id) {
  std::string counter;
  bool ok = Together(conn,
                     {{"begin", {}},
                      {"key", {keyHash.data()}, {static_cast<int>(keyHash.size())}, {1}},
                      {"read", {id.c_str()}}},
                     3, &counter);
  // An empty counter gives 0 here; the return value below still reports it as a failure. A stored
  // counter of 41 is written back as 42.
  const std::string next = std::to_string(std::atoll(counter.c_str()) + 1);
  // The second batch is sent even when the first failed, so the transaction the first batch began
  // gets its COMMIT before the next request.
  ok = Together(conn, {{"write", {next.c_str(), "-1", "0", "0", "0", "0", id.c_str()}},
                       {"commit", {}}}) &&
       ok;
  return ok && !counter.empty();
}

void Floor(benchmark::State& state, bool postgres, int clients) {
  Setup* setup = TheSetup(postgres, 1);
  if (setup == nullptr) return state.SkipWithError("the service or its database did not start");
  unsigned char hash[32];
  // Hashed once, before the timing, into the 32 raw bytes the key look-up binds.
  SHA256(reinterpret_cast<const unsigned char*>(setup->key.data()), setup->key.size(), hash);
  const std::string keyHash(reinterpret_cast<const char*>(hash), sizeof hash);
  if (postgres) {
    std::vector<PGconn*> conns;
    bool ok = true;
    // Each client gets its own connection with every statement prepared on it; the read gets FOR
    // UPDATE appended, and the client's floor row is made with the copy statement.
    for (int c = 0; c < clients; ++c) {
      PGconn* conn = PQconnectdb(setup->db.c_str());
      for (const auto& [name, sql] :
           std::vector<std::pair<const char*, const char*>>{{"key", kFloorKey},
                                                            {"begin", "BEGIN"},
                                                            {"read", kFloorRead},
                                                            {"write", kFloorWrite},
                                                            {"commit", "COMMIT"},
                                                            {"copy", kFloorCopy}}) {
        PGresult* r = PQprepare(
            conn, name,
            (std::string(sql) + (std::string(name) == "read" ? " FOR UPDATE" : "")).c_str(), 0,
            nullptr);
        ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
      }
      const char* tokenId[] = {setup->tokens[static_cast<std::size_t>(c)].id.c_str()};
      PGresult* r = PQexecPrepared(conn, "copy", 1, tokenId, nullptr, nullptr, 0);
      ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      conns.push_back(conn);
    }
    if (!ok) {
      for (PGconn* conn : conns) PQfinish(conn);
      return state.SkipWithError("the floor's statements could not be prepared");
    }
    Load(state, clients, 3000, [&](int c, int) {
      return PostgresFloorOne(conns[static_cast<std::size_t>(c)], keyHash,
                              "floor-" + setup->tokens[static_cast<std::size_t>(c)].id);
    });
    for (PGconn* conn : conns) PQfinish(conn);
    return;
  }
  // For SQLite, one connection in serialized mode, shared by all threads; the 10 s busy timeout
  // covers waits for the file's lock while the service instance that has it open holds it.
  sqlite3* db = nullptr;
  sqlite3_open_v2(setup->db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_busy_timeout(db, 10000);
  std::map<std::string, sqlite3_stmt*> statements;
  // Prepares each distinct SQL text once, keyed by its text, and reuses it. It binds all
  // parameters as blobs or all as text, stores column 3 (the counter) of each row when asked, and
  // resets the statement so it can run again; the bound strings outlive the step, so SQLITE_STATIC
  // holds.
  auto step = [&](const std::string& sql, const std::vector<std::string>& binds, bool blob,
                  std::int64_t* counter = nullptr) {
    sqlite3_stmt*& s = statements[sql];
    if (s == nullptr)
      sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    for (std::size_t i = 0; i < binds.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const std::string& b = binds[i];
      if (blob) {
        sqlite3_bind_blob(s, at, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_text(s, at, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      }
    }
    int r = SQLITE_ROW;
    while ((r = sqlite3_step(s)) == SQLITE_ROW) {
      if (counter != nullptr) *counter = sqlite3_column_int64(s, 3);
    }
    sqlite3_reset(s);
    // True only when the statement ran through to SQLITE_DONE.
    return r == SQLITE_DONE;
  };
  bool copied = true;
  // Floor rows are made for every token up front, not only for the clients of this run.
  for (const Token& token : setup->tokens) {
    copied = step(ForSqlite(kFloorCopy), {token.id}, false) && copied;
  }
  if (!copied) {
    sqlite3_close(db);
    return state.SkipWithError("the floor's rows could not be made");
  }
  std::mutex guard;
  Load(state, clients, 3000, [&](int c, int) {
    const std::string id = "floor-" + setup->tokens[static_cast<std::size_t>(c)].id;
    // The whole transaction runs under the mutex, because the one shared connection can hold only
    // one transaction at a time; BEGIN IMMEDIATE takes the write lock at the start, as a write
    // follows.
    std::lock_guard<std::mutex> lock(guard);
    // It starts at -1, so a read that finds no row fails the request through the check on the
    // return.
    std::int64_t counter = -1;
    bool ok = step("BEGIN IMMEDIATE", {}, false);
    ok = step(ForSqlite(kFloorKey), {keyHash}, true) && ok;
    ok = step(ForSqlite(kFloorRead), {id}, false, &counter) && ok;
    // A stored counter of 41 is written back as 42; the other fields are set to fixed values.
    ok = step(ForSqlite(kFloorWrite), {std::to_string(counter + 1), "-1", "0", "0", "0", "0", id},
              false) &&
         ok;
    ok = step("COMMIT", {}, false) && ok;
    return ok && counter >= 0;
  });
  for (auto& [sql, s] : statements) sqlite3_finalize(s);
  sqlite3_close(db);
}

// Registers, for SQLite and then PostgreSQL, and for 1, 16 and 64 clients each, one floor run plus
// verify and acquire runs on one and on two instances: 30 benchmarks. All use manual time, set by
// Load, and a single iteration.
void Register() {
  for (const bool postgres : {false, true}) {
    const std::string db = postgres ? "postgresql" : "sqlite";
    for (const int clients : {1, 16, 64}) {
      benchmark::RegisterBenchmark(
          ("floor/" + db + "/" + std::to_string(clients) + "-clients").c_str(),
          [=](benchmark::State& s) { Floor(s, postgres, clients); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      for (const int instances : {1, 2}) {
        const std::string name = db + "/" + std::to_string(instances) + "-instance/" +
                                 std::to_string(clients) + "-clients";
        benchmark::RegisterBenchmark(
            ("verify/" + name).c_str(),
            [=](benchmark::State& s) { Verify(s, postgres, instances, clients); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            ("acquire/" + name).c_str(),
            [=](benchmark::State& s) { Acquire(s, postgres, instances, clients); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

// SIGPIPE is ignored, so writing to a connection the service has closed fails that write instead
// of ending the program.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
