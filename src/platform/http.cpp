/*
 * Implements WinHTTP- and WinINet-style HTTP client calls on top of libcurl, sharing one engine
 * between the two APIs and telling them apart by a flag on the session. Each open call registers a
 * Handle in a global set. Sessions hold the agent, proxy and time-outs. Connections hold host and
 * port and share their session. Requests collect headers, credentials and a proxy override, and
 * later hold the result. The send call runs the whole exchange at once through Perform and buffers
 * the final response's status, headers and body in the Request, so the receive, query and read
 * calls only report from that buffer. Calls follow the order open, connect, open request, optional
 * headers, credentials or options, then send, receive, query or read, and close. The handle
 * registry, a time-out cap and one injected failure are process-wide state, each set behind its
 * own mutex or atomic.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/text.h"

namespace xel::platform {

namespace {

// X.509 verification results (OpenSSL's numbering, as libcurl reports them).
constexpr long kX509CertNotYetValid = 9;
constexpr long kX509CertHasExpired = 10;
constexpr long kX509UnableToGetIssuerCertLocally = 20;
constexpr long kX509SelfSignedInChain = 19;
constexpr long kX509DepthZeroSelfSigned = 18;
constexpr long kX509UnableToGetIssuer = 2;
constexpr long kX509UnableToVerifyLeaf = 21;
constexpr long kX509CertRevoked = 23;
constexpr long kX509UnableToGetCrl = 3;
constexpr long kX509HostnameMismatch = 62;

// NewSession gives this to WinINet sessions for connect, send and receive; WinHTTP sessions keep
// the defaults written in Session.
constexpr DWORD kDefaultWinInetTimeoutMs = 60000;
// Passed to CURLOPT_MAXREDIRS. A further redirect ends the send with CURLE_TOO_MANY_REDIRECTS,
// which MapCurlError reports as ERROR_WINHTTP_REDIRECT_FAILED.
constexpr long kMaxRedirects = 10;
// WinINet's preset credentials answer whatever scheme the server asks for.
constexpr DWORD kAnyScheme = 0x80000000;

// Upper bound in milliseconds applied by Capped to every session time-out at send time; 0 leaves
// the time-outs as configured.
std::atomic<unsigned> g_timeoutCap{0};
// Guards the name and error below together, so Injected never pairs one setting's function name
// with another setting's error.
std::mutex g_failureGuard;
// The one entry point that should fail, matched exactly and case-sensitively against the name each
// call passes to Injected. An empty name means none, and a setting stays in force until it is
// replaced.
std::string g_failingFunction;
DWORD g_failingError = 0;

// True (with the last error set) when a test made `function` fail.
bool Injected(const char* function) {
  std::lock_guard<std::mutex> guard(g_failureGuard);
  if (g_failingFunction.empty() || g_failingFunction != function) return false;
  SetLastError(g_failingError);
  return true;
}

// Sets the thread's last error and returns FALSE, so a BOOL entry point can fail in a single
// return statement.
BOOL Failure(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Applies the cap to one time-out. With cap 5000, 60000 becomes 5000, 2000 stays 2000, and 0 also
// becomes 5000. With no cap, every value passes unchanged.
unsigned Capped(unsigned ms) {
  const unsigned cap = g_timeoutCap.load();
  if (cap == 0) return ms;
  if (ms == 0) return cap;
  return std::min(ms, cap);
}

// libcurl's global setup must precede the first easy or URL handle. call_once makes concurrent
// first calls from Perform and WinHttpCrackUrl wait for it instead of racing.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Credentials for one target of a request. scheme is a WINHTTP_AUTH_SCHEME_* bit or kAnyScheme,
// which CurlAuth turns into a libcurl mask. The destructor zeroes the password bytes before the
// string releases its storage.
struct Credentials {
  DWORD scheme = 0;  // 0: none set
  std::string user;
  std::string password;
  ~Credentials() { std::fill(password.begin(), password.end(), '\0'); }
};

// Shared through shared_ptr by the session handle and every connection and request made from it,
// so it outlives a closed session handle while a request still uses it. wininet selects the
// WinINet rules for proxy choice, error codes and when failures are reported.
struct Session {
  bool wininet = false;
  std::string agent;
  // Holds either API's access-type constant, as passed to the open call. Perform compares it only
  // with the constants of the session's own API.
  DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::string proxy;        // a named proxy (INTERNET_OPEN_TYPE_PROXY, WinHTTP's named proxy)
  std::string proxyBypass;  // the hosts that bypass it
  // Starts at 0, while the other three start with WinHTTP's defaults. Perform adds this value to
  // the connect time-out.
  unsigned resolveMs = 0;
  unsigned connectMs = 60000;
  unsigned sendMs = 30000;
  unsigned receiveMs = 30000;
};

// A connection's target. host is UTF-8 and never empty, because NewConnection refuses that. port
// goes into every URL as given.
struct Connection {
  std::shared_ptr<Session> session;
  std::string host;
  INTERNET_PORT port = 0;
};

// Everything one request handle carries: what to send, gathered by AddHeaders, WinHttpSetOption
// and the credential calls, and what came back, filled by Perform. Perform clears the result
// fields on every send, so sending again on the same handle replaces the earlier answer.
struct Request {
  std::shared_ptr<Session> session;
  std::shared_ptr<Connection> connection;
  std::string verb;
  std::string path;
  bool secure = false;
  // Header lines in the order they were added, each with a non-empty name before its colon, as
  // SplitHeaders checks. They are sent in this order, ahead of the two lines Perform appends.
  std::vector<std::string> headers;
  bool namedProxy = false;  // WinHTTP: a proxy applied with WinHttpSetOption
  std::string proxy;
  std::string proxyBypass;
  Credentials server;
  Credentials proxyCredentials;
  // The outcome of the last send.
  bool performed = false;
  // Only Send sets this, and only for WinHTTP requests. WinHttpReceiveResponse then reports it in
  // place of success.
  DWORD receiveError = 0;  // a failure after the request was sent in full
  long status = 0;
  std::vector<std::string> responseHeaders;  // the final response's
  std::string url;          // the URL asked for; after a send, the one the answer came from
  CURL* curl = nullptr;     // during a send: its transfer
  std::string answeredUrl;  // during a send: the URL of the last response begun
  std::string body;
  // How much of body Read has handed out. Available and Read both measure from here, and it never
  // passes body.size().
  std::size_t readOffset = 0;
  // Zeroes the response body before its storage is released, as Perform also does each time it
  // discards a body.
  ~Request() { std::fill(body.begin(), body.end(), '\0'); }
};

// The handle behind every HINTERNET, checked against the live ones so that
// a stale or foreign handle is ERROR_INVALID_HANDLE, never a crash.
struct Handle {
  // Exactly one of the members below is set, the one matching kind, by NewSession, NewConnection
  // or NewRequest.
  enum class Kind { kSession, kConnection, kRequest } kind;
  std::shared_ptr<Session> session;
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Request> request;
};

// Guards g_handles. Membership in the set is the only test of whether a HINTERNET is valid.
std::mutex g_handlesGuard;
std::unordered_set<Handle*> g_handles;

// The registry takes ownership. The raw pointer returned is the HINTERNET, and only Close frees
// it.
HINTERNET Register(std::unique_ptr<Handle> handle) {
  std::lock_guard<std::mutex> guard(g_handlesGuard);
  Handle* raw = handle.release();
  g_handles.insert(raw);
  return raw;
}

// The live handle of the wanted kind; null with the last error set.
Handle* Lookup(HINTERNET h, Handle::Kind kind) {
  std::lock_guard<std::mutex> guard(g_handlesGuard);
  // The value is cast first, but the pointer is not dereferenced until it is found in g_handles,
  // so a foreign value costs only a set lookup.
  auto* handle = static_cast<Handle*>(h);
  if (h == nullptr || g_handles.count(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Both APIs get the WinHTTP type error here, for example when a session handle is passed to a
  // request call.
  if (handle->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return handle;
}

// Takes the handle out under the lock, then destroys it after the lock is released, so a request's
// body and password are wiped outside g_handlesGuard. Closing a session frees only its handle;
// connections and requests keep the Session through their shared_ptr. Closing the same value twice
// gives ERROR_INVALID_HANDLE.
BOOL Close(HINTERNET h) {
  std::unique_ptr<Handle> owned;
  {
    std::lock_guard<std::mutex> guard(g_handlesGuard);
    auto* handle = static_cast<Handle*>(h);
    if (h == nullptr || g_handles.erase(handle) == 0) return Failure(ERROR_INVALID_HANDLE);
    owned.reset(handle);
  }
  return TRUE;
}

// Null text and text that Utf16ToUtf8 rejects both become an empty string, so NewConnection
// refuses a host name that does not convert just as it refuses a missing one.
std::string Utf8(const char16_t* text) {
  if (text == nullptr) return {};
  std::string out;
  if (!Utf16ToUtf8(std::u16string_view(text), &out)) return {};
  return out;
}

// length counts characters. kLengthFromText reads up to the terminator; any other value takes
// exactly that many characters, embedded zeros included.
std::string Utf8(const char16_t* text, DWORD length) {
  if (text == nullptr) return {};
  std::u16string_view view =
      length == kLengthFromText ? std::u16string_view(text) : std::u16string_view(text, length);
  std::string out;
  if (!Utf16ToUtf8(view, &out)) return {};
  return out;
}

// The proxy variable that makes a browser proxy: the first of them that is
// set, in this order (the request is always https on that path).
std::string ProxyVariable() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string is skipped, so an empty HTTPS_PROXY falls through to
    // http_proxy.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The bypass list of the proxy variables.
std::string BypassVariable() {
  // Only a null pointer moves on to NO_PROXY, so a no_proxy set to an empty string hides NO_PROXY.
  const char* bypass = std::getenv("no_proxy");
  if (bypass == nullptr) bypass = std::getenv("NO_PROXY");
  return bypass != nullptr ? bypass : "";
}

// Compares ASCII letters case-insensitively through tolower in the current C locale; strings of
// different lengths never match.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `address` lies in `network`/`bits` (both of one family; bits 0
// means the whole address).
bool InNetwork(std::string_view address, std::string network, int bits, bool v6) {
  // Both buffers are 16 bytes so one pair serves either family; inet_pton writes 4 of them for
  // IPv4.
  unsigned char a[16] = {};
  unsigned char n[16] = {};
  const std::string text(address);
  const int family = v6 ? AF_INET6 : AF_INET;
  const int size = v6 ? 128 : 32;
  // bits 0 becomes 32 or 128, an exact match. A negative value, ProxyBypassCovers' marker for a
  // bad size, or a value beyond the family fails before any parsing.
  if (bits == 0) bits = size;
  // Both texts must parse in the same family, so an IPv4 entry never matches an IPv6 host.
  if (bits < 0 || bits > size || inet_pton(family, text.c_str(), a) != 1 ||
      inet_pton(family, network.c_str(), n) != 1) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// A URL's host as libcurl names it to a proxy: IPv6 addresses in brackets.
std::string UrlHost(const std::string& host) {
  // Any colon marks an IPv6 literal, so ::1 becomes [::1] and the port that Perform appends stays
  // separate. A host already in brackets is left as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// Header lines of a block separated by CR and/or LF.
bool SplitHeaders(std::string_view block, std::vector<std::string>* lines) {
  // For "A: 1\r\nB: 2" the loop yields "A: 1", an empty piece between CR and LF that is skipped,
  // then "B: 2". start then reaches 11, past the size, and the loop ends. One bad line makes the
  // whole block fail, but lines already pushed stay in *lines.
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = block.size();
    std::string line(block.substr(start, end - start));
    if (!line.empty()) {
      // A line without a name (": x") or one that is no header at all is
      // not sent.
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      lines->push_back(std::move(line));
    }
    start = end + 1;
  }
  return true;
}

// libcurl's body callback appends each chunk to request->body.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  const size_t bytes = size * count;
  // Returning less than the chunk makes libcurl stop with CURLE_WRITE_ERROR, which MapCurlError
  // reports as an invalid server response.
  if (request->body.size() + bytes > kMaxHttpResponseBytes) return 0;  // aborts the transfer
  request->body.append(data, bytes);
  return bytes;
}

// libcurl calls this once per header line, status lines included, with the line's CR and LF, which
// are cut first.
size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  const size_t bytes = size * count;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Every status line starts a response of its own (a proxy's answer to
  // CONNECT, an interim 100, a challenge answered by libcurl): only the
  // last one's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    // At each status line the transfer's effective URL is noted, so after followed redirects
    // answeredUrl names where the latest response came from.
    request->responseHeaders.clear();
    char* url = nullptr;
    if (request->curl != nullptr &&
        curl_easy_getinfo(request->curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
        url != nullptr) {
      request->answeredUrl = url;
    }
  } else if (!line.empty()) {
    // At most 256 lines per response are kept; further lines are dropped without failing the
    // transfer.
    if (request->responseHeaders.size() < 256) request->responseHeaders.push_back(line);
  }
  return bytes;
}

// Maps one scheme bit to a libcurl auth mask. A combination of bits matches no case and gives
// CURLAUTH_NONE.
long CurlAuth(DWORD scheme) {
  switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC:
      return static_cast<long>(CURLAUTH_BASIC);
    case WINHTTP_AUTH_SCHEME_DIGEST:
      return static_cast<long>(CURLAUTH_DIGEST);
    case WINHTTP_AUTH_SCHEME_NTLM:
      return static_cast<long>(CURLAUTH_NTLM);
    case WINHTTP_AUTH_SCHEME_NEGOTIATE:
      return static_cast<long>(CURLAUTH_NEGOTIATE);
    case kAnyScheme:
      return static_cast<long>(CURLAUTH_ANY);
    default:  // Passport: not offered by libcurl, so nothing is sent
      return static_cast<long>(CURLAUTH_NONE);
  }
}

// The Windows error for a certificate that was not accepted.
DWORD CertificateError(bool wininet, long verifyResult) {
  // WinHTTP sessions get one error for every TLS failure. Only WinINet sessions get a finer error
  // chosen from the verify result; 0 or any unlisted value gives ERROR_INTERNET_SEC_INVALID_CERT.
  if (!wininet) return ERROR_WINHTTP_SECURE_FAILURE;
  switch (verifyResult) {
    case kX509UnableToGetIssuer:
    case kX509DepthZeroSelfSigned:
    case kX509SelfSignedInChain:
    case kX509UnableToGetIssuerCertLocally:
    case kX509UnableToVerifyLeaf:
      return ERROR_INTERNET_INVALID_CA;
    case kX509HostnameMismatch:
      return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case kX509CertNotYetValid:
    case kX509CertHasExpired:
      return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case kX509CertRevoked:
      return ERROR_INTERNET_SEC_CERT_REVOKED;
    case kX509UnableToGetCrl:
      return ERROR_INTERNET_SEC_CERT_REV_FAILED;
    default:
      return ERROR_INTERNET_SEC_INVALID_CERT;
  }
}

// Every code not listed falls to ERROR_WINHTTP_INTERNAL_ERROR, for WinINet sessions too.
DWORD MapCurlError(CURLcode rc, bool wininet, long verifyResult) {
  switch (rc) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return CertificateError(wininet, verifyResult);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR:  // a body beyond the limit
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// Runs the whole exchange of one request. Returns ERROR_SUCCESS, or the
// error and whether the request had been sent in full before it happened.
DWORD Perform(Request* r, const void* body, DWORD bodyLength, bool* sentInFull) {
  GlobalInit();
  *sentInFull = false;
  // The result of any earlier send is cleared first, so a failure below never leaves an old status
  // or body to be read. The old body is zeroed before it is released.
  r->performed = false;
  r->receiveError = 0;
  r->status = 0;
  r->responseHeaders.clear();
  std::fill(r->body.begin(), r->body.end(), '\0');
  r->body.clear();
  r->readOffset = 0;

  // The easy handle lives only for this call and is cleaned up on every return, so each send
  // starts from a fresh transfer.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return ERROR_NOT_ENOUGH_MEMORY;
  CURL* c = curl.get();
  const Session& s = *r->session;
  const std::string host = UrlHost(r->connection->host);
  // A path cracked with ICU_DECODE holds its characters as they are meant
  // (spaces, quotes, "%", "?", "#", bytes above 0x7F): those a URL cannot
  // carry literally go out escaped again, so the server reads the same path.
  std::string path;
  // Escaping example: the decoded path /a b%c?d goes out as /a%20b%25c%3Fd. An empty path is sent
  // as /.
  for (char c : r->path.empty() ? std::string("/") : r->path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || std::strchr("\"#%<>?\\^`{|}", c) != nullptr) {
      static const char kHex[] = "0123456789ABCDEF";
      path += '%';
      path += kHex[byte >> 4];
      path += kHex[byte & 0xF];
    } else {
      path += c;
    }
  }
  // A path given without a leading slash, such as index.html, gets one so it joins the host and
  // port correctly.
  if (path.front() != '/') path = "/" + path;
  const std::string url = std::string(r->secure ? "https://" : "http://") + host + ":" +
                          std::to_string(r->connection->port) + path;
  r->url = url;

  struct curl_slist* headers = nullptr;
  auto freeHeaders = [&] { curl_slist_free_all(headers); };
  bool contentType = false;
  // Only the part before the first colon is lower-cased and compared, so "Content-Type:
  // text/plain" in any case counts as the caller's own content type.
  for (const std::string& line : r->headers) {
    std::string name = line.substr(0, line.find(':'));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-type") contentType = true;
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl's own additions that the Windows stacks do not make.
  headers = curl_slist_append(headers, "Expect:");
  // A header with nothing after its colon makes libcurl leave that header out. Content-Type is
  // suppressed only when the caller gave none, since libcurl adds one to a POST by default.
  if (!contentType) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, for the first request as well as for redirects, which the
  // line below narrows further.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which it needs when transfers may run on
  // any thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects as the Windows stacks follow them by default: at most 10; a
  // POST answered with 301, 302 or 303 goes on as a GET without its body,
  // one answered with 307 or 308 keeps its method and body; never from
  // https to http (such a redirect is not followed, and its 3xx is the
  // answer). Server credentials go to the first host only.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // See kMaxRedirects; an eleventh redirect fails the send.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // An https request may be redirected only to https. A redirect to http stops libcurl with
  // CURLE_UNSUPPORTED_PROTOCOL, and the check after perform turns that into the 3xx answer.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r->secure ? "https" : "http,https");
  // With no POSTREDIR bits, libcurl turns a POST into a GET on 301, 302 and 303.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
  // Credentials are not resent when a redirect leads to another host.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Verbs are compared case-sensitively, so "post" goes through CURLOPT_CUSTOMREQUEST. A null body
  // is sent as an empty POST of length 0.
  if (r->verb == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS points at the caller's buffer without copying it. That works because perform
    // finishes before this call returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? bodyLength : 0));
  } else if (r->verb == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
  }

  // Proxy: WinHTTP uses only a proxy it was given, WinINet's preconfigured
  // sessions the proxy variable that made the choice of a browser proxy
  // (whichever it is: libcurl alone would not use http_proxy for an https
  // URL). The proxy and its bypass list are always handed over explicitly,
  // so that libcurl never reads the variables itself; an empty proxy is a
  // direct connection, an empty bypass list bypasses nothing.
  std::string proxy;
  // An empty proxy is handed to libcurl as an empty string, never as a null.
  std::string bypass;
  if (s.wininet) {
    // INTERNET_OPEN_TYPE_DIRECT matches neither branch and leaves both strings empty.
    if (s.accessType == INTERNET_OPEN_TYPE_PROXY) {
      proxy = s.proxy;
      bypass = s.proxyBypass;
    } else if (s.accessType == INTERNET_OPEN_TYPE_PRECONFIG) {
      proxy = ProxyVariable();
      bypass = BypassVariable();
    }
  } else if (r->namedProxy) {
    proxy = r->proxy;
    bypass = r->proxyBypass;
  } else if (s.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    proxy = s.proxy;
    bypass = s.proxyBypass;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, bypass.c_str());

  // Time-outs: name resolution and connection together, no progress at all
  // for the receive time-out, and the sum of all four for the whole
  // exchange, so that a server that trickles bytes cannot hold it forever.
  const unsigned resolve = Capped(s.resolveMs);
  const unsigned connect = Capped(s.connectMs);
  const unsigned send = Capped(s.sendMs);
  const unsigned receive = Capped(s.receiveMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(resolve + connect));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // LOW_SPEED_TIME is in whole seconds and at least 1, so receive values under 1000 ms, 0
  // included, give a 1 s stall limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1u, receive / 1000)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(resolve + connect + send + receive));

  // TLS against the system store, or the bundle the environment names.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // CURL_CA_BUNDLE is tried before SSL_CERT_FILE, and an empty value counts as unset. With neither
  // set, libcurl's built-in default applies.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* bundle = std::getenv(name);
    if (bundle != nullptr && *bundle != '\0') {
      curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
      break;
    }
  }

  // Credentials go out only when CurlAuth maps the scheme to something libcurl can do, so Passport
  // credentials are stored but never sent.
  if (CurlAuth(r->server.scheme) != static_cast<long>(CURLAUTH_NONE)) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CurlAuth(r->server.scheme));
    curl_easy_setopt(c, CURLOPT_USERNAME, r->server.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, r->server.password.c_str());
  }
  if (CurlAuth(r->proxyCredentials.scheme) != static_cast<long>(CURLAUTH_NONE)) {
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CurlAuth(r->proxyCredentials.scheme));
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, r->proxyCredentials.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, r->proxyCredentials.password.c_str());
  }

  // Both callbacks receive the Request, so the body and header lines land in it while perform
  // runs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, r);

  // r->curl lets WriteHeader ask for the effective URL during the transfer, and it is cleared
  // right after because the easy handle dies with this call. answeredUrl starts as the requested
  // URL in case no status line arrives.
  r->curl = c;
  r->answeredUrl = url;
  const CURLcode rc = curl_easy_perform(c);
  r->curl = nullptr;
  // These are read before the header list is freed; any value libcurl cannot report stays 0.
  long status = 0;
  long connectStatus = 0;
  long verifyResult = 0;
  long requestSize = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestSize);
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  freeHeaders();

  if (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
    // A redirect it may not follow (https to http): the 3xx is the answer,
    // without a body, from the URL that gave it.
    r->url = r->answeredUrl;
    r->performed = true;
    r->status = status;
    std::fill(r->body.begin(), r->body.end(), '\0');
    r->body.clear();
    *sentInFull = true;
    return ERROR_SUCCESS;
  }
  // From here on r->url is the URL the transfer ended at, for example the target of the last
  // redirect followed.
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    r->url = effective;
  }
  // connectStatus is the proxy's reply to CONNECT, and status 0 means no response came from the
  // server itself.
  if (rc != CURLE_OK && connectStatus >= 300 && status == 0) {
    // The proxy refused the tunnel (407 and its kin): that is its answer.
    r->performed = true;
    r->status = connectStatus;
    std::fill(r->body.begin(), r->body.end(), '\0');
    r->body.clear();
    *sentInFull = true;
    return ERROR_SUCCESS;
  }
  // A request counts as sent in full when request bytes went out and the uploaded count reached
  // the body length. A failure after 600 of 1000 body bytes therefore belongs to the send call; a
  // request without a body needs only some request bytes.
  const bool sent =
      requestSize > 0 && uploaded >= static_cast<curl_off_t>(body != nullptr ? bodyLength : 0);
  *sentInFull = sent;
  // A failed transfer drops any partial body. performed stays false, so reads and status queries
  // then fail with ERROR_WINHTTP_INCORRECT_HANDLE_STATE.
  if (rc != CURLE_OK) {
    std::fill(r->body.begin(), r->body.end(), '\0');
    r->body.clear();
    return MapCurlError(rc, s.wininet, verifyResult);
  }
  // An HTTP error status such as 404 or 500 is an answer, not a failure; only the caller's status
  // query tells it apart.
  r->performed = true;
  r->status = status;
  return ERROR_SUCCESS;
}

// Runs the exchange for a send call: TRUE when the request went out in
// full (a later failure is kept for the receive call).
BOOL Send(Request* r, const void* body, DWORD bodyLength) {
  bool sent = false;
  const DWORD error = Perform(r, body, bodyLength, &sent);
  if (error == ERROR_SUCCESS) return TRUE;
  // WinINet has no separate receive call, so its failures always surface here. For WinHTTP, a
  // failure after the request went out in full is kept in receiveError and reported by
  // WinHttpReceiveResponse.
  if (!sent || r->session->wininet) return Failure(error);
  r->receiveError = error;
  return TRUE;
}

// Maps a challenge's scheme word, ignoring case, to its bit; unknown words give 0 and the caller
// skips them. Passport1.4 is recognized here although CurlAuth cannot send it.
DWORD SchemeBit(std::string_view word) {
  auto equal = [&](std::string_view name) {
    return word.size() == name.size() &&
           std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (equal("Basic")) return WINHTTP_AUTH_SCHEME_BASIC;
  if (equal("NTLM")) return WINHTTP_AUTH_SCHEME_NTLM;
  if (equal("Passport1.4")) return WINHTTP_AUTH_SCHEME_PASSPORT;
  if (equal("Digest")) return WINHTTP_AUTH_SCHEME_DIGEST;
  if (equal("Negotiate")) return WINHTTP_AUTH_SCHEME_NEGOTIATE;
  return 0;
}

// Reports the unread rest of the buffered body, capped at 8192. For a 20000-byte body read 8192 at
// a time, the answers are 8192, 8192, 3616, then 0.
BOOL Available(Request* r, DWORD* available) {
  if (available == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  if (!r->performed) return Failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Handed out in pieces of at most 8 KiB, as the network would deliver it.
  *available = static_cast<DWORD>(std::min<std::size_t>(r->body.size() - r->readOffset, 8192));
  return TRUE;
}

// Copies from readOffset and advances it. Reading at the end succeeds with 0 bytes, which is the
// end-of-data signal, and toRead 0 with a null buffer is accepted.
BOOL Read(Request* r, void* buffer, DWORD toRead, DWORD* read) {
  if (read == nullptr || (buffer == nullptr && toRead != 0)) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  if (!r->performed) return Failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const std::size_t count = std::min<std::size_t>(toRead, r->body.size() - r->readOffset);
  if (count != 0) std::memcpy(buffer, r->body.data() + r->readOffset, count);
  r->readOffset += count;
  *read = static_cast<DWORD>(count);
  return TRUE;
}

// The request's URL as UTF-16 with its terminator into `buffer` of
// `*length` bytes (the size needed, when it is too small).
BOOL UrlOption(Request* r, void* buffer, DWORD* length) {
  // Before any send r->url is empty, so the URL below is built from the connection and the raw
  // path, which Perform would escape.
  if (length == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  std::string url = r->url;
  if (url.empty()) {
    url = std::string(r->secure ? "https://" : "http://") + UrlHost(r->connection->host) + ":" +
          std::to_string(r->connection->port) + (r->path.empty() ? "/" : r->path);
  }
  const std::u16string wide = Widen(url);
  const auto needed = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return Failure(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, wide.c_str(), needed);
  *length = needed - static_cast<DWORD>(sizeof(char16_t));
  return TRUE;
}

// Only the numeric status code is answered; any other info level, including the status as text,
// gives ERROR_NOT_SUPPORTED. The buffer size is checked before the request state, so a short
// buffer learns the size it needs even before a send.
BOOL StatusNumber(Request* r, DWORD infoLevel, void* buffer, DWORD* length) {
  if (infoLevel != (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
    return Failure(ERROR_NOT_SUPPORTED);
  }
  if (buffer == nullptr || length == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  if (*length < sizeof(DWORD)) {
    *length = sizeof(DWORD);
    return Failure(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!r->performed) return Failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const auto status = static_cast<DWORD>(r->status);
  std::memcpy(buffer, &status, sizeof status);
  *length = sizeof(DWORD);
  return TRUE;
}

// Besides the kind, checks that the request belongs to the calling API. A WinINet request passed
// to a WinHttp call fails with the incorrect-type error, just as a wrong kind does.
Request* RequestOf(HINTERNET h, bool wininet) {
  Handle* handle = Lookup(h, Handle::Kind::kRequest);
  if (handle == nullptr) return nullptr;
  if (handle->request->session->wininet != wininet) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return handle->request.get();
}

// Same check for sessions, used where a call needs the Handle itself to reach its shared Session.
Handle* SessionOf(HINTERNET h, bool wininet) {
  Handle* handle = Lookup(h, Handle::Kind::kSession);
  if (handle == nullptr) return nullptr;
  if (handle->session->wininet != wininet) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return handle;
}

// accessType and the proxy strings are stored without checks; InternetOpenW checks its own
// arguments before calling this. An agent that does not convert becomes empty.
HINTERNET NewSession(bool wininet, const char16_t* agent, DWORD accessType, const char16_t* proxy,
                     const char16_t* proxyBypass) {
  auto handle = std::make_unique<Handle>();
  handle->kind = Handle::Kind::kSession;
  handle->session = std::make_shared<Session>();
  handle->session->wininet = wininet;
  handle->session->agent = Utf8(agent);
  handle->session->accessType = accessType;
  handle->session->proxy = Utf8(proxy);
  handle->session->proxyBypass = Utf8(proxyBypass);
  if (wininet) {
    handle->session->connectMs = kDefaultWinInetTimeoutMs;
    handle->session->sendMs = kDefaultWinInetTimeoutMs;
    handle->session->receiveMs = kDefaultWinInetTimeoutMs;
  }
  return Register(std::move(handle));
}

// The connection shares its parent's Session object, so time-outs set on the session later still
// apply to requests made from it.
HINTERNET NewConnection(bool wininet, HINTERNET session, const char16_t* server,
                        INTERNET_PORT port) {
  Handle* parent = SessionOf(session, wininet);
  if (parent == nullptr) return nullptr;
  const std::string host = Utf8(server);
  if (host.empty()) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->kind = Handle::Kind::kConnection;
  handle->connection = std::make_shared<Connection>();
  handle->connection->session = parent->session;
  handle->connection->host = host;
  handle->connection->port = port;
  return Register(std::move(handle));
}

// The API is checked through the connection's session, because a connection carries no flag of its
// own. A null or empty verb means GET. Only WINHTTP_FLAG_SECURE is read from flags, and
// HttpOpenRequestW translates its secure flag into it first.
HINTERNET NewRequest(bool wininet, HINTERNET connection, const char16_t* verb,
                     const char16_t* objectName, DWORD flags) {
  Handle* parent = Lookup(connection, Handle::Kind::kConnection);
  if (parent == nullptr) return nullptr;
  if (parent->connection->session->wininet != wininet) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->kind = Handle::Kind::kRequest;
  handle->request = std::make_unique<Request>();
  Request& r = *handle->request;
  r.connection = parent->connection;
  r.session = parent->connection->session;
  r.verb = verb != nullptr && *verb != u'\0' ? Utf8(verb) : "GET";
  r.path = Utf8(objectName);
  r.secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return Register(std::move(handle));
}

// Parses into a local list, so a block with one bad line adds none of its lines. Lines are always
// appended, so a header added twice is sent twice.
BOOL AddHeaders(Request* r, const char16_t* headers, DWORD length) {
  if (headers == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  std::vector<std::string> lines;
  if (!SplitHeaders(Utf8(headers, length), &lines)) return Failure(ERROR_INVALID_PARAMETER);
  r->headers.insert(r->headers.end(), lines.begin(), lines.end());
  return TRUE;
}

}  // namespace

// Affects sends that start afterwards, since Perform applies Capped while it builds each transfer.
void SetHttpTimeoutCapForTesting(unsigned ms) { g_timeoutCap.store(ms); }

// An empty name turns injection off. Otherwise the named entry point fails with this error on
// every call until the next setting.
void SetHttpFailureForTesting(const std::string& function, DWORD error) {
  std::lock_guard<std::mutex> guard(g_failureGuard);
  g_failingFunction = function;
  g_failingError = error;
}

bool ProxyBypassCovers(std::string_view bypassList, std::string_view host) {
  // The rules libcurl applies to its bypass list, so that what is said
  // about a request and where libcurl sends it agree: "*" alone covers
  // every host; entries are separated by commas and blanks; a name covers
  // itself and its subdomains (a leading or trailing dot does not count);
  // an address covers itself, or with "/bits" its network.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (bypassList.empty()) return false;
  if (bypassList == "*") return true;
  // A bracketed host such as [::1] is compared without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  unsigned char address[16];
  const std::string hostText(host);
  // Any colon means an IPv6 host. A name, neither v4 nor v6, loses one trailing dot, so
  // example.com. is matched as example.com.
  const bool v6 = host.find(':') != std::string_view::npos;
  const bool v4 = !v6 && inet_pton(AF_INET, hostText.c_str(), address) == 1;
  if (!v6 && !v4 && host.back() == '.') host.remove_suffix(1);
  std::size_t at = 0;
  while (at < bypassList.size()) {
    while (at < bypassList.size() && (blank(bypassList[at]) || bypassList[at] == ',')) ++at;
    std::size_t end = at;
    while (end < bypassList.size() && !blank(bypassList[end]) && bypassList[end] != ',') ++end;
    std::string_view entry = bypassList.substr(at, end - at);
    at = end;
    if (entry.empty()) continue;
    if (v4 || v6) {
      std::string network(entry);
      int bits = 0;
      if (const std::size_t slash = network.find('/'); slash != std::string::npos) {
        // strtol saturates where atoi would overflow; anything over 128
        // is no network size.
        const long size = std::strtol(network.c_str() + slash + 1, nullptr, 10);
        // Size examples: /24 gives 24, /abc gives 0 (an exact match), /200 gives -1, and /40 on
        // IPv4 stays 40. InNetwork refuses both of the last two.
        bits = size < 0 || size > 128 ? -1 : static_cast<int>(size);
        network.resize(slash);
      }
      if (v6 && network.size() >= 2 && network.front() == '[' && network.back() == ']') {
        network = network.substr(1, network.size() - 2);
      }
      if (InNetwork(host, network, bits, v6)) return true;
      continue;
    }
    if (entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (entry.size() == host.size() && EqualNoCase(entry, host)) return true;
    if (entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualNoCase(entry, host.substr(host.size() - entry.size()))) {
      return true;
    }
  }
  return false;
}

// The proxy a preconfigured WinINet session would reach host through, from the same variables
// Perform reads; empty when no proxy is set or the bypass list covers the host.
std::string PreconfiguredProxyFor(std::string_view host) {
  const std::string proxy = ProxyVariable();
  if (proxy.empty() || ProxyBypassCovers(BypassVariable(), host)) return {};
  return proxy;
}

// Returns the OR of the known scheme bits named in every matching header, and through first the
// first known one in header order. challenged reports whether any matching header existed, even
// one naming only unknown schemes. "WWW-Authenticate: Negotiate, Basic realm=\"x\"" gives
// Negotiate|Basic with Negotiate first.
DWORD AuthSchemesOfHeaders(const std::vector<std::string>& headerLines, bool proxy, DWORD* first,
                           bool* challenged) {
  if (challenged != nullptr) *challenged = false;
  const std::string wanted = proxy ? "proxy-authenticate" : "www-authenticate";
  DWORD all = 0;
  DWORD firstScheme = 0;
  for (const std::string& line : headerLines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != wanted) continue;
    if (challenged != nullptr) *challenged = true;
    // A header may hold several challenges separated by commas; a part that
    // starts with a word without "=" names a scheme, the others are its
    // parameters.
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view piece = value.substr(0, comma);
      // The last piece has no comma after it, so value becomes empty and the loop ends.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
      const std::string_view word = piece.substr(0, piece.find_first_of(" \t"));
      // In "Digest realm=\"x\", nonce=\"y\"", the second piece's word nonce="y" holds an '=' and
      // is skipped as a parameter. An empty piece from ",," is skipped too.
      if (word.empty() || word.find('=') != std::string_view::npos) continue;
      const DWORD bit = SchemeBit(word);
      if (bit == 0) continue;
      if (firstScheme == 0) firstScheme = bit;
      all |= bit;
    }
  }
  if (first != nullptr) *first = firstScheme;
  return all;
}

BOOL WinHttpCrackUrl(const char16_t* url, DWORD urlLength, DWORD flags,
                     URL_COMPONENTS* components) {
  if (Injected("WinHttpCrackUrl")) return FALSE;
  if (url == nullptr || components == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  // urlLength 0 means a terminated string. Text that does not convert, or is empty, is an invalid
  // URL.
  const std::string text = Utf8(url, urlLength == 0 ? kLengthFromText : urlLength);
  if (text.empty()) return Failure(ERROR_WINHTTP_INVALID_URL);
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Failure(ERROR_NOT_ENOUGH_MEMORY);
  // Only absolute http and https URLs, no guessing of a missing scheme.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    // A relative URL, or one without a scheme, fails here. CURLU_NON_SUPPORT_SCHEME lets other
    // schemes through, so they reach the check below and get ERROR_WINHTTP_UNRECOGNIZED_SCHEME.
    return Failure(ERROR_WINHTTP_INVALID_URL);
  }
  // A part libcurl cannot give, such as an absent port or query, comes back empty instead of
  // failing the call.
  auto part = [&](CURLUPart which, unsigned partFlags, std::string* out) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(parsed.get(), which, &value, partFlags);
    if (rc != CURLUE_OK) {
      out->clear();
      return rc;
    }
    *out = value;
    curl_free(value);
    return CURLUE_OK;
  };
  std::string scheme, host, port, path, query;
  if (part(CURLUPART_SCHEME, 0, &scheme) != CURLUE_OK ||
      part(CURLUPART_HOST, 0, &host) != CURLUE_OK || host.empty()) {
    return Failure(ERROR_WINHTTP_INVALID_URL);
  }
  int schemeNumber = 0;
  INTERNET_PORT defaultPort = 0;
  if (scheme == "http") {
    schemeNumber = INTERNET_SCHEME_HTTP;
    defaultPort = INTERNET_DEFAULT_HTTP_PORT;
  } else if (scheme == "https") {
    schemeNumber = INTERNET_SCHEME_HTTPS;
    defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return Failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  // With ICU_DECODE only the path is percent-decoded, so /a%20b becomes /a b; the query always
  // stays as written.
  const unsigned decode = (flags & ICU_DECODE) != 0 ? CURLU_URLDECODE : 0;
  part(CURLUPART_PORT, 0, &port);
  part(CURLUPART_PATH, decode, &path);
  part(CURLUPART_QUERY, 0, &query);
  // The query gets its '?' back, so ExtraInfo reads ?q=1 for a URL ending in ?q=1.
  if (!query.empty()) query = "?" + query;
  INTERNET_PORT portNumber = defaultPort;
  if (!port.empty()) {
    // Port text outside 1 to 65535 is an invalid URL; with no port, nPort is 80 or 443 by scheme.
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value <= 0 || value > 65535) return Failure(ERROR_WINHTTP_INVALID_URL);
    portNumber = static_cast<INTERNET_PORT>(value);
  }
  // Copies a part into the caller's buffer: the length in characters
  // without the terminator, ERROR_INSUFFICIENT_BUFFER when it does not fit.
  auto copy = [](const std::string& value, char16_t* buffer, DWORD* length) {
    if (buffer == nullptr) return true;  // not asked for
    const std::u16string wide = Widen(value);
    // The length field is in characters and must leave room for the terminator, so host
    // example.com (11 characters) needs at least 12.
    if (wide.size() + 1 > *length) return false;
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
    buffer[wide.size()] = u'\0';
    *length = static_cast<DWORD>(wide.size());
    return true;
  };
  // Parts are copied in order, and the first that does not fit stops the rest. Buffers before it
  // are already written, and nScheme and nPort stay untouched.
  if (!copy(scheme, components->lpszScheme, &components->dwSchemeLength) ||
      !copy(host, components->lpszHostName, &components->dwHostNameLength) ||
      !copy(path, components->lpszUrlPath, &components->dwUrlPathLength) ||
      !copy(query, components->lpszExtraInfo, &components->dwExtraInfoLength)) {
    return Failure(ERROR_INSUFFICIENT_BUFFER);
  }
  components->nScheme = schemeNumber;
  components->nPort = portNumber;
  return TRUE;
}

// The current user's proxy comes from the same environment variables that preconfigured WinINet
// sessions use; every other field stays value-initialised.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (Injected("WinHttpGetIEProxyConfigForCurrentUser")) return FALSE;
  if (config == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
  config->proxy = Widen(ProxyVariable());
  config->proxyBypass = Widen(BypassVariable());
  return TRUE;
}

HINTERNET WinHttpOpen(const char16_t* agent, DWORD accessType, const char16_t* proxyName,
                      const char16_t* proxyBypass, DWORD /*flags*/) {
  if (Injected("WinHttpOpen")) return nullptr;
  return NewSession(false, agent, accessType, proxyName, proxyBypass);
}

