// xel-provisioning-service: issues soft tokens over the shared-secret
// protocol on 127.0.0.1 (and, with --dskpp-test-key, hardware tokens of the
// simulated component over DSKPP), keeps them in a SQLite file, and
// verifies their security codes for relying parties.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "dskpp_responder.h"
#include "http_server.h"
#include "service.h"
#include "token_db.h"

namespace {

// Printed whole to standard output only when --help, -h or help is the first argument; every other
// misuse gets the short Usage message instead.
const char kHelp[] =
    "usage: xel-provisioning-service serve --db FILE [--port N] [--port-file FILE]\n"
    "                                [--activation CODE]... [--activation-file FILE]\n"
    "                                [--cert PEM --key PEM] [--iterations N]\n"
    "                                [--time-step SECONDS] [--clock-offset SECONDS]\n"
    "                                [--issuer TEXT] [--dskpp-test-key]\n"
    "                                [--workers N] [--max-connections N]\n"
    "                                [--max-connections-per-address N]\n"
    "                                [--header-time SECONDS] [--body-time SECONDS]\n"
    "                                [--trusted-proxy ADDRESS]...\n"
    "                                [--activation-failures-per-address N]\n"
    "                                [--activation-failures-overall N]\n"
    "                                [--activation-window SECONDS]\n"
    "       xel-provisioning-service verify --db FILE TOKEN-ID CODE\n"
    "       xel-provisioning-service issue --db FILE [--count N] [--out FILE]\n"
    "       xel-provisioning-service tokens --db FILE\n"
    "       xel-provisioning-service revoke|unlock --db FILE TOKEN-ID\n"
    "       xel-provisioning-service resync --db FILE TOKEN-ID CODE NEXT-CODE\n"
    "       xel-provisioning-service rp add|remove --db FILE NAME\n"
    "       xel-provisioning-service rp list --db FILE\n"
    "\n"
    "A provisioning service for XEL Access soft tokens, for tests, demos and\n"
    "evaluation. It listens on 127.0.0.1 only.\n"
    "\n"
    "  serve   answers GetSharedSecret and GetServerTime requests POSTed to\n"
    "          /provisioning, and security-code checks POSTed to /verify (form\n"
    "          fields token and code, a relying party's key, see rp; the answer\n"
    "          is JSON). Each activation code\n"
    "          (--activation, or one per line of --activation-file) issues one\n"
    "          token: a fresh random secret, encrypted under the activation code\n"
    "          with PBE-AES128-CBC (PBKDF2 with --iterations, default 100000).\n"
    "          The codes and the tokens are kept in the SQLite file --db\n"
    "          (created private to the user). --port 0 (the default) takes a\n"
    "          free port; the port is printed and, with --port-file, written to\n"
    "          that file. With --cert and --key (PEM files) it serves HTTPS.\n"
    "          --clock-offset shifts the service's clock, for trying a reset.\n"
    "          --dskpp-test-key also answers the four-pass DSKPP exchange POSTed\n"
    "          to /dskpp, for tests and evaluation with the simulated hardware\n"
    "          component: it proves and derives with a shared test key that is\n"
    "          public and known to no real hardware vendor's component, and\n"
    "          issues a time token (ID XELHW and ten digits, --time-step of\n"
    "          1..255 seconds) to any client that runs the exchange, without\n"
    "          an activation code; its key is kept in --db for verify.\n"
    "          Requests are answered by --workers threads (default 8); at most\n"
    "          --max-connections (default 1024) are open at once, and at most\n"
    "          --max-connections-per-address (default 256) from one client\n"
    "          address (a --trusted-proxy has no limit of its own); more are\n"
    "          answered 503 with Retry-After. The request line and the headers\n"
    "          must each arrive within --header-time (default 5 s), the body\n"
    "          within --body-time (default 10 s), else the answer is 408; a\n"
    "          body may have 64 KiB.\n"
    "          Five wrong codes in a row lock a token for 30 s, each further\n"
    "          one for twice as long up to an hour, until a good code (the\n"
    "          answer carries Retry-After). Failed activations (unknown and used\n"
    "          codes answer alike) are limited per client address to\n"
    "          --activation-failures-per-address (default 10) in a window of\n"
    "          --activation-window seconds from its first failure (default\n"
    "          600), past which that address gets 429 with Retry-After; past\n"
    "          --activation-failures-overall (default 100, 0 for none) for all\n"
    "          addresses together, an address that failed once in its window\n"
    "          is refused too, while one that has not still has its code\n"
    "          looked at. A request from a --trusted-proxy counts against the\n"
    "          last address in its X-Forwarded-For.\n"
    "          One line per request goes to standard error; SIGINT or SIGTERM\n"
    "          stops it.\n"
    "  verify  checks a security code of an issued token: event tokens within\n"
    "          10 counters past the expected one, time tokens one step either\n"
    "          side of the service's clock (with the --clock-offset the last\n"
    "          serve on this file had, unless one is given); an accepted code\n"
    "          moves the token's counter on. Prints \"accepted\" (exit 0) or\n"
    "          \"rejected\" (exit 1).\n"
    "  issue   adds --count (default 1) new activation codes to the database\n"
    "          (16 characters, 80 bits) and prints them, or writes them to\n"
    "          --out FILE (private to the user).\n"
    "  tokens  lists the issued tokens with their state (active, locked by\n"
    "          wrong codes, revoked).\n"
    "  revoke  makes a token refuse every code from now on.\n"
    "  unlock  ends a lock that wrong codes put on a token, and their count.\n"
    "  rp      relying parties that may POST to /verify: add NAME prints the\n"
    "          party's new key once (the database keeps only its SHA-256);\n"
    "          /verify wants it as \"Authorization: Bearer KEY\" and answers\n"
    "          401 without a known one. remove NAME takes the key back.\n"
    "  resync  brings a token back in step: CODE and NEXT-CODE are two\n"
    "          consecutive codes of the person's, searched over 10000 counters\n"
    "          past the expected one for an event token whose counter ran\n"
    "          beyond the look-ahead (a page that burned codes), over 2880 time\n"
    "          steps either side of the service's clock for a time token whose\n"
    "          clock drifted (the drift is kept for its later codes); the token\n"
    "          is unlocked too.\n"
    "\n"
    "example:\n"
    "  xel-provisioning-service serve --db service.db --activation 4711-0815 --port 8800\n"
    "  xelctl token acquire --url http://127.0.0.1:8800/provisioning \\\n"
    "      --activation 4711-0815 --prefix DEMO\n"
    "  xel-provisioning-service verify --db service.db DEMO0123456789 \"$(xelctl code)\"\n"
    "\n"
    "with the simulated hardware component of a test build (see the README):\n"
    "  xel-provisioning-service serve --db service.db --dskpp-test-key --port 8800\n"
    "  sudo xelctl reg set 'HKLM\\Software\\Korvane\\XELAccessSDK' XELProvServerURL \\\n"
    "      REG_SZ http://127.0.0.1:8800/dskpp\n"
    "  export XEL_LIBRARY_PATH=build/tests/hardware/component\n"
    "  xelctl token acquire --url http://127.0.0.1:8800/provisioning \\\n"
    "      --activation 1 --prefix HW --time\n"
    "  xel-provisioning-service verify --db service.db XELHW0123456789 \"$(xelctl code)\"\n";

// Command-line misuse exits with 2, while Fail exits with 1, so a script can tell a wrong
// invocation from a failed operation; callers return its value straight from main.
int Usage(const std::string& message) {
  std::cerr << "xel-provisioning-service: " << message
            << "\n(see xel-provisioning-service --help)\n";
  return 2;
}

// Prints the message and returns 1 for the caller to pass on as the exit status; unlike Usage it
// adds no pointer to --help.
int Fail(const std::string& message) {
  std::cerr << "xel-provisioning-service: " << message << "\n";
  return 1;
}

// The setting under which serve stores its clock offset and OpenForCommand reads it back, so both
// sides must use this one name.
constexpr char kClockOffsetSetting[] = "clock_offset";

// Serialises LogLine, which is called from the request handlers and from the server's refusal
// callback, so lines from different threads never interleave.
std::mutex g_logGuard;

void LogLine(const std::string& text) {
  // The stamp is taken before the lock, so under contention two lines may be written slightly out
  // of time order.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // gmtime_r rather than gmtime because several threads log at once and gmtime shares one static
  // buffer; the stamp is UTC, hence the trailing Z.
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
  // One write for the whole line.
  std::string line = stamp;
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> guard(g_logGuard);
  // The flush pushes each line out at once, so a process tailing standard error sees requests as
  // they are answered.
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}

// Accepts a whole base-10 number within [low, high]; errno catches ERANGE overflow, and *end
// rejects trailing text such as "12x". strtoll skips leading blanks, so " 5" passes; *value is
// left untouched on any failure.
bool Number(const std::string& text, long long low, long long high, long long* value) {
  // strtoll would read "" as 0 with no error, so an empty text must be refused here before it can
  // pass as zero.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// An activation code may not be empty, hold line breaks or be longer than
// the client sends.
bool ValidCode(const std::string& code) {
  // 127 characters at most, and no CR or LF (which would split a line of --activation-file or a
  // log line) nor <, > or &.
  return !code.empty() && code.size() <= 127 && code.find_first_of("\r\n<>&") == std::string::npos;
}

// Options for every command are gathered into one struct; each command reads only the fields it
// needs and rejects leftover positional arguments in rest itself.
struct Options {
  std::string db;
  long long port = 0;
  std::string portFile;
  std::vector<std::string> codes;
  std::string cert;
  std::string key;
  xelprov::ServiceOptions service;
  xelprov::HttpLimits http;
  std::vector<std::string> trustedProxies;
  long long count = 1;
  std::string out;
  bool clockOffsetGiven = false;
  bool dskpp = false;
  std::vector<std::string> rest;
};

// Returns 0 on success, otherwise the exit status from Usage (2) or Fail (1). Options may stand
// anywhere after the command; a repeated option overwrites, except --activation, --activation-file
// and --trusted-proxy, which accumulate.
int ParseOptions(const std::vector<std::string>& args, Options* o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value it takes, so a value that happens to start with "--" is never read
    // as an option; it fails only when the option is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    if (a == "--db") {
      // An empty or missing --db is caught once all options are read, so this check only covers a
      // missing value.
      if (!value(&o->db)) return Usage("--db needs a file");
    } else if (a == "--port") {
      if (!value(&v) || !Number(v, 0, 65535, &o->port)) return Usage("--port needs 0..65535");
    } else if (a == "--port-file") {
      if (!value(&o->portFile)) return Usage("--port-file needs a file");
    } else if (a == "--activation") {
      if (!value(&v) || !ValidCode(v)) {
        return Usage("--activation needs a code of 1 to 127 characters without <, > or &");
      }
      o->codes.push_back(v);
    } else if (a == "--activation-file") {
      if (!value(&v)) return Usage("--activation-file needs a file");
      // The file is read at once during parsing, so a later --activation and this file's codes end
      // up in one list in command-line order.
      std::ifstream in(v);
      if (!in) return Fail("cannot read " + v);
      std::string line;
      while (std::getline(in, line)) {
        // Strips the CR of a CRLF line so files written on Windows give the same codes; blank
        // lines are skipped rather than refused.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!ValidCode(line))
          return Fail(v + ": an activation code is too long or holds <, > or &");
        o->codes.push_back(line);
      }
    } else if (a == "--cert") {
      if (!value(&o->cert)) return Usage("--cert needs a PEM file");
    } else if (a == "--key") {
      if (!value(&o->key)) return Usage("--key needs a PEM file");
    } else if (a == "--iterations") {
      if (!value(&v) || !Number(v, 1, 1000000, &n)) return Usage("--iterations needs 1..1000000");
      // The range 1..1000000 already fits uint32_t, so the cast cannot truncate.
      o->service.iterations = static_cast<std::uint32_t>(n);
    } else if (a == "--time-step") {
      if (!value(&v) || !Number(v, 1, 3600, &n)) return Usage("--time-step needs 1..3600 seconds");
      o->service.timeStep = static_cast<std::uint32_t>(n);
    } else if (a == "--clock-offset") {
      // Bounded to about three years either way, which keeps the offset added to the clock far
      // from overflow.
      if (!value(&v) || !Number(v, -100000000, 100000000, &n)) {
        return Usage("--clock-offset needs a number of seconds");
      }
      o->service.clockOffset = n;
      // Recorded so OpenForCommand knows not to replace an explicit offset with the one stored by
      // the last serve.
      o->clockOffsetGiven = true;
    } else if (a == "--issuer") {
      if (!value(&o->service.issuer) || o->service.issuer.empty() ||
          o->service.issuer.size() > 100) {
        return Usage("--issuer needs a text of 1 to 100 characters");
      }
    } else if (a == "--count") {
      if (!value(&v) || !Number(v, 1, 100000, &o->count)) return Usage("--count needs 1..100000");
    } else if (a == "--out") {
      if (!value(&o->out)) return Usage("--out needs a file");
    } else if (a == "--trusted-proxy") {
      in_addr parsed{};
      if (!value(&v) || inet_pton(AF_INET, v.c_str(), &parsed) != 1) {
        return Usage("--trusted-proxy needs an IPv4 address");
      }
      o->trustedProxies.push_back(v);
    } else if (a == "--workers") {
      if (!value(&v) || !Number(v, 1, 256, &n)) return Usage("--workers needs 1..256");
      o->http.workers = static_cast<unsigned>(n);
    } else if (a == "--max-connections") {
      // At least 16, so a typo cannot leave the server with almost no connection slots.
      if (!value(&v) || !Number(v, 16, 100000, &n)) {
        return Usage("--max-connections needs 16..100000");
      }
      o->http.maxConnections = static_cast<std::size_t>(n);
    } else if (a == "--max-connections-per-address") {
      if (!value(&v) || !Number(v, 1, 100000, &n)) {
        return Usage("--max-connections-per-address needs 1..100000");
      }
      o->http.maxPerAddress = static_cast<std::size_t>(n);
    } else if (a == "--activation-failures-per-address" || a == "--activation-failures-overall") {
      const bool overall = a == "--activation-failures-overall";
      // The overall limit may be 0 (no overall limit), the per-address one may not, since 0
      // failures allowed would refuse every address.
      if (!value(&v) || !Number(v, overall ? 0 : 1, 1000000, &n)) {
        return Usage(a + (overall ? " needs 0..1000000" : " needs 1..1000000"));
      }
      (overall ? o->service.limits.activationsOverall : o->service.limits.activationsPerAddress) =
          static_cast<std::uint32_t>(n);
    } else if (a == "--activation-window") {
      if (!value(&v) || !Number(v, 1, 86400, &n)) {
        return Usage("--activation-window needs 1..86400 seconds");
      }
      o->service.limits.window = n;
    } else if (a == "--header-time" || a == "--body-time") {
      if (!value(&v) || !Number(v, 1, 600, &n)) return Usage(a + " needs 1..600 seconds");
      // n is at most 600, so n*1000 is at most 600000 ms with no overflow.
      const std::chrono::milliseconds limit(n * 1000);
      if (a == "--body-time") {
        o->http.bodyTime = limit;
      } else {
        // --header-time sets the request-line and the header limits alike, each phase getting the
        // full time; the request-line limit also bounds an idle kept-alive connection.
        o->http.requestLineTime = limit;
        o->http.headersTime = limit;
      }
    } else if (a == "--dskpp-test-key") {
      o->dskpp = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option '" + a + "'");
    } else {
      o->rest.push_back(a);
    }
  }
  // Every command works on the database, so --db is checked here once instead of in each command.
  if (o->db.empty()) return Usage("--db FILE is needed");
  return 0;
}

