/*
 * Runs an HTTP/1.1 server, optionally over TLS, in which one event thread owns every connection
 * and a pool of worker threads runs the route handlers. The event thread accepts sockets on an
 * epoll loop and reads bytes into each connection's buffer. It moves each connection through
 * phases (request line, headers, Content-Length or chunked body, trailers) until a request is
 * whole, then queues it as a job for the handler picked by method and path. A worker runs the
 * handler, frames the answer and starts writing it, then hands the connection back through a
 * shared done list and an eventfd wake-up; the event thread finishes the write and either starts
 * the next request or half-closes and drains the connection. Interests are one-shot and re-armed
 * per phase, and a periodic sweep re-arms a paused listener, reports refusals at most once a
 * second and expires late connections.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace xelprov {

namespace {

using Clock = std::chrono::steady_clock;

// Epoll data values for the listener and the eventfd; connection IDs start at 2, so no connection
// is mistaken for either.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;
// Bytes taken from the socket per read call; Read loops until the socket has nothing more.
constexpr std::size_t kReadChunk = 16 * 1024;
// A request that already has this many headers is refused with 431 on its next header line;
// trailers are not counted.
constexpr std::size_t kMaxHeaders = 100;
// A chunk size line still without a line break after this many buffered bytes is refused as
// malformed.
constexpr std::size_t kMaxChunkLine = 1024;
// A refused request's rest is read and dropped for a while before the
// connection closes, so that the client reads the refusal instead of a
// reset.
constexpr std::size_t kMaxDrained = 1024 * 1024;
// How long a closing connection's input is read and dropped; Sweep closes it at this deadline, or
// Read does once more than kMaxDrained bytes have come.
constexpr std::chrono::milliseconds kDrainTime{2000};
// Sweep runs at most this often, and epoll_wait waits no longer than this, so that sweeps happen
// even when no socket is busy.
constexpr std::chrono::milliseconds kSweepEvery{50};

// ASCII lower-casing, so that header names and the Connection, Transfer-Encoding and Expect values
// compare without regard to case; the cast to unsigned char keeps tolower defined for bytes above
// 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether c may appear in an HTTP token (letters, digits and the listed signs); methods and header
// names must consist of these.
bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Strips spaces and tabs at both ends; all-blank text gives an empty string. Example: " \tabc "
// gives "abc".
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Value of one hex digit in either case, or -1 for any other character, which callers use to stop
// or to reject.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and %XX a byte, while a '%' not followed by two hex digits is
// kept as it stands. Example: "a%2Fb+c" gives "a/b c", and "50%" stays "50%".
std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name` in an a=b&c=d text; `found` tells whether it was there.
std::string FormValue(const std::string& form, const std::string& name, bool* found) {
  // Walks the pairs split on '&', decoding each name before comparing, so the first matching pair
  // wins; a pair without '=' counts as found with an empty value. The loop runs while start <=
  // size so that the pair after the last '&' is looked at too. Example: in "a=1&b=x%20y", name "b"
  // gives "x y".
  std::size_t start = 0;
  while (start <= form.size()) {
    std::size_t end = form.find('&', start);
    if (end == std::string::npos) end = form.size();
    const std::string pair = form.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (UrlDecode(pair.substr(0, equals)) == name) {
      *found = true;
      return equals == std::string::npos ? std::string() : UrlDecode(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

// Reason phrase for the status line Frame writes; any status not listed gets "Unknown".
const char* HttpReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Linear search by exact name. Parse stores header names lower-cased, so callers pass a lower-case
// name; of repeated headers, the first wins.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// A form body (Content-Type starting with application/x-www-form-urlencoded, in any case) is
// searched first, and the query string only when the body lacks the name. Example: body "a=1" with
// query "a=2&b=3" gives "1" for "a" and "3" for "b".
std::string HttpRequest::Param(const std::string& name) const {
  bool found = false;
  if (Lower(Header("content-type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
    std::string value = FormValue(body, name, &found);
    if (found) return value;
  }
  return FormValue(query, name, &found);
}

// Server state, touched only by the event thread except for the job queue and the done list, which
// workers share under their own mutexes, and a job's connection while a worker holds it.
struct HttpServer::Impl {
  // kLine to kTrailers are the parse phases, in an order Sweep relies on to name a late part by
  // position; kWorking means a worker holds the connection, kWriting an answer partly sent, and
  // kDraining a closing connection whose input is dropped.
  enum class Phase {
    kLine,
    kHeaders,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kWorking,
    kWriting,
    kDraining,
  };

  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    // Dotted IPv4 text of the peer; the key for per-address counts and refusal reports.
    std::string remote;
    Phase phase = Phase::kLine;
    // When Sweep acts on this connection; each phase sets its own deadline from the limits.
    Clock::time_point deadline;
    std::string in;  // received, not yet parsed
    // False for a connection idle in kLine, which Sweep closes silently instead of answering 408.
    bool sawBytes = false;
    std::unique_ptr<HttpRequest> request;
    // Header and trailer bytes so far, counting two per line for the CR LF.
    std::size_t headerBytes = 0;
    std::size_t remaining = 0;  // body bytes or bytes of the current chunk
    bool keepAlive = true;
    // Answers fully written on this connection, checked against maxRequestsPerConnection in Frame.
    unsigned served = 0;
    std::string out;
    std::size_t outSent = 0;
    bool closeAfterWrite = false;
    std::size_t drained = 0;
    bool tlsWantsRead = false;   // a TLS write waits for the socket to read
    bool tlsWantsWrite = false;  // a TLS read waits for the socket to write
    // The one-shot interest armed now; the loop sets it to 0 once that interest fired.
    std::uint32_t events = 0;
    bool registered = false;
    bool counted = false;  // counts against its address's limit
  };

  // A complete request handed to a worker: the request is moved out of the Conn, and StartRequest
  // gives the connection a new one later.
  struct Job {
    std::uint64_t id;
    Conn* conn;  // stays put while the job is out: only the event thread erases
    std::unique_ptr<HttpRequest> request;
    Handler* handler;
  };

  // How far a worker got writing its answer.
  enum class Sent { kAll, kPart, kFailed };

  explicit Impl(HttpLimits l) : limits(l) {}

  HttpLimits limits;
  HttpServer* owner = nullptr;
  SSL_CTX* tls = nullptr;
  int listener = -1;
  int epoll = -1;
  int wake = -1;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  // An unordered_map keeps element addresses while other entries come and go, which Job::conn
  // depends on.
  std::unordered_map<std::uint64_t, Conn> conns;
  std::uint64_t nextId = 2;
  std::atomic<bool> stopping{false};
  // Set when accept ran out of descriptors; Sweep re-arms the listener and clears it.
  bool listenerPaused = false;
  Clock::time_point nextSweep;
  // Connections refused at the cap, and at the cap of one address, since
  // the last report: one log line a second at most, whatever the flood.
  std::size_t refusedAtCap = 0;
  // Refusals per address since the last report, sorted by address for the report lines.
  std::map<std::string, std::size_t> refusedPerAddress;
  // Open connections by client address (addresses without a limit are not
  // counted).
  std::unordered_map<std::string, std::size_t> perAddress;
  Clock::time_point lastCapReport;

  // jobsGuard guards jobs and workersStop; jobsReady wakes a worker when a job is queued or on
  // stop.
  std::mutex jobsGuard;
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  bool workersStop = false;
  std::vector<std::thread> workers;
  // doneGuard guards done: IDs of jobs a worker finished, each with how far its write got.
  std::mutex doneGuard;
  std::vector<std::pair<std::uint64_t, Sent>> done;
  std::size_t inFlight = 0;  // event thread only
  // Connections that finished an answer and may hold the next request.
  std::vector<std::uint64_t> resume;

  // Closes every connection (TLS session, epoll entry and socket), then the server's own
  // descriptors and TLS context.
  ~Impl() {
    for (auto& [id, conn] : conns) CloseNow(&conn);
    conns.clear();
    if (listener >= 0) ::close(listener);
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // Passes the peer address and a reason to the owner's refusal callback, if one is set.
  void Refused(const Conn& conn, const std::string& what) {
    if (owner->refusal_) owner->refusal_(conn.remote, what);
  }

  // Chooses the events the phase waits for: EPOLLOUT when writing and EPOLLIN otherwise, plus the
  // other direction when the last TLS call reported that it must wait for it.
  void SetInterest(std::uint64_t id, Conn* conn) {
    std::uint32_t events = 0;
    switch (conn->phase) {
      case Phase::kWorking:
        events = 0;
        break;
      case Phase::kWriting:
        events = EPOLLOUT | (conn->tlsWantsRead ? EPOLLIN : 0u);
        break;
      default:
        events = EPOLLIN | (conn->tlsWantsWrite ? EPOLLOUT : 0u);
        break;
    }
    // Every interest is for one event: the loop marks a connection unarmed
    // when its event comes, and it is armed again when it wants the next.
    // A connection in a worker's hands is left unarmed, or meets at most one
    // event (a hang-up, a pipelined request) that the loop passes over, so
    // that nothing spins and no system call is spent on taking it off.
    if (events == 0 || (conn->registered && conn->events == events)) return;
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    ::epoll_ctl(epoll, conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn->fd, &event);
    conn->registered = true;
    conn->events = events;
  }

  // Releases the TLS session and the socket but leaves the entry in conns; the epoll entry is
  // removed first, while the descriptor is still open.
  void CloseNow(Conn* conn) {
    if (conn->registered) ::epoll_ctl(epoll, EPOLL_CTL_DEL, conn->fd, nullptr);
    if (conn->ssl != nullptr) {
      SSL_free(conn->ssl);
      conn->ssl = nullptr;
    }
    if (conn->fd >= 0) ::close(conn->fd);
    conn->fd = -1;
  }

  // Full removal: closes, gives back the per-address slot when counted, and erases the entry. A
  // Conn pointer held across this is left dangling, which is why callers look the ID up again.
  void Close(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    CloseNow(&it->second);
    if (it->second.counted) {
      auto open = perAddress.find(it->second.remote);
      if (open != perAddress.end() && --open->second == 0) perAddress.erase(open);
    }
    conns.erase(it);
  }

  // Addresses in limits.unlimited are exempt from maxPerAddress and never counted in perAddress.
  bool Unlimited(const std::string& address) const {
    return std::find(limits.unlimited.begin(), limits.unlimited.end(), address) !=
           limits.unlimited.end();
  }

  // > 0 bytes read, 0 nothing now, -1 closed or failed.
  long ReadSome(Conn* conn, char* buffer, std::size_t size) {
    // A recv of 0 is the peer's orderly close and is reported as -1; EINTR retries, and EAGAIN
    // means nothing to read now.
    if (conn->ssl == nullptr) {
      for (;;) {
        const ssize_t n = ::recv(conn->fd, buffer, size, 0);
        if (n > 0) return n;
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
    }
    // The error queue is cleared first so that SSL_get_error reflects this call only. A read that
    // must wait for the socket to be writable sets tlsWantsWrite, so SetInterest adds EPOLLOUT.
    ERR_clear_error();
    const int n = SSL_read(conn->ssl, buffer, static_cast<int>(size));
    conn->tlsWantsWrite = false;
    if (n > 0) return n;
    switch (SSL_get_error(conn->ssl, n)) {
      case SSL_ERROR_WANT_READ:
        return 0;
      case SSL_ERROR_WANT_WRITE:
        conn->tlsWantsWrite = true;
        return 0;
      default:
        return -1;
    }
  }

  // Mirrors ReadSome: MSG_NOSIGNAL keeps a peer's close from raising SIGPIPE, and a TLS write that
  // must read first sets tlsWantsRead, so the writing phase also waits for EPOLLIN. 0 means try
  // again on the next event.
  long WriteSome(Conn* conn, const char* data, std::size_t size) {
    if (conn->ssl == nullptr) {
      for (;;) {
        const ssize_t n = ::send(conn->fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
    }
    ERR_clear_error();
    const int n = SSL_write(conn->ssl, data, static_cast<int>(size));
    conn->tlsWantsRead = false;
    if (n > 0) return n;
    switch (SSL_get_error(conn->ssl, n)) {
      case SSL_ERROR_WANT_WRITE:
        return 0;
      case SSL_ERROR_WANT_READ:
        conn->tlsWantsRead = true;
        return 0;
      default:
        return -1;
    }
  }

  void Accept() {
    // At most 64 accepts per listener event, so that a flood cannot starve the other connections;
    // the listener's interest is level-triggered, so any connections left raise the next wait.
    for (int i = 0; i < 64; ++i) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop listening until the next sweep rather
          // than spin on a connection that cannot be taken.
          epoll_event event{};
          // An interest with no events keeps the listener registered but silent.
          event.data.u64 = kListenerId;
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &event);
          listenerPaused = true;
        }
        return;
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      const bool unlimited = Unlimited(text);
      // Once Stop was called, a connection that is still accepted counts as over the cap and is
      // refused.
      const bool overCap = conns.size() >= limits.maxConnections || stopping;
      // The per-address check runs only under the total cap; indexing perAddress inserts a zero
      // entry for a new address, which the refusal path erases again.
      const bool overAddress = !overCap && !unlimited && perAddress[text] >= limits.maxPerAddress;
      if (overCap || overAddress) {
        // Told (without TLS) when to come back, and closed.
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Content-Length: 24\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
            "the service is too busy\n";
        // Under TLS a plain-text answer would not be understood, so the socket is only closed; the
        // send never blocks and its result is ignored.
        if (tls == nullptr) (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        if (overCap) {
          ++refusedAtCap;
        } else {
          ++refusedPerAddress[text];
        }
        if (!unlimited && perAddress[text] == 0) perAddress.erase(text);
        continue;
      }
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      const std::uint64_t id = nextId++;
      Conn& conn = conns[id];
      conn.fd = fd;
      conn.remote = text;
      // The slot is counted before SSL_new, so Close gives it back if the TLS setup fails.
      if (!unlimited) {
        ++perAddress[text];
        conn.counted = true;
      }
      if (tls != nullptr) {
        conn.ssl = SSL_new(tls);
        if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1) {
          Close(id);
          continue;
        }
        // The server side of the handshake runs inside the first SSL_read.
        SSL_set_accept_state(conn.ssl);
      }
      StartRequest(&conn);
      SetInterest(id, &conn);
    }
  }

  // Resets the parse state for a fresh request with the request-line deadline. sawBytes starts
  // true when pipelined bytes are already buffered, so a half request left there gets a 408
  // instead of a silent close.
  void StartRequest(Conn* conn) {
    conn->phase = Phase::kLine;
    conn->deadline = Clock::now() + limits.requestLineTime;
    conn->request = std::make_unique<HttpRequest>();
    conn->request->remoteAddr = conn->remote;
    conn->headerBytes = 0;
    conn->remaining = 0;
    conn->sawBytes = !conn->in.empty();
  }

  // Answers from the event thread and closes after the answer.
  void Refuse(std::uint64_t id, Conn* conn, int status, const std::string& text,
              const std::string& why) {
    // The connection closes after this answer whatever the request asked; the write may close it
    // at once, so callers look the ID up again before touching conn.
    Refused(*conn, why);
    HttpResponse response;
    response.status = status;
    response.body = text + "\n";
    // A busy service is worth trying again in a moment.
    if (status == 503) response.headers.emplace_back("Retry-After", "1");
    conn->closeAfterWrite = true;
    Respond(id, conn, response);
  }

  // Puts the answer's bytes into `out`. Also from a worker, which has the
  // connection to itself until it hands it back.
  void Frame(Conn* conn, const HttpResponse& response) const {
    // Closes after this answer when it is a refusal, when the client asked for it (HTTP/1.0 or
    // Connection: close), when stopping, or at the per-connection cap. Example: with
    // maxRequestsPerConnection 100 and served 99, the hundredth answer carries Connection: close.
    const bool close = conn->closeAfterWrite || !conn->keepAlive || stopping ||
                       conn->served + 1 >= limits.maxRequestsPerConnection;
    conn->closeAfterWrite = close;
    std::string& out = conn->out;
    out.clear();
    // Reserves room for the head and the whole body up front.
    out.reserve(160 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += HttpReason(response.status);
    out += "\r\nContent-Type: ";
    out += response.contentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(response.body.size());
    out += close ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n";
    for (const auto& [name, value] : response.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "\r\n";
    out += response.body;
    conn->outSent = 0;
  }

  void Respond(std::uint64_t id, Conn* conn, const HttpResponse& response) {
    Frame(conn, response);
    conn->phase = Phase::kWriting;
    conn->deadline = Clock::now() + limits.writeTime;
    Write(id, conn);
  }

  // Routes by exact method and path. An unknown pair gets 405 when some route has that path and
  // 404 when none does; both are answered on this thread, and the connection stays open.
  void Dispatch(std::uint64_t id, Conn* conn) {
    HttpRequest& request = *conn->request;
    const auto route = routes.find({request.method, request.path});
    if (route == routes.end()) {
      bool pathKnown = false;
      for (const auto& [key, handler] : routes) pathKnown = pathKnown || key.second == request.path;
      HttpResponse response;
      response.status = pathKnown ? 405 : 404;
      response.body = pathKnown ? "method not allowed\n" : "not found\n";
      Respond(id, conn, response);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(jobsGuard);
      // The queue holds at most maxQueued jobs. The phase changes under the lock and is tested
      // after it, so the notify and the refusal run outside the lock.
      if (jobs.size() < limits.maxQueued) {
        jobs.push_back(Job{id, conn, std::move(conn->request), &route->second});
        conn->phase = Phase::kWorking;
        ++inFlight;
      }
    }
    if (conn->phase == Phase::kWorking) {
      jobsReady.notify_one();
      // kWorking arms no events, so the connection stays unarmed until TakeDone hands it back.
      SetInterest(id, conn);
      return;
    }
    Refuse(id, conn, 503, "the service is too busy",
           "refused: every worker busy and the queue full");
  }

  // Takes one line (without CR LF) from the front of `in`; false when no
  // whole line is there yet.
  static bool TakeLine(Conn* conn, std::string* line) {
    // A bare LF ends a line as well as CR LF. Example: from "GET / HTTP/1.1\r\nHost" it takes "GET
    // / HTTP/1.1" and leaves "Host".
    const std::size_t end = conn->in.find('\n');
    if (end == std::string::npos) return false;
    *line = conn->in.substr(0, end);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    conn->in.erase(0, end + 1);
    return true;
  }

  // Moves as much of the buffered input as it can through the request's
  // phases; false when the request was refused. Either way the connection
  // may be gone (an answer that failed closes it): the caller looks it up
  // again before it uses it.
  bool Parse(std::uint64_t id, Conn* conn) {
    // Each case either moves to the next phase and loops, returns true when it needs more bytes,
    // or refuses and returns false.
    for (;;) {
      HttpRequest& request = *conn->request;
      std::string line;
      switch (conn->phase) {
        case Phase::kLine: {
          if (!TakeLine(conn, &line)) {
            // Without a line break yet, the buffered bytes are still checked, so an endless line
            // is refused before it ends.
            if (conn->in.size() > limits.maxRequestLine) {
              Refuse(id, conn, 414, "the request line is too long",
                     "refused: request line too long");
              return false;
            }
            return true;
          }
          if (line.empty()) continue;  // a stray line break between requests
          if (line.size() > limits.maxRequestLine) {
            Refuse(id, conn, 414, "the request line is too long", "refused: request line too long");
            return false;
          }
          // Exactly two spaces: method, target, version. Example: "GET /a?b=1 HTTP/1.1" gives
          // method GET, target "/a?b=1" and version HTTP/1.1, while "GET /a b HTTP/1.1" is
          // refused.
          const std::size_t sp1 = line.find(' ');
          const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
          if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
            Refuse(id, conn, 400, "not an HTTP request", "refused: malformed request line");
            return false;
          }
          request.method = line.substr(0, sp1);
          const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
          const std::string version = line.substr(sp2 + 1);
          const bool methodOk =
              !request.method.empty() &&
              std::all_of(request.method.begin(), request.method.end(), TokenChar);
          // Only targets starting with '/' are taken; any other form is refused.
          if (!methodOk || target.empty() || target[0] != '/') {
            Refuse(id, conn, 400, "not an HTTP request", "refused: malformed request line");
            return false;
          }
          if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            Refuse(id, conn, 505, "HTTP/1.1 or HTTP/1.0 only", "refused: HTTP version");
            return false;
          }
          // HTTP/1.0 closes after its answer; for 1.1, a Connection: close header can still turn
          // keep-alive off.
          conn->keepAlive = version == "HTTP/1.1";
          // Example: target "/a?b=1" gives path "/a" and query "b=1"; without '?', the whole
          // target is the path.
          const std::size_t question = target.find('?');
          request.path = target.substr(0, question);
          request.query = question == std::string::npos ? "" : target.substr(question + 1);
          conn->phase = Phase::kHeaders;
          conn->deadline = Clock::now() + limits.headersTime;
          continue;
        }
        case Phase::kHeaders:
        case Phase::kTrailers: {
          const bool trailers = conn->phase == Phase::kTrailers;
          if (!TakeLine(conn, &line)) {
            // The unfinished line counts toward maxHeaderBytes too, so a single huge header is
            // refused before it ends.
            if (conn->headerBytes + conn->in.size() > limits.maxHeaderBytes) {
              Refuse(id, conn, 431, "the headers are too large", "refused: headers too large");
              return false;
            }
            return true;
          }
          conn->headerBytes += line.size() + 2;
          if (conn->headerBytes > limits.maxHeaderBytes ||
              (!trailers && request.headers.size() >= kMaxHeaders)) {
            Refuse(id, conn, 431, "the headers are too large", "refused: headers too large");
            return false;
          }
          if (!line.empty()) {
            // The name must be non-empty and made only of token characters up to the colon; a line
            // starting with a space or tab fails here.
            const std::size_t colon = line.find(':');
            if (colon == 0 || colon == std::string::npos ||
                !std::all_of(line.begin(), line.begin() + static_cast<long>(colon), TokenChar)) {
              Refuse(id, conn, 400, "a header line is malformed", "refused: malformed header");
              return false;
            }
            // Trailers are read and dropped: nothing here needs them.
            if (!trailers) {
              // Names are stored lower-cased and values trimmed, which Header and HeadersDone rely
              // on.
              request.headers.emplace_back(Lower(line.substr(0, colon)),
                                           Trim(line.substr(colon + 1)));
            }
            continue;
          }
          // An empty line after the trailers ends the chunked request.
          if (trailers) {
            // (The answer may have closed the connection: the caller looks
            // it up again.)
            Dispatch(id, conn);
            return true;
          }
          // The empty line ends the headers: HeadersDone picks the body framing and sets the next
          // phase.
          if (!HeadersDone(id, conn)) return false;
          continue;
        }
        case Phase::kBody: {
          // Takes no more than the bytes still owed, so bytes past the body stay in `in` as the
          // start of a pipelined request.
          const std::size_t take = std::min(conn->remaining, conn->in.size());
          request.body.append(conn->in, 0, take);
          conn->in.erase(0, take);
          conn->remaining -= take;
          // With nothing owed, including a request without a body, the request goes to Dispatch.
          if (conn->remaining != 0) return true;
          Dispatch(id, conn);
          return true;
        }
        case Phase::kChunkSize: {
          if (!TakeLine(conn, &line)) {
            if (conn->in.size() > kMaxChunkLine) {
              Refuse(id, conn, 400, "a chunk size line is malformed", "refused: malformed chunk");
              return false;
            }
            return true;
          }
          // Reads hex digits up to the first other character and stops once size passes maxBody,
          // so the sum cannot overflow. Example: "1a;name=v" gives 26 and stops at ';'.
          std::size_t size = 0;
          std::size_t i = 0;
          for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
            size = size * 16 + static_cast<std::size_t>(HexValue(line[i]));
            if (size > limits.maxBody) break;
          }
          // No digit at all, or a character after the digits other than ';' or a space, is
          // malformed; a digit left over by the early stop passes here and is refused as too large
          // just below.
          if (i == 0 ||
              (i < line.size() && line[i] != ';' && line[i] != ' ' && HexValue(line[i]) < 0)) {
            Refuse(id, conn, 400, "a chunk size line is malformed", "refused: malformed chunk");
            return false;
          }
          // Compared against what is left of maxBody, so all chunks together stay within it;
          // body.size() never exceeds maxBody here, so the subtraction cannot wrap.
          if (size > limits.maxBody - request.body.size()) {
            Refuse(id, conn, 413,
                   "the body is too large (at most " + std::to_string(limits.maxBody) + " bytes)",
                   "refused: chunked body over " + std::to_string(limits.maxBody) + " bytes");
            return false;
          }
          // Size 0 is the last chunk; trailers and an empty line follow.
          if (size == 0) {
            conn->phase = Phase::kTrailers;
          } else {
            conn->remaining = size;
            conn->phase = Phase::kChunkData;
          }
          continue;
        }
        case Phase::kChunkData: {
          const std::size_t take = std::min(conn->remaining, conn->in.size());
          request.body.append(conn->in, 0, take);
          conn->in.erase(0, take);
          conn->remaining -= take;
          if (conn->remaining != 0) return true;
          conn->phase = Phase::kChunkEnd;
          continue;
        }
        case Phase::kChunkEnd: {
          if (!TakeLine(conn, &line)) {
            // Only the CR LF after the chunk data may be pending, so more than two bytes without a
            // line break are malformed.
            if (conn->in.size() > 2) {
              Refuse(id, conn, 400, "a chunk is malformed", "refused: malformed chunk");
              return false;
            }
            return true;
          }
          if (!line.empty()) {
            Refuse(id, conn, 400, "a chunk is malformed", "refused: malformed chunk");
            return false;
          }
          conn->phase = Phase::kChunkSize;
          continue;
        }
        default:
          return true;
      }
    }
  }

  // The request's framing from its headers; false when it was refused.
  bool HeadersDone(std::uint64_t id, Conn* conn) {
    HttpRequest& request = *conn->request;
    const std::string connection = Lower(request.Header("connection"));
    // Any Connection value containing "close" ends keep-alive after this answer.
    if (connection.find("close") != std::string::npos) conn->keepAlive = false;
    std::string transfer;
    std::string length;
    std::size_t lengths = 0;
    for (const auto& [name, value] : request.headers) {
      // Repeated Transfer-Encoding headers are joined with commas, so "gzip" and "chunked" in two
      // headers cannot pass as plain "chunked".
      if (name == "transfer-encoding") transfer += (transfer.empty() ? "" : ",") + Lower(value);
      if (name == "content-length") {
        // Repeated Content-Length headers pass only when all are equal; differing ones turn the
        // value into "x", which the digit check then refuses.
        if (lengths++ != 0 && value != length)
          length = "x";  // differing lengths
        else
          length = value;
      }
    }
    conn->deadline = Clock::now() + limits.bodyTime;
    if (!transfer.empty()) {
      // Only exactly "chunked" is accepted, and never together with Content-Length: a list of
      // codings gets 501, and chunked with a length gets 400.
      if (transfer != "chunked" || lengths != 0) {
        Refuse(id, conn, transfer != "chunked" ? 501 : 400,
               "only a chunked or a Content-Length body is understood",
               "refused: transfer encoding '" + transfer.substr(0, 32) + "'");
        return false;
      }
      conn->phase = Phase::kChunkSize;
    } else if (lengths != 0) {
      // At most 18 digits, so stoull cannot overflow: eighteen nines is below 2^64.
      if (length.empty() || length.size() > 18 ||
          length.find_first_not_of("0123456789") != std::string::npos) {
        Refuse(id, conn, 400, "the Content-Length is malformed", "refused: malformed length");
        return false;
      }
      conn->remaining = std::stoull(length);
      if (conn->remaining > limits.maxBody) {
        Refuse(id, conn, 413,
               "the body is too large (at most " + std::to_string(limits.maxBody) + " bytes)",
               "refused: body of " + length + " bytes over " + std::to_string(limits.maxBody));
        return false;
      }
      conn->phase = Phase::kBody;
    } else {
      // With no framing headers the body is empty, and Parse dispatches at once.
      conn->phase = Phase::kBody;
      conn->remaining = 0;
    }
    // 100 Continue is sent only when a body is still expected.
    if (conn->phase == Phase::kChunkSize || conn->remaining != 0) {
      if (Lower(request.Header("expect")) == "100-continue") {
        // The client waits for this before it sends the body. The socket
        // is fresh enough to take a line this short at once; if it cannot,
        // the client sends on after its own wait.
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // If the short line did not go out whole, the connection closes after its answer; a TLS
        // connection is closed at once.
        if (WriteSome(conn, kContinue, sizeof kContinue - 1) !=
            static_cast<long>(sizeof kContinue - 1)) {
          conn->keepAlive = false;
          if (conn->ssl != nullptr) {
            Close(id);
            return false;
          }
        }
      }
    }
    return true;
  }

  // Reads until the socket runs dry, feeding Parse after each chunk. It stops early once the
  // request went to a worker or an answer is being written, leaving further bytes buffered or in
  // the socket.
  void Read(std::uint64_t id, Conn* conn) {
    char buffer[kReadChunk];
    for (;;) {
      const long n = ReadSome(conn, buffer, sizeof buffer);
      if (n < 0) {
        Close(id);
        return;
      }
      if (n == 0) break;
      // A closing connection's input is counted and dropped, and the connection is closed once it
      // exceeds kMaxDrained.
      if (conn->phase == Phase::kDraining) {
        conn->drained += static_cast<std::size_t>(n);
        if (conn->drained > kMaxDrained) {
          Close(id);
          return;
        }
        continue;
      }
      conn->sawBytes = true;
      conn->in.append(buffer, static_cast<std::size_t>(n));
      if (!Parse(id, conn)) return;
      // Parse may have closed the connection through a failed answer.
      if (conns.find(id) == conns.end()) return;
      if (conn->phase == Phase::kWorking || conn->phase == Phase::kWriting) return;
    }
    // Reached only when the socket ran dry: the one-shot interest is armed again for the next
    // bytes.
    SetInterest(id, conn);
  }

  // Sends what the socket takes of `out`.
  Sent Flush(Conn* conn) {
    // Loops until all of out is sent, the socket is full (kPart, with outSent keeping the place)
    // or the write fails (kFailed).
    while (conn->outSent < conn->out.size()) {
      const long n =
          WriteSome(conn, conn->out.data() + conn->outSent, conn->out.size() - conn->outSent);
      if (n < 0) return Sent::kFailed;
      if (n == 0) return Sent::kPart;
      conn->outSent += static_cast<std::size_t>(n);
    }
    return Sent::kAll;
  }

  // Finishes an answer on the event thread: close on failure, wait for EPOLLOUT when partly sent,
  // or move on when it is complete.
  void Write(std::uint64_t id, Conn* conn) {
    switch (Flush(conn)) {
      case Sent::kFailed:
        Close(id);
        return;
      case Sent::kPart:
        SetInterest(id, conn);
        return;
      case Sent::kAll:
        Written(id, conn);
        return;
    }
  }

  // After the whole answer went out: the next request, or the close.
  void Written(std::uint64_t id, Conn* conn) {
    // Counts the answer and either starts draining or readies the connection for its next request.
    conn->out.clear();
    conn->outSent = 0;
    ++conn->served;
    if (conn->closeAfterWrite) {
      // The rest of what the client sends is read and dropped for a while,
      // so that closing does not reset the connection under the answer.
      if (conn->ssl != nullptr) {
        // SSL_shutdown sends the TLS close notice, and a plain socket half-closes, so the client
        // sees the end of the stream while its remaining bytes are still read.
        SSL_shutdown(conn->ssl);
      } else {
        ::shutdown(conn->fd, SHUT_WR);
      }
      conn->phase = Phase::kDraining;
      conn->deadline = Clock::now() + kDrainTime;
      // Buffered bytes of further requests are dropped; no more requests are served on this
      // connection.
      conn->in.clear();
      SetInterest(id, conn);
      return;
    }
    // A request that came with the last one is parsed by the event loop
    // (never from here: a write can be part of a parse).
    StartRequest(conn);
    SetInterest(id, conn);
    // The ID is handled by Resume after the current batch of events.
    resume.push_back(id);
  }

  // For each connection that finished an answer: parse pipelined bytes already buffered, and if it
  // is still waiting for a request line, read from a TLS session. Connections that are gone or
  // already past kLine are skipped.
  void Resume() {
    std::vector<std::uint64_t> ids;
    ids.swap(resume);
    for (std::uint64_t id : ids) {
      auto it = conns.find(id);
      if (it == conns.end() || it->second.phase != Phase::kLine) continue;
      if (!it->second.in.empty() && !Parse(id, &it->second)) continue;
      // Parse may have closed or dispatched the connection, so the entry is looked up again.
      it = conns.find(id);
      if (it == conns.end() || it->second.phase != Phase::kLine) continue;
      // What a plain socket holds already is reported by the poll, armed
      // again for it; a TLS session may hold decrypted bytes the poll does
      // not see.
      if (it->second.ssl != nullptr) Read(id, &it->second);
    }
  }

  void Sweep() {
    const auto now = Clock::now();
    // Runs at most once per kSweepEvery, however often the loop turns.
    if (now < nextSweep) return;
    nextSweep = now + kSweepEvery;
    // Re-arms a listener that ran out of descriptors; if descriptors are still short, the next
    // accept pauses it again.
    if (listenerPaused) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kListenerId;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &event);
      listenerPaused = false;
    }
    // One report a second at most. Refused takes a Conn, so a placeholder carries the address,
    // with "-" for the total.
    if ((refusedAtCap != 0 || !refusedPerAddress.empty()) &&
        now - lastCapReport >= std::chrono::seconds(1)) {
      Conn none;
      none.remote = "-";
      if (refusedAtCap != 0) {
        Refused(none, std::to_string(refusedAtCap) + " connection(s) refused: " +
                          std::to_string(limits.maxConnections) + " open already");
      }
      for (const auto& [address, count] : refusedPerAddress) {
        none.remote = address;
        Refused(none, std::to_string(count) + " connection(s) refused: " +
                          std::to_string(limits.maxPerAddress) + " open already from that address");
      }
      refusedAtCap = 0;
      refusedPerAddress.clear();
      lastCapReport = now;
    }
    // Expired IDs are collected first, since Close erases from conns and would break the
    // iteration.
    std::vector<std::uint64_t> expired;
    for (auto& [id, conn] : conns) {
      // Connections a worker holds have no deadline here; their write deadline starts in TakeDone.
      if (conn.phase != Phase::kWorking && now >= conn.deadline) expired.push_back(id);
    }
    for (std::uint64_t id : expired) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& conn = it->second;
      switch (conn.phase) {
        case Phase::kLine:
          if (!conn.sawBytes) {
            Close(id);  // idle: nothing to answer
            break;
          }
          [[fallthrough]];
        case Phase::kHeaders:
        case Phase::kBody:
        case Phase::kChunkSize:
        case Phase::kChunkData:
        case Phase::kChunkEnd:
        case Phase::kTrailers: {
          // Indexed by phase position: kLine, kHeaders, then the five body phases, with kTrailers
          // counted as body.
          static const char* const kWhat[] = {"request line", "headers", "body", "body",
                                              "body",         "body",    "body"};
          const std::string what = kWhat[static_cast<int>(conn.phase)];
          Refuse(id, &conn, 408, "the " + what + " did not arrive in time",
                 "refused: the " + what + " did not arrive in time");
          break;
        }
        // Writing or draining past its deadline: closed without an answer.
        default:
          Close(id);
          break;
      }
    }
  }

  // Takes the answers workers finished. Each connection moves to kWriting with a fresh write
  // deadline, then is closed on failure, armed for EPOLLOUT when partly sent, or passed to Written
  // when complete.
  void TakeDone() {
    std::uint64_t count = 0;
    // Reading the eventfd resets its counter, so the level-triggered wake entry stops firing until
    // a worker writes again.
    if (::read(wake, &count, sizeof count) < 0) {
      // Nothing to take: a wake-up that another read took already.
    }
    std::vector<std::pair<std::uint64_t, Sent>> finished;
    {
      std::lock_guard<std::mutex> guard(doneGuard);
      finished.swap(done);
    }
    for (const auto& [id, sent] : finished) {
      // Counted off even when the connection is gone, so the stop check in Run can reach zero.
      --inFlight;
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn* conn = &it->second;
      conn->phase = Phase::kWriting;
      conn->deadline = Clock::now() + limits.writeTime;
      switch (sent) {
        case Sent::kFailed:
          Close(id);
          break;
        case Sent::kPart:
          SetInterest(id, conn);
          break;
        case Sent::kAll:
          Written(id, conn);
          break;
      }
    }
  }

  // Worker loop: takes jobs in arrival order and returns only when workersStop is set and the
  // queue is empty.
  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(jobsGuard);
        jobsReady.wait(lock, [&] { return workersStop || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      HttpResponse response;
      // A handler that throws gets a 500 answer instead of ending the thread.
      try {
        (*job.handler)(*job.request, &response);
      } catch (...) {
        response = HttpResponse();
        response.status = 500;
        response.body = "internal error\n";
      }
      // The worker writes the answer itself, so that the client has it
      // without waiting for the event thread; what the socket does not take
      // at once, and the next request, are the event thread's.
      Frame(job.conn, response);
      const Sent sent = Flush(job.conn);
      bool first = false;
      {
        std::lock_guard<std::mutex> guard(doneGuard);
        // Only the worker that finds done empty writes the eventfd; later workers join that
        // pending wake-up, since TakeDone swaps the whole list.
        first = done.empty();
        done.emplace_back(job.id, sent);
      }
      // One wake-up for all the answers the loop has not taken yet.
      const std::uint64_t one = 1;
      if (first && ::write(wake, &one, sizeof one) < 0) {
        // The eventfd is full only when the loop has a wake-up pending.
      }
    }
  }
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  impl_->owner = this;
  // At least one worker, or queued jobs would never be taken.
  if (impl_->limits.workers == 0) impl_->limits.workers = 1;
}

HttpServer::~HttpServer() = default;

// Loads a PEM certificate chain and key and checks that they match; on failure any earlier context
// stays in use.
bool HttpServer::UseTls(const std::string& certFile, const std::string& keyFile,
                        std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    *error = "cannot use the certificate " + certFile + " and key " + keyFile;
    return false;
  }
  // TLS 1.2 is the oldest version a client may negotiate.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let Flush count what went out, and a moving buffer means a retry need not pass
  // the same buffer address as the attempt that stalled.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
  impl_->tls = ctx;
  return true;
}

void HttpServer::Route(const std::string& method, const std::string& path, Handler handler) {
  // Exact method and path; a second route for the same pair replaces the first.
  impl_->routes[{method, path}] = std::move(handler);
}

// Binds a non-blocking IPv4 listener and sets up epoll and the eventfd. Returns the bound port,
// which is the one the system chose when port is 0, or -1 with error set.
int HttpServer::Listen(const std::string& host, int port, std::string* error) {
  Impl& s = *impl_;
  // Every connection is a descriptor: the soft limit goes up to the hard
  // one, and the cap comes down to what the limit allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Keeps 64 descriptors spare. Example: a limit of 1024 with maxConnections 4096 is below 4160,
    // so the cap becomes 960; a limit of 100 gives 64.
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < s.limits.maxConnections + 64) {
      s.limits.maxConnections = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return -1;
  }
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second service share the
  // port without a word.
  if (s.listener < 0 || ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 1024) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length);
  s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.epoll < 0 || s.wake < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  epoll_event event{};
  // Both entries are level-triggered and not one-shot, unlike the connections' interests.
  event.events = EPOLLIN;
  event.data.u64 = kListenerId;
  ::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.listener, &event);
  event.data.u64 = kWakeId;
  ::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.wake, &event);
  return ntohs(address.sin_port);
}

// Starts the workers, then runs the event loop on the calling thread until a stop completes;
// Listen must have succeeded first.
void HttpServer::Run() {
  Impl& s = *impl_;
  for (unsigned i = 0; i < s.limits.workers; ++i) s.workers.emplace_back([&s] { s.Work(); });
  Clock::time_point stopBy;
  bool listening = true;
  epoll_event events[128];
  for (;;) {
    // Queued jobs not yet taken are dropped and taken off inFlight; their connections stay in
    // kWorking until the destructor closes them.
    if (s.stopping && listening) {
      // No new connections or requests; those in hand are answered.
      ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, s.listener, nullptr);
      listening = false;
      stopBy = Clock::now() + std::chrono::seconds(5);
      std::lock_guard<std::mutex> guard(s.jobsGuard);
      s.inFlight -= s.jobs.size();
      s.jobs.clear();
    }
    // Leaves the loop once no worker holds a request and no answer is half-written, or after five
    // seconds; draining and idle connections do not hold it up.
    if (!listening) {
      bool writing = false;
      for (auto& [id, conn] : s.conns) writing = writing || conn.phase == Impl::Phase::kWriting;
      if ((s.inFlight == 0 && !writing) || Clock::now() >= stopBy) break;
    }
    const int n = ::epoll_wait(s.epoll, events, 128, static_cast<int>(kSweepEvery.count()));
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        if (listening) s.Accept();
        continue;
      }
      if (id == kWakeId) {
        s.TakeDone();
        continue;
      }
      auto it = s.conns.find(id);
      if (it == s.conns.end()) continue;
      Impl::Conn* conn = &it->second;
      // The one-shot interest fired, so SetInterest will arm it again instead of seeing it as
      // unchanged.
      conn->events = 0;  // a one-shot interest, spent
      if (conn->phase == Impl::Phase::kWriting) {
        s.Write(id, conn);
      } else if (conn->phase != Impl::Phase::kWorking) {
        s.Read(id, conn);
      }
    }
    // Resume and Sweep run after each batch, so pipelined requests are never parsed from inside a
    // write.
    s.Resume();
    s.Sweep();
  }
  {
    std::lock_guard<std::mutex> guard(s.jobsGuard);
    // Set under the lock, so a worker cannot miss it between its check and its wait.
    s.workersStop = true;
  }
  s.jobsReady.notify_all();
  for (std::thread& worker : s.workers) worker.join();
  s.workers.clear();
}

// Callable from any thread: sets the flag and writes the eventfd, so that a blocked epoll_wait
// returns and the loop sees the stop.
void HttpServer::Stop() {
  impl_->stopping = true;
  const std::uint64_t one = 1;
  if (impl_->wake >= 0 && ::write(impl_->wake, &one, sizeof one) < 0) {
    // A wake-up is pending already.
  }
}

}  // namespace xelprov