// The session and arguments are checked first so that bad input gets its own error. Valid input
// then always ends in ERROR_WINHTTP_AUTODETECTION_FAILED.
BOOL WinHttpGetProxyForUrl(HINTERNET session, const char16_t* url,
                           const WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info) {
  if (Injected("WinHttpGetProxyForUrl")) return FALSE;
  if (SessionOf(session, false) == nullptr) return FALSE;
  if (url == nullptr || options == nullptr || info == nullptr) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  // Neither DHCP nor DNS discovery of a configuration script exists here.
  return Failure(ERROR_WINHTTP_AUTODETECTION_FAILED);
}

// Always succeeds with a value-initialised WINHTTP_PROXY_INFO.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  if (Injected("WinHttpGetDefaultProxyConfiguration")) return FALSE;
  if (info == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  *info = WINHTTP_PROXY_INFO{};  // no machine-wide WinHTTP proxy
  return TRUE;
}

// -1 is stored as 0, and any value below -1 rejects the whole call before anything changes.
// Perform reads the values at send time, so they apply to later sends on every request of this
// session.
BOOL WinHttpSetTimeouts(HINTERNET session, int resolveMs, int connectMs, int sendMs,
                        int receiveMs) {
  if (Injected("WinHttpSetTimeouts")) return FALSE;
  Handle* handle = SessionOf(session, false);
  if (handle == nullptr) return FALSE;
  if (resolveMs < -1 || connectMs < -1 || sendMs < -1 || receiveMs < -1) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  auto value = [](int ms) { return ms < 0 ? 0u : static_cast<unsigned>(ms); };
  handle->session->resolveMs = value(resolveMs);
  handle->session->connectMs = value(connectMs);
  handle->session->sendMs = value(sendMs);
  handle->session->receiveMs = value(receiveMs);
  return TRUE;
}