// A value from a request as it may stand in a log line: control
// characters (a line break would forge a line) become "?".
std::string Printable(std::string text) {
  // Bytes of 0x80 and above are kept as they are; only C0 controls and DEL are replaced.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// Relying-party keys: "xrp-" and 64 hexadecimal digits (256 random bits);
// the database keeps their SHA-256 only.
std::string KeyHash(const std::string& key) {
  // The digest is kept as its 32 raw bytes, not as hex, so the database lookup must compare
  // against the same raw form that rp add stored.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The relying-party key an Authorization header carries; empty when it
// carries none of the form keys have.
std::string BearerKey(const std::string& authorization) {
  static const char kScheme[] = "Bearer ";
  // The scheme is matched case-sensitively with exactly one space; "bearer xrp-..." yields an
  // empty key and thus a 401.
  if (authorization.rfind(kScheme, 0) != 0) return {};
  std::string key = authorization.substr(sizeof kScheme - 1);
  // 68 is "xrp-" plus 64 hex digits; only length and prefix are checked, whether the key is known
  // is settled by the hash lookup in VerifyFor.
  if (key.size() != 68 || key.rfind("xrp-", 0) != 0) return {};
  return key;
}

// Names are limited to 64 characters of a fixed set, so a name printed by rp list cannot carry
// tabs or line breaks into that output.
bool ValidPartyName(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string::npos;
}

// The order of steps matters: the parser and signals are set up before any thread starts, the
// database outlives service and server (declared first, destroyed last), routes are set before
// Listen, and the stop signals are blocked before the stopper thread starts.
int Serve(Options& o) {
  if (!o.rest.empty()) return Usage("serve takes no further arguments");
  // Exactly one of the two given is an error; neither means plain HTTP, both mean HTTPS.
  if (o.cert.empty() != o.key.empty()) return Usage("--cert and --key go together");
  // The component's time record carries the step in one byte.
  if (o.dskpp && o.service.timeStep > 255) {
    return Usage("--dskpp-test-key needs a --time-step of 1..255 seconds");
  }
  // The parser's global state is set up once, before the workers use it.
  xmlInitParser();
  // A client gone before its answer is a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  const std::unique_ptr<xelprov::TokenDb> owned = xelprov::OpenTokenDb(o.db, &error);
  // OpenTokenDb fills error itself, which already names the file, so the file name is not
  // prepended here as it is for the later calls.
  if (!owned) return Fail(error);
  xelprov::TokenDb& db = *owned;
  // Codes given on the command line are added before anything listens, so the first request can
  // already use them.
  if (!db.AddActivationCodes(o.codes, &error)) return Fail(o.db + ": " + error);
  // A `verify` from the command line checks time tokens against this
  // service's clock, so the offset goes into the file.
  if (!db.SetSetting(kClockOffsetSetting, std::to_string(o.service.clockOffset), &error)) {
    return Fail(o.db + ": " + error);
  }
  // service holds a pointer to db and the routes capture service by reference; both are declared
  // before server, so they are destroyed after it.
  xelprov::ProvisioningService service(&db, o.service);

  // Requests through a trusted reverse proxy all come from its address: it
  // counts only against the overall cap of connections.
  o.http.unlimited = o.trustedProxies;
  // The limits are copied into the server here, so changes to o.http after this line have no
  // effect.
  xelprov::HttpServer server(o.http);
  // TLS is set up before Listen, and a bad certificate or key stops the service before it ever
  // listens.
  if (!o.cert.empty() && !server.UseTls(o.cert, o.key, &error)) return Fail(error);
  // The remote given here is the address the server saw, so a refusal of a proxied request is
  // logged under the proxy's address, not the client's.
  server.OnRefusal(
      [](const std::string& remote, const std::string& what) { LogLine(remote + " " + what); });
  // The client a request counts against: its own address, or, from a
  // reverse proxy the service was told to trust, the last address that
  // proxy put into X-Forwarded-For.
  auto client = [&o](const xelprov::HttpRequest& request) {
    // The address is matched as exact text against the --trusted-proxy list; any other peer counts
    // as itself and its X-Forwarded-For is ignored.
    if (std::find(o.trustedProxies.begin(), o.trustedProxies.end(), request.remoteAddr) ==
        o.trustedProxies.end()) {
      return request.remoteAddr;
    }
    std::string forwarded = request.Header("x-forwarded-for");
    forwarded = forwarded.substr(forwarded.find_last_of(',') + 1);
    // When the text is all spaces, find_first_not_of gives npos and the erase clears it, which the
    // empty check below turns into the proxy's own address.
    forwarded.erase(0, forwarded.find_first_not_of(' '));
    forwarded.erase(forwarded.find_last_not_of(' ') + 1);
    // An absent, empty or over-long entry falls back to the proxy's address, so such requests
    // still count against someone; the value is made printable because it reaches log lines.
    return forwarded.empty() || forwarded.size() > 64 ? request.remoteAddr : Printable(forwarded);
  };
  server.Route("POST", "/provisioning",
               [&](const xelprov::HttpRequest& request, xelprov::HttpResponse* response) {
                 const std::string from = client(request);
                 // The body and the client address go to the service, which uses the address for
                 // the limits on failed activations.
                 xelprov::ProvisioningAnswer answer = service.Handle(request.body, from);
                 response->status = answer.status;
                 if (answer.status == 200) {
                   response->contentType = "text/xml";
                   response->body = std::move(answer.body);
                 } else if (answer.status == 429) {
                   response->body = std::move(answer.body);
                   // A 429 carries the wait the service computed both as Retry-After and in its
                   // own body.
                   response->headers.emplace_back("Retry-After", std::to_string(answer.retryAfter));
                 } else {
                   // Any other status keeps the service's status but replaces its body with a
                   // fixed text, so nothing the service put there is shown.
                   response->body = "not a provisioning request\n";
                 }
                 LogLine(from + " POST /provisioning " + std::to_string(response->status) + " " +
                         answer.summary);
               });
  server.Route(
      "POST", "/verify", [&](const xelprov::HttpRequest& request, xelprov::HttpResponse* response) {
        using Verdict = xelprov::ProvisioningService::Verdict;
        // Param reads the query or a form-encoded body, the body winning, so token and code may
        // arrive either way.
        const std::string token = request.Param("token");
        const std::string code = request.Param("code");
        std::string detail;
        std::int64_t retryAfter = 0;
        // Only relying parties with a key (rp add) may check codes; the key
        // is looked up with the token's read.
        const std::string key = BearerKey(request.Header("authorization"));
        std::string party;
        // Without a well-formed bearer key the service is never asked: the verdict is kRejected
        // and party stays empty, which leads to the 401 below.
        const Verdict verdict = key.empty() ? Verdict::kRejected
                                            : service.VerifyFor(KeyHash(key), &party, token, code,
                                                                &detail, &retryAfter);
        // party is filled only when the key was found, so empty party with kError means the lookup
        // itself failed, not the key.
        if (party.empty() && verdict == Verdict::kError) {
          // The key could not be looked up (the database is away or
          // busy): worth trying again, and no word of the key either way.
          // What went wrong is for the log only.
          response->status = 500;
          response->contentType = "application/json";
          response->body =
              "{\"accepted\": false, \"detail\": \"the codes cannot be checked now\"}\n";
          LogLine(client(request) + " POST /verify 500 (" + detail + ")");
          return;
        }
        // Reached for a missing, malformed or unknown key alike, so the answer says nothing about
        // which of these it was.
        if (party.empty()) {
          response->status = 401;
          response->contentType = "application/json";
          response->headers.emplace_back("WWW-Authenticate",
                                         "Bearer realm=\"xel-provisioning-service\"");
          response->body =
              "{\"accepted\": false, \"detail\": \"a relying party's key is needed "
              "(Authorization: Bearer KEY)\"}\n";
          LogLine(client(request) + " POST /verify 401 (no valid relying-party key)");
          return;
        }
        const bool accepted = verdict == Verdict::kAccepted;
        // Accepted, rejected and locked codes all keep the default status 200; the outcome is in
        // the JSON, and only a failure of the check itself is 500.
        if (verdict == Verdict::kError) response->status = 500;
        response->contentType = "application/json";
        response->body = std::string("{\"accepted\": ") + (accepted ? "true" : "false") +
                         ", \"detail\": " + Json(detail);
        // Only a lock reports a positive retryAfter, so the "locked" fields and the header appear
        // together or not at all.
        if (retryAfter > 0) {
          response->body += ", \"locked\": true, \"retry_after\": " + std::to_string(retryAfter);
          // The same wait in the header that HTTP clients and proxies know.
          response->headers.emplace_back("Retry-After", std::to_string(retryAfter));
        }
        response->body += "}\n";
        // The token ID is cut to 64 bytes and made printable, because it comes straight from the
        // request into the log.
        LogLine(client(request) + " POST /verify " + std::to_string(response->status) + " for " +
                party + " token " + Printable(token.substr(0, 64)) +
                (accepted                      ? " accepted"
                 : verdict == Verdict::kLocked ? " locked"
                                               : " rejected") +
                " (" + detail + ")");
      });
  // DSKPP for the simulated hardware component, when asked for: the keys it
  // derives go into the database (never into a log line), so that verify
  // checks the component's codes as it checks any time token's.
  std::unique_ptr<xelprov::DskppResponder> dskpp;
  if (o.dskpp) {
    // The responder shares the service's time step and issuer, so tokens issued over DSKPP verify
    // like the service's own time tokens.
    xelprov::DskppOptions dskppOptions;
    dskppOptions.timeStep = o.service.timeStep;
    // startTime 0 is passed for every token the responder issues.
    dskppOptions.startTime = 0;
    dskppOptions.issuer = o.service.issuer;
    dskpp = std::make_unique<xelprov::DskppResponder>(dskppOptions);
  }
  server.Route(
      "POST", "/dskpp", [&](const xelprov::HttpRequest& request, xelprov::HttpResponse* response) {
        // The route is registered even without --dskpp-test-key, so a client gets a 404 that says
        // how to turn DSKPP on rather than a bare one.
        if (!dskpp) {
          response->status = 404;
          response->body = "DSKPP is off: the service answers it with --dskpp-test-key\n";
          LogLine(request.remoteAddr + " POST /dskpp 404 (DSKPP is off)");
          return;
        }
        std::string error;
        // Respond takes seconds as uint32_t, so the service's clock, offset included, is clamped
        // into 0..UINT32_MAX before the cast instead of wrapping.
        const std::int64_t now = std::clamp<std::int64_t>(service.Now(), 0, UINT32_MAX);
        const auto answer = dskpp->Respond(
            request.body, static_cast<std::uint32_t>(now),
            [&](const xelprov::DskppKey& key) { return service.KeepDskppToken(key, &error); });
        response->status = answer.status;
        if (answer.status == 200) {
          response->contentType = "text/xml";
          response->body = answer.body;
        } else if (answer.status == 500) {
          // A 500 here means the responder could not keep the key through the callback, and the
          // reason is logged, not sent.
          response->body = "the token could not be kept\n";
        } else {
          response->body = "not a DSKPP request of the simulated component\n";
        }
        LogLine(request.remoteAddr + " POST /dskpp " + std::to_string(response->status) + " " +
                answer.summary + (error.empty() ? "" : " (" + error + ")"));
      });
  // Needs no database or service, so it answers ok whenever the server accepts requests.
  server.Route("GET", "/health", [](const xelprov::HttpRequest&, xelprov::HttpResponse* response) {
    response->body = "ok\n";
  });

  const int port = server.Listen("127.0.0.1", static_cast<int>(o.port), &error);
  if (port <= 0) {
    return Fail("cannot listen on 127.0.0.1:" + std::to_string(o.port) +
                " (is another program listening there?)");
  }

  // SIGINT and SIGTERM end the service from a thread of its own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the stopper thread starts so it inherits the mask; threads started later
  // inherit it too, so both signals are left pending for sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread stopper([&] {
    int signal = 0;
    // sigwait takes the signal synchronously, so Stop runs on an ordinary thread rather than in a
    // signal handler.
    sigwait(&stopSignals, &signal);
    server.Stop();
  });

  const std::string url = std::string(o.cert.empty() ? "http" : "https") +
                          "://127.0.0.1:" + std::to_string(port) + "/provisioning";
  if (!o.portFile.empty()) {
    // Written whole under another name, then renamed: a reader never sees
    // half a number.
    const std::string temporary = o.portFile + ".tmp";
    // The file is first written under the .tmp name, and only a successful close and rename make
    // it visible.
    std::ofstream out(temporary);
    out << port << "\n";
    out.close();
    if (!out || std::rename(temporary.c_str(), o.portFile.c_str()) != 0) {
      // The stopper is still waiting in sigwait; sending SIGTERM to it lets it return and be
      // joined instead of blocking the exit.
      pthread_kill(stopper.native_handle(), SIGTERM);
      stopper.join();
      return Fail("cannot write " + o.portFile);
    }
  }
  // std::endl flushes, so a caller reading standard output through a pipe sees the URL as soon as
  // the server listens.
  std::cout << "listening on " << url << std::endl;
  LogLine("listening on " + url + " with " + std::to_string(o.codes.size()) +
          " activation code(s) given");
  if (o.dskpp) {
    LogLine(
        "answering DSKPP at /dskpp with the shared test key of the simulated component "
        "(for tests and evaluation only)");
  }
  // Blocks until Stop is called, normally by the stopper thread on SIGINT or SIGTERM.
  server.Run();
  // If Run ended without a signal the stopper would still be waiting; the SIGTERM wakes it so the
  // join returns.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  LogLine("stopped");
  return 0;
}

// Opens the database of a command other than serve, with the clock of
// the service that last served from it (unless one is given).
std::unique_ptr<xelprov::TokenDb> OpenForCommand(Options& o) {
  std::string error;
  // On failure the error is printed here and nullptr returned, so every caller only needs to exit
  // with 1.
  std::unique_ptr<xelprov::TokenDb> db = xelprov::OpenTokenDb(o.db, &error);
  if (!db) {
    Fail(error);
    return nullptr;
  }
  if (!o.clockOffsetGiven) {
    long long offset = 0;
    // A stored value that is missing or does not parse leaves the offset as it already was in
    // o.service.
    const std::optional<std::string> stored = db->Setting(kClockOffsetSetting);
    if (stored && Number(*stored, -100000000, 100000000, &offset)) o.service.clockOffset = offset;
  }
  return db;
}

// Turns seconds since the epoch into a UTC time such as 1970-01-01T00:00:00Z, as in the log lines.
std::string Stamp(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int Verify(Options& o) {
  if (o.rest.size() != 2) return Usage("verify takes TOKEN-ID and CODE");
  const std::unique_ptr<xelprov::TokenDb> owned = OpenForCommand(o);
  if (!owned) return 1;
  xelprov::TokenDb& db = *owned;
  xelprov::ProvisioningService service(&db, o.service);
  std::string detail;
  // Each verdict gives exit 0 only for accepted, so a script can test the exit status alone.
  switch (service.Verify(o.rest[0], o.rest[1], &detail)) {
    case xelprov::ProvisioningService::Verdict::kAccepted:
      std::cout << "accepted (" << detail << ")\n";
      return 0;
    case xelprov::ProvisioningService::Verdict::kUnknownToken:
      std::cout << "rejected: no token with the ID '" << o.rest[0] << "'\n";
      return 1;
    case xelprov::ProvisioningService::Verdict::kRejected:
      std::cout << "rejected: " << detail << "\n";
      return 1;
    case xelprov::ProvisioningService::Verdict::kLocked:
      std::cout << "locked: " << detail << "\n";
      return 1;
    case xelprov::ProvisioningService::Verdict::kError:
      return Fail(o.db + ": " + detail);
  }
  // Reached only for a verdict value outside the listed ones; it counts as a rejection.
  return 1;
}

int Tokens(Options& o) {
  if (!o.rest.empty()) return Usage("tokens takes no further arguments");
  const std::unique_ptr<xelprov::TokenDb> owned = OpenForCommand(o);
  if (!owned) return 1;
  xelprov::TokenDb& db = *owned;
  const auto tokens = db.Tokens();
  if (tokens.empty()) {
    std::cout << "no tokens issued\n";
    return 0;
  }
  // now carries the clock offset, so locks are judged by the same clock the service uses for
  // codes.
  const std::int64_t now = xelprov::ProvisioningService(&db, o.service).Now();
  std::cout << "ID\tkind\tcounter\tlast step\tstate\n";
  for (const auto& t : tokens) {
    std::string state = "active";
    if (t.revoked) {
      state = "revoked";
    } else if (t.lockedUntil > now) {
      state = "locked until " + Stamp(t.lockedUntil) + " (" + std::to_string(t.failures) +
              " wrong codes in a row)";
    } else if (t.failures > 0) {
      state = "active (" + std::to_string(t.failures) + " wrong codes in a row)";
    }
    std::cout << t.id << "\t" << (t.timeBased ? "time" : "event") << "\t" << t.counter << "\t"
              << t.lastStep << "\t" << state << "\n";
  }
  return 0;
}

// New activation codes: 16 characters of a 32-character alphabet without
// the look-alikes I, O, 0 and 1 (80 bits), in groups of four.
int Issue(Options& o) {
  if (!o.rest.empty()) return Usage("issue takes no further arguments");
  // 32 symbols plus the terminating NUL; since 256 is a multiple of 32, byte % 32 picks each
  // symbol equally often.
  static const char kAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::vector<std::string> codes;
  for (long long i = 0; i < o.count; ++i) {
    const std::string random = xelprov::RandomBytes(16);
    if (random.size() != 16) return Fail("no random bytes");
    std::string code;
    for (std::size_t j = 0; j < random.size(); ++j) {
      // Dashes go before bytes 4, 8 and 12, giving XXXX-XXXX-XXXX-XXXX: 16 code characters and 19
      // in all.
      if (j != 0 && j % 4 == 0) code += '-';
      code += kAlphabet[static_cast<unsigned char>(random[j]) % 32];
    }
    codes.push_back(code);
  }
  std::string text;
  for (const std::string& code : codes) text += code + "\n";
  int fd = -1;
  std::string temporary;
  if (!o.out.empty()) {
    // Written private to the user under another name and renamed, so that
    // no one else reads the codes and no reader sees half of them.
    temporary = o.out + ".tmp";
    // The file is created before the database is touched, so a code is never added when its output
    // file cannot be created; 0600 keeps it private to the user.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("cannot write " + temporary + ": " + std::strerror(errno));
  }
  std::string error;
  const std::unique_ptr<xelprov::TokenDb> owned = OpenForCommand(o);
  if (!owned || !owned->AddActivationCodes(codes, &error)) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
    }
    // An empty error means OpenForCommand failed and already printed why, so only the exit status
    // remains to return.
    return error.empty() ? 1 : Fail(o.db + ": " + error);
  }
  if (fd < 0) {
    std::cout << text;
    return 0;
  }
  // A short write counts as a failure like an error, and fsync puts the codes on disk before the
  // rename makes the name point at them.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), o.out.c_str()) != 0) {
    ::unlink(temporary.c_str());
    // The codes were already added to the database, hence the advice to issue new ones rather than
    // rerun with the same codes.
    return Fail("cannot write " + o.out + " (the codes are in the database: issue new ones)");
  }
  std::cout << codes.size() << " activation code(s) written to " << o.out << "\n";
  return 0;
}