// The trailing unnamed argument is ignored.
HINTERNET WinHttpConnect(HINTERNET session, const char16_t* server, INTERNET_PORT port, DWORD) {
  if (Injected("WinHttpConnect")) return nullptr;
  return NewConnection(false, session, server, port);
}

// The version, referrer and accept-type arguments are unnamed and ignored; only verb, object name
// and the secure flag matter.
HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* objectName,
                             const char16_t*, const char16_t*, const char16_t* const*,
                             DWORD flags) {
  if (Injected("WinHttpOpenRequest")) return nullptr;
  return NewRequest(false, connection, verb, objectName, flags);
}

// Only WINHTTP_OPTION_PROXY on a request handle is handled. A named proxy with a non-empty name
// overrides the session for this request; any other access type, or an empty name, clears an
// earlier override so the session decides again.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
  if (Injected("WinHttpSetOption")) return FALSE;
  Request* r = RequestOf(handle, false);
  if (r == nullptr) return FALSE;
  if (option != WINHTTP_OPTION_PROXY) return Failure(ERROR_NOT_SUPPORTED);
  if (buffer == nullptr || length < sizeof(WINHTTP_PROXY_INFO)) {
    return Failure(ERROR_INSUFFICIENT_BUFFER);
  }
  const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(buffer);
  r->namedProxy = info->dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !info->proxy.empty();
  r->proxy = r->namedProxy ? Narrow(info->proxy) : std::string();
  r->proxyBypass = r->namedProxy ? Narrow(info->proxyBypass) : std::string();
  return TRUE;
}

// Before a send this is the URL that will be asked for; after one it is the URL that answered.
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length) {
  if (Injected("WinHttpQueryOption")) return FALSE;
  Request* r = RequestOf(handle, false);
  if (r == nullptr) return FALSE;
  if (option != WINHTTP_OPTION_URL) return Failure(ERROR_NOT_SUPPORTED);
  return UrlOption(r, buffer, length);
}

// modifiers is ignored; AddHeaders always appends.
BOOL WinHttpAddRequestHeaders(HINTERNET request, const char16_t* headers, DWORD length,
                              DWORD /*modifiers*/) {
  if (Injected("WinHttpAddRequestHeaders")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  return AddHeaders(r, headers, length);
}

// Exactly one scheme bit and one target are accepted. Setting them again replaces the earlier
// credentials for that target, with the old password zeroed first.
BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, const char16_t* userName,
                           const char16_t* password, void*) {
  if (Injected("WinHttpSetCredentials")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  const bool oneScheme =
      scheme == WINHTTP_AUTH_SCHEME_BASIC || scheme == WINHTTP_AUTH_SCHEME_NTLM ||
      scheme == WINHTTP_AUTH_SCHEME_PASSPORT || scheme == WINHTTP_AUTH_SCHEME_DIGEST ||
      scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE;
  if (!oneScheme || (target != WINHTTP_AUTH_TARGET_SERVER && target != WINHTTP_AUTH_TARGET_PROXY)) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  Credentials& credentials = target == WINHTTP_AUTH_TARGET_SERVER ? r->server : r->proxyCredentials;
  credentials.scheme = scheme;
  credentials.user = Utf8(userName);
  std::fill(credentials.password.begin(), credentials.password.end(), '\0');
  credentials.password = Utf8(password);
  return TRUE;
}

// Headers passed here join the request permanently, so a second send on the same handle sends them
// again. totalLength is ignored, and optionalLength is taken as the whole body.
BOOL WinHttpSendRequest(HINTERNET request, const char16_t* headers, DWORD headersLength,
                        const void* optional, DWORD optionalLength, DWORD /*totalLength*/,
                        std::uintptr_t) {
  if (Injected("WinHttpSendRequest")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  // A block is parsed only when both the pointer and the length are non-zero. A bad block fails
  // the call before anything is sent.
  if (headers != nullptr && headersLength != 0 && !AddHeaders(r, headers, headersLength)) {
    return FALSE;
  }
  return Send(r, optional, optionalLength);
}

// The exchange already ran in the send call. This only reports a failure that followed a full
// send, or refuses when no send has completed.
BOOL WinHttpReceiveResponse(HINTERNET request, void*) {
  if (Injected("WinHttpReceiveResponse")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  if (r->receiveError != 0) return Failure(r->receiveError);
  if (!r->performed) return Failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  return TRUE;
}

// The header name and index arguments are ignored; only the numeric status can be queried.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const char16_t*, void* buffer,
                         DWORD* bufferLength, DWORD*) {
  if (Injected("WinHttpQueryHeaders")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  return StatusNumber(r, infoLevel, buffer, bufferLength);
}

// Requires a completed exchange answered with 401 or 407. That status decides whether
// WWW-Authenticate or Proxy-Authenticate is read and which target is reported; only the final
// response's headers are searched.
BOOL WinHttpQueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first, DWORD* target) {
  if (Injected("WinHttpQueryAuthSchemes")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  if (supported == nullptr || first == nullptr || target == nullptr) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  if (!r->performed || (r->status != 401 && r->status != 407)) {
    return Failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  DWORD firstScheme = 0;
  bool challenged = false;
  const DWORD all =
      AuthSchemesOfHeaders(r->responseHeaders, r->status == 407, &firstScheme, &challenged);
  // No challenge at all cannot be queried; a challenge with only schemes
  // unknown here reports none.
  if (!challenged) return Failure(ERROR_WINHTTP_HEADER_NOT_FOUND);
  *supported = all;
  *first = firstScheme;
  *target = r->status == 401 ? WINHTTP_AUTH_TARGET_SERVER : WINHTTP_AUTH_TARGET_PROXY;
  return TRUE;
}

// The whole body is already in memory, so this never waits.
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available) {
  if (Injected("WinHttpQueryDataAvailable")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  return Available(r, available);
}

// Reads come from the buffered body; see Read for the end-of-data case.
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  if (Injected("WinHttpReadData")) return FALSE;
  Request* r = RequestOf(request, false);
  if (r == nullptr) return FALSE;
  return Read(r, buffer, toRead, read);
}

// Closes a handle of any kind from either API; Close does not check which API made it.
BOOL WinHttpCloseHandle(HINTERNET handle) { return Close(handle); }

// Unlike WinHttpOpen, this checks the access type, and INTERNET_OPEN_TYPE_PROXY requires a
// non-empty proxy name.
HINTERNET InternetOpenW(const char16_t* agent, DWORD accessType, const char16_t* proxy,
                        const char16_t* proxyBypass, DWORD) {
  if (Injected("InternetOpenW")) return nullptr;
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (accessType == INTERNET_OPEN_TYPE_PROXY && (proxy == nullptr || *proxy == u'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return NewSession(true, agent, accessType, proxy, proxyBypass);
}

// Only the HTTP service is accepted. The user name and password arguments are unnamed and ignored,
// so credentials must come through InternetSetOptionW.
HINTERNET InternetConnectW(HINTERNET session, const char16_t* server, INTERNET_PORT port,
                           const char16_t*, const char16_t*, DWORD service, DWORD, std::uintptr_t) {
  if (Injected("InternetConnectW")) return nullptr;
  if (service != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return NewConnection(true, session, server, port);
}

// INTERNET_FLAG_SECURE becomes WINHTTP_FLAG_SECURE, the only flag NewRequest reads; every other
// flag is dropped.
HINTERNET HttpOpenRequestW(HINTERNET connection, const char16_t* verb, const char16_t* objectName,
                           const char16_t*, const char16_t*, const char16_t* const*, DWORD flags,
                           std::uintptr_t) {
  if (Injected("HttpOpenRequestW")) return nullptr;
  return NewRequest(true, connection, verb, objectName,
                    (flags & INTERNET_FLAG_SECURE) != 0 ? WINHTTP_FLAG_SECURE : 0);
}

// The trailing modifiers argument is ignored, as in the WinHTTP variant.
BOOL HttpAddRequestHeadersW(HINTERNET request, const char16_t* headers, DWORD length, DWORD) {
  if (Injected("HttpAddRequestHeadersW")) return FALSE;
  Request* r = RequestOf(request, true);
  if (r == nullptr) return FALSE;
  return AddHeaders(r, headers, length);
}

// Runs the whole exchange. Any failure, even one after the request went out, is returned here,
// since Send keeps no receive error for WinINet.
BOOL HttpSendRequestW(HINTERNET request, const char16_t* headers, DWORD headersLength,
                      const void* optional, DWORD optionalLength) {
  if (Injected("HttpSendRequestW")) return FALSE;
  Request* r = RequestOf(request, true);
  if (r == nullptr) return FALSE;
  if (headers != nullptr && headersLength != 0 && !AddHeaders(r, headers, headersLength)) {
    return FALSE;
  }
  return Send(r, optional, optionalLength);
}

// Shares StatusNumber with WinHttpQueryHeaders, so only the numeric status code is supported.
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD*) {
  if (Injected("HttpQueryInfoW")) return FALSE;
  Request* r = RequestOf(request, true);
  if (r == nullptr) return FALSE;
  return StatusNumber(r, infoLevel, buffer, bufferLength);
}

// No dialog is shown; every call returns ERROR_CANCELLED.
DWORD InternetErrorDlg(void*, HINTERNET, DWORD, DWORD, void**) { return ERROR_CANCELLED; }

// The URL option behaves as in WinHttpQueryOption. Security flags always read back as 0, because
// no call here can set them.
BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, void* buffer, DWORD* length) {
  if (Injected("InternetQueryOptionW")) return FALSE;
  Request* r = RequestOf(handle, true);
  if (r == nullptr) return FALSE;
  if (option == INTERNET_OPTION_URL) return UrlOption(r, buffer, length);
  if (option != INTERNET_OPTION_SECURITY_FLAGS) return Failure(ERROR_NOT_SUPPORTED);
  if (buffer == nullptr || length == nullptr || *length < sizeof(DWORD)) {
    if (length != nullptr) *length = sizeof(DWORD);
    return Failure(ERROR_INSUFFICIENT_BUFFER);
  }
  const DWORD flags = 0;
  std::memcpy(buffer, &flags, sizeof flags);
  *length = sizeof(DWORD);
  return TRUE;
}

// Time-out options need a session handle, and credential options need a request handle. The buffer
// is checked before the handle, so a null buffer gives ERROR_INVALID_PARAMETER whatever the
// handle.
BOOL InternetSetOptionW(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
  if (Injected("InternetSetOptionW")) return FALSE;
  if (buffer == nullptr) return Failure(ERROR_INVALID_PARAMETER);
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_SEND_TIMEOUT ||
      option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
    Handle* session = SessionOf(handle, true);
    if (session == nullptr) return FALSE;
    if (length < sizeof(DWORD)) return Failure(ERROR_INSUFFICIENT_BUFFER);
    DWORD ms = 0;
    // memcpy reads the DWORD without relying on the buffer's alignment, and 0 is stored as given.
    std::memcpy(&ms, buffer, sizeof ms);
    (option == INTERNET_OPTION_CONNECT_TIMEOUT ? session->session->connectMs
     : option == INTERNET_OPTION_SEND_TIMEOUT  ? session->session->sendMs
                                               : session->session->receiveMs) = ms;
    return TRUE;
  }
  Request* r = RequestOf(handle, true);
  if (r == nullptr) return FALSE;
  const auto* text = static_cast<const char16_t*>(buffer);
  switch (option) {
    // Each credential part switches the scheme to kAnyScheme, letting libcurl answer whatever
    // challenge comes. The text must be terminated, because length is not used here.
    case INTERNET_OPTION_USERNAME:
      r->server.user = Utf8(text);
      r->server.scheme = kAnyScheme;
      return TRUE;
    case INTERNET_OPTION_PASSWORD:
      r->server.password = Utf8(text);
      r->server.scheme = kAnyScheme;
      return TRUE;
    case INTERNET_OPTION_PROXY_USERNAME:
      r->proxyCredentials.user = Utf8(text);
      r->proxyCredentials.scheme = kAnyScheme;
      return TRUE;
    case INTERNET_OPTION_PROXY_PASSWORD:
      r->proxyCredentials.password = Utf8(text);
      r->proxyCredentials.scheme = kAnyScheme;
      return TRUE;
    default:
      // Security flags included: certificate checks stay on.
      return Failure(ERROR_NOT_SUPPORTED);
  }
}

// The trailing flags and context arguments are ignored, and the answer is available at once.
BOOL InternetQueryDataAvailable(HINTERNET request, DWORD* available, DWORD, std::uintptr_t) {
  if (Injected("InternetQueryDataAvailable")) return FALSE;
  Request* r = RequestOf(request, true);
  if (r == nullptr) return FALSE;
  return Available(r, available);
}

// Same buffered read as WinHttpReadData, reached through a WinINet request handle.
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  if (Injected("InternetReadFile")) return FALSE;
  Request* r = RequestOf(request, true);
  if (r == nullptr) return FALSE;
  return Read(r, buffer, toRead, read);
}

// Same Close as WinHttpCloseHandle.
BOOL InternetCloseHandle(HINTERNET handle) { return Close(handle); }

// Returns 0 only with a terminated name in the buffer. POSIX may leave a truncated name
// unterminated, so the memchr check turns that case into -1.
int gethostname(char* name, int length) {
  if (name == nullptr || length <= 0) return -1;
  if (::gethostname(name, static_cast<std::size_t>(length)) != 0) return -1;
  if (std::memchr(name, '\0', static_cast<std::size_t>(length)) == nullptr) return -1;
  return 0;
}

}  // namespace xel::platform