// revoke, unlock: one change to one token.
int ChangeToken(Options& o, const std::string& command) {
  if (o.rest.size() != 1) return Usage(command + " takes TOKEN-ID");
  const std::unique_ptr<xelprov::TokenDb> owned = OpenForCommand(o);
  if (!owned) return 1;
  xelprov::TokenDb& db = *owned;
  bool found = false;
  std::string error;
  // The change is applied inside UpdateToken, which reports through found whether the ID exists
  // and through error whether the database failed.
  const bool saved = db.UpdateToken(
      o.rest[0],
      [&](xelprov::IssuedToken* token) {
        if (command == "revoke") {
          token->revoked = true;
        } else {
          token->failures = 0;
          token->lockedUntil = 0;
        }
        return true;
      },
      &found, &error);
  // Not found with no error is a plain unknown ID; the ID is made printable since it comes from
  // the command line into the message.
  if (!found && error.empty()) return Fail("no token with the ID '" + Printable(o.rest[0]) + "'");
  if (!saved) return Fail(o.db + ": " + error);
  std::cout << (command == "revoke" ? "revoked " : "unlocked ") << o.rest[0] << "\n";
  return 0;
}

int Resync(Options& o) {
  if (o.rest.size() != 3) return Usage("resync takes TOKEN-ID CODE NEXT-CODE");
  const std::unique_ptr<xelprov::TokenDb> owned = OpenForCommand(o);
  if (!owned) return 1;
  xelprov::TokenDb& db = *owned;
  xelprov::ProvisioningService service(&db, o.service);
  std::string detail;
  if (!service.Resync(o.rest[0], o.rest[1], o.rest[2], &detail)) {
    std::cout << "not resynchronised: " << detail << "\n";
    return 1;
  }
  std::cout << "resynchronised " << o.rest[0] << " (" << detail << ")\n";
  return 0;
}

// rp add NAME prints a new key once; rp remove NAME; rp list.
int RelyingParties(Options& o) {
  const std::string what = o.rest.empty() ? "" : o.rest[0];
  const bool named = what == "add" || what == "remove";
  // Accepts exactly add NAME, remove NAME or list; "rp" alone, an extra argument or another word
  // all fail here.
  if ((named && o.rest.size() != 2) || (what == "list" && o.rest.size() != 1) ||
      (!named && what != "list")) {
    return Usage("rp takes add NAME, remove NAME or list");
  }
  // The name is checked before the database is opened, so a bad name never touches the file.
  if (named && !ValidPartyName(o.rest[1])) {
    return Usage("a relying party's name has 1 to 64 letters, digits, '.', '_' or '-'");
  }
  const std::unique_ptr<xelprov::TokenDb> owned = OpenForCommand(o);
  if (!owned) return 1;
  xelprov::TokenDb& db = *owned;
  std::string error;
  if (what == "list") {
    const auto parties = db.RelyingParties();
    if (parties.empty()) std::cout << "no relying parties\n";
    for (const auto& [name, added] : parties) {
      std::cout << name << "\tadded " << Stamp(added) << "\n";
    }
    return 0;
  }
  if (what == "remove") {
    bool found = false;
    if (!db.RemoveRelyingParty(o.rest[1], &found, &error)) return Fail(o.db + ": " + error);
    if (!found) return Fail("no relying party called '" + o.rest[1] + "'");
    std::cout << "removed " << o.rest[1] << "\n";
    return 0;
  }
  // 32 random bytes become 64 hex digits, which with the prefix gives the 68 characters BearerKey
  // expects.
  const std::string random = xelprov::RandomBytes(32);
  if (random.size() != 32) return Fail("no random bytes");
  std::string key = "xrp-";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : random) {
    // High nibble first, so byte 0xA7 becomes "a7".
    key += kHex[c >> 4];
    key += kHex[c & 0xF];
  }
  const std::int64_t now = xelprov::ProvisioningService(&db, o.service).Now();
  // Only the hash is stored together with the time of adding; if storing fails the key has not
  // been printed yet.
  if (!db.AddRelyingParty(o.rest[1], KeyHash(key), now, &error)) return Fail(error);
  // The key alone goes to standard output and the notice to standard error, so
  // key=$(xel-provisioning-service rp add NAME ...) captures only the key.
  std::cout << key << "\n" << std::flush;
  std::cerr << "the key of relying party '" << o.rest[1]
            << "': shown once, the service keeps only its hash; /verify wants it as\n"
               "  Authorization: Bearer KEY\n";
  // Overwrites the key in this string's buffer once it is printed, before the string is freed.
  OPENSSL_cleanse(key.data(), key.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv + 1 skips the program name; args[0] is then the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return Usage("missing command (serve, verify, issue, tokens, revoke, unlock, resync or rp)");
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kHelp;
    return 0;
  }
  const std::string command = args[0];
  // The command is checked before the options, so a mistyped command is reported as such rather
  // than as an option error.
  static const char* const kCommands[] = {"serve", "verify", "issue",  "tokens",
                                          "rp",    "revoke", "unlock", "resync"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return Usage("unknown command '" + command + "'");
  }
  Options o;
  // Only the arguments after the command are parsed, and a nonzero status from the parser is the
  // process's exit status.
  if (int rc = ParseOptions(std::vector<std::string>(args.begin() + 1, args.end()), &o); rc != 0) {
    return rc;
  }
  if (command == "serve") return Serve(o);
  if (command == "verify") return Verify(o);
  if (command == "tokens") return Tokens(o);
  if (command == "issue") return Issue(o);
  if (command == "revoke" || command == "unlock") return ChangeToken(o, command);
  if (command == "resync") return Resync(o);
  if (command == "rp") return RelyingParties(o);
  return Usage("unknown command '" + command + "'");
}
