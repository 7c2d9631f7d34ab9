/*
 * Sends one HTTP request, a POST of a zero-terminated body or a GET when the body is empty, and
 * returns the body of a 200 answer in a zero-terminated C-heap buffer that the caller owns. When
 * the caller names a proxy, or the current user's Internet settings name a proxy or an auto-config
 * URL, the request goes through WinInet; otherwise it goes through WinHTTP with a proxy found by
 * auto-detection. Both paths make at most six sends. Handles closes every handle on every return,
 * and Body wipes received bytes. The result is a kHttp code, or the HTTP status itself for an
 * answer other than 200; Answer clears the last error for those outcomes.
 */
#include "provisioning/http_transport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "log/nq_log.h"
#include "platform/crypt.h"
#include "platform/http.h"
#include "platform/text.h"

namespace xel::provisioning {

namespace {

using namespace platform;  // the WinHTTP and WinINet names read as they do on Windows

// Headers added to a request when the caller passes none.
constexpr char16_t kDefaultHeaders[] = u"Content-Type:text/xml\n\r";
// Room in characters for each of the scheme, host and path that WinHttpCrackUrl writes; a part
// that does not fit makes cracking fail, and the call returns kHttpCrackUrl.
constexpr DWORD kUrlPartChars = 256;
// Sixty seconds each for the resolve, connect, send and receive timeouts on the WinHTTP path.
constexpr int kTimeoutMs = 60000;
// Sends per exchange on either path; each answered 401 or 407 challenge uses one.
constexpr int kMaxAttempts = 6;
// How many ERROR_IO_PENDING results a data-available query may give before the read is treated as
// failed.
constexpr int kMaxPendingQueries = 2000;
// Bytes read per InternetReadFile call, which is also the size of the stack buffer that is wiped
// after use.
constexpr DWORD kWinInetChunk = 4095;
// Together with the minor number, this gives the WinInet user agent "InetURL/1.0 (Windows NT
// 10.0)".
constexpr DWORD kWindowsMajor = 10;
constexpr DWORD kWindowsMinor = 0;
// Capacity in char16_t of the URL read for the log; the query call is given this capacity in
// bytes.
constexpr std::size_t kMaxLoggedUrl = 2048;

// One line on the "UTILS" channel from the caller's position.
template <class... A>
void Log(log::CNQLog* log, const char16_t* level, log::SourceFormat format, const A&... args) {
  // Logging is optional: with a null log, nothing is written.
  if (log != nullptr) log->Log(XEL_LOG_AT(format.where), u"UTILS", level, format.text, args...);
}

// Closes the handles it holds on every path, keeping the last error of the
// step that failed.
class Handles {
 public:
  explicit Handles(bool wininet) : wininet_(wininet) {}
  // Closes the request, then the connection, then the session, so each child closes before its
  // parent. Closing can overwrite the last error, so it is saved first and restored afterwards.
  ~Handles() {
    const DWORD error = GetLastError();
    for (HINTERNET h : {request, connection, session}) {
      if (h == nullptr) continue;
      if (wininet_) {
        InternetCloseHandle(h);
      } else {
        WinHttpCloseHandle(h);
      }
    }
    SetLastError(error);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;

 private:
  bool wininet_;
};

// A growing body whose bytes are wiped when it goes: a shared-secret
// response carries the token's secret.
struct Body {
  std::string bytes;
  // Wipes the bytes before the string releases its storage, both for the whole response and for
  // each chunk read on the WinHTTP path.
  ~Body() { SecureZero(bytes.data(), bytes.size()); }
};

// The body with a terminating zero in a C-heap buffer of length + 1.
bool HandOut(const std::string& body, char** response) {
  // calloc zeroes the buffer, so the byte at index size is already the terminator and only the
  // body needs copying.
  auto* out = static_cast<char*>(std::calloc(body.size() + 1, 1));
  if (out == nullptr) return false;
  std::memcpy(out, body.data(), body.size());
  *response = out;
  return true;
}

// The scheme to answer a challenge with, in the product's order of
// preference; 0 when none of them is offered.
DWORD ChooseScheme(DWORD supported) {
  // Takes the first offered scheme in the order Negotiate, NTLM, Passport, Digest, Basic. For
  // example, supported = NTLM|Basic gives NTLM, so a server that offers both fails the
  // Basic-required check below.
  for (DWORD scheme :
       {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_PASSPORT,
        WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((supported & scheme) != 0) return scheme;
  }
  return 0;
}

// A result that is the server's answer or a rule of the protocol, not a
// failed step: no Windows error goes with it.
std::uint32_t Answer(std::uint32_t code) {
  // Callers tell a Windows failure, which keeps its error, apart from a protocol outcome, which
  // leaves ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  return code;
}

// An empty user name means there are no credentials to give, and the password is not given either.
bool HasUser(const HttpCredentials& credentials) { return credentials.UserName[0] != u'\0'; }

// The URL of a request (after a send: the one its answer came from),
// without the query, which may carry what does not belong in a log; empty
// when it cannot be read. The last error stays as it was.
std::u16string RequestUrl(HINTERNET request, bool wininet) {
  const DWORD error = GetLastError();
  char16_t buffer[kMaxLoggedUrl] = {};
  // The query takes and returns the length in bytes, so it is divided by sizeof(char16_t) to count
  // characters.
  DWORD length = sizeof buffer;
  const BOOL read = wininet ? InternetQueryOptionW(request, INTERNET_OPTION_URL, buffer, &length)
                            : WinHttpQueryOption(request, WINHTTP_OPTION_URL, buffer, &length);
  SetLastError(error);
  if (!read) return {};
  std::u16string url(buffer, length / sizeof(char16_t));
  // When there is no '?', find returns npos and substr keeps the whole URL.
  url = url.substr(0, url.find(u'?'));
  // Nor a user name and password that a redirect may carry.
  const std::size_t authority = url.find(u"://");
  if (authority != std::u16string::npos) {
    const std::size_t start = authority + 3;
    const std::size_t end = url.find(u'/', start);
    const std::size_t at = url.rfind(u'@', end == std::u16string::npos ? url.size() : end);
    if (at != std::u16string::npos && at >= start) url.erase(start, at + 1 - start);
  }
  return url;
}

// Says in the log where a request went when redirects took it elsewhere.
void LogRedirect(const char16_t* routine, const std::u16string& asked, HINTERNET request,
                 bool wininet, DWORD status, log::CNQLog* log) {
  // The answering URL is logged only when it can be read and differs from the one asked for.
  const std::u16string answered = RequestUrl(request, wininet);
  if (!answered.empty() && answered != asked) {
    Log(log, u"INFO", u"%s: redirected from %s to %s, HTTP status %u", routine, asked, answered,
        status);
  }
  // A 3xx status that is still seen after the send was not followed automatically. Callers then
  // return it as their result.
  if (status >= 300 && status < 400) {
    Log(log, u"ERROR",
        u"%s: the redirect (HTTP status %u) is not followed: it leads from https to http or "
        u"names no target",
        routine, status);
  }
}

// Reads the whole body of a 200 answer on the WinHTTP path.
std::uint32_t ReadBody(HINTERNET request, Body* body, log::CNQLog* log) {
  // Each round asks how much data is waiting, where 0 means the end. It then reads that amount
  // into a fresh chunk that is wiped when the round ends, and appends it. A read of 0 bytes also
  // ends the body.
  for (;;) {
    DWORD available = 0;
    int pending = 0;
    // Pending queries are retried at once, with no pause, up to kMaxPendingQueries times. Any
    // other error fails the read.
    while (!WinHttpQueryDataAvailable(request, &available)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING || ++pending >= kMaxPendingQueries) {
        Log(log, u"ERROR",
            u"WinHttpQueryDataAvailable Failed with error %d setting error as "
            u"NQSTUTIL_ERR_WINHTTPREADDATA",
            error);
        return kHttpReadData;
      }
    }
    if (available == 0) return kHttpSuccess;
    Body chunk;
    chunk.bytes.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(request, chunk.bytes.data(), available, &read)) {
      Log(log, u"ERROR",
          u"WinHttpReadData Failed with error %d setting error as NQSTUTIL_ERR_WINHTTPREADDATA",
          GetLastError());
      return kHttpReadData;
    }
    // Checked before appending, so the body never grows past kMaxHttpResponseBytes. A WinHTTP
    // error is set so that the caller's last error shows the cause.
    if (body->bytes.size() + read > kMaxHttpResponseBytes) {
      Log(log, u"ERROR",
          u"WinHttpReadData: response longer than %u bytes, setting error as "
          u"NQSTUTIL_ERR_WINHTTPREADDATA",
          static_cast<std::uint32_t>(kMaxHttpResponseBytes));
      SetLastError(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      return kHttpReadData;
    }
    body->bytes.append(chunk.bytes.data(), read);
    if (read == 0) return kHttpSuccess;
  }
}

}  // namespace

// The password buffer is wiped in full when the credentials object goes.
HttpCredentials::~HttpCredentials() { SecureZero(Password, sizeof Password); }

std::uint32_t SendAndGetInfoOnHTTP(const char16_t* url, const char16_t* headers, const char* body,
                                   int authMode, const HttpCredentials& server,
                                   const HttpCredentials& proxy, char** response,
                                   std::uint32_t* responseLength, log::CNQLog* log,
                                   const char16_t* proxyNameAndPort) {
  Log(log, u"DEBUG", u"Entering SendAndGetInfoOnHTTP Method");
  // The outputs are cleared first, so every failing return leaves a null response and a length of
  // 0.
  if (response != nullptr) *response = nullptr;
  if (responseLength != nullptr) *responseLength = 0;
  SetLastError(ERROR_SUCCESS);
  if (url == nullptr || url[0] == u'\0') {
    Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: No URL given.");
    return Answer(kHttpNoUrl);
  }
  if (authMode != kHttpAuthBasicRequired && authMode != kHttpAuthAny) {
    Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: Invalid authentication mode %d.", authMode);
    return Answer(kHttpBadAuthMode);
  }
  // Missing outputs are reported with the empty-URL code. ERROR_INVALID_PARAMETER as the last
  // error sets this case apart from a real missing URL, which returns through Answer.
  if (response == nullptr || responseLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kHttpNoUrl;
  }

  char16_t scheme[kUrlPartChars] = {};
  char16_t host[kUrlPartChars] = {};
  char16_t path[kUrlPartChars] = {};
  URL_COMPONENTS parts;
  parts.lpszScheme = scheme;
  parts.dwSchemeLength = kUrlPartChars;
  parts.lpszHostName = host;
  parts.dwHostNameLength = kUrlPartChars;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = kUrlPartChars;
  // The query is not asked for, so it is not sent.
  if (!WinHttpCrackUrl(url, 0, ICU_DECODE, &parts)) {
    Log(log, u"ERROR", u"WinHttpCrackUrl Failed with error %d", GetLastError());
    return kHttpCrackUrl;
  }

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ieProxy;
  const bool named = proxyNameAndPort != nullptr && proxyNameAndPort[0] != u'\0';
  if (named || (WinHttpGetIEProxyConfigForCurrentUser(&ieProxy) &&
                (!ieProxy.autoConfigUrl.empty() || !ieProxy.proxy.empty()))) {
    Log(log, u"INFO", u"Proxy setting detected");
    // Only the host and path are passed on, so the WinInet path does not use the URL's port or
    // scheme.
    return SendAndGetInfoOnWinInet(host, path, headers, named ? proxyNameAndPort : u"", body,
                                   server, proxy, response, responseLength, log);
  }

  Handles h(false);
  Log(log, u"DEBUG", u"Invoking WinHttpOpen API");
  // No proxy is set on the session; a proxy discovered below is set on the request instead.
  h.session = WinHttpOpen(u"WinHTTP /1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  if (h.session == nullptr) {
    Log(log, u"ERROR",
        u"WinHttpOpen Failed with error %d setting error as NQSTUTIL_ERR_WINHTTPOPEN",
        GetLastError());
    return kHttpOpen;
  }

  WINHTTP_AUTOPROXY_OPTIONS autoProxy;
  autoProxy.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  autoProxy.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  autoProxy.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO proxyInfo;
  // Tries auto-detection through DHCP and DNS first, then the default configuration. When both
  // fail, no proxy option is set and the request goes direct.
  const bool haveProxy = WinHttpGetProxyForUrl(h.session, url, &autoProxy, &proxyInfo) ||
                         WinHttpGetDefaultProxyConfiguration(&proxyInfo);
  SetLastError(ERROR_SUCCESS);  // a failed discovery is no failure of the exchange

  if (!WinHttpSetTimeouts(h.session, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs)) {
    Log(log, u"ERROR",
        u"WinHttpSetTimeouts Failed with error %d setting error as "
        u"NQSTUTIL_ERR_WINHTTPSETTIMEOUTS",
        GetLastError());
    return kHttpSetTimeouts;
  }
  h.connection = WinHttpConnect(h.session, host, parts.nPort, 0);
  if (h.connection == nullptr) {
    Log(log, u"ERROR",
        u"WinHttpConnect Failed with error %d setting error as NQSTUTIL_ERR_WINHTTPCONNECT",
        GetLastError());
    return kHttpConnect;
  }
  // A null or empty body makes a GET with no data; otherwise the body's strlen is sent.
  const bool post = body != nullptr && body[0] != '\0';
  const DWORD bodyLength = post ? static_cast<DWORD>(std::strlen(body)) : 0;
  h.request =
      WinHttpOpenRequest(h.connection, post ? u"POST" : u"GET", path, nullptr, nullptr, nullptr,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (h.request == nullptr) {
    Log(log, u"ERROR",
        u"WinHttpOpenRequest Failed with error %d setting error as "
        u"NQSTUTIL_ERR_WINHTTPOPENREQUEST",
        GetLastError());
    return kHttpOpenRequest;
  }
  if (haveProxy &&
      !WinHttpSetOption(h.request, WINHTTP_OPTION_PROXY, &proxyInfo, sizeof proxyInfo)) {
    // A request that cannot take the proxy found for it is not sent; the
    // failure is reported as one of preparing the request.
    Log(log, u"ERROR",
        u"WinHttpSetOption Failed with error %d setting error as "
        u"NQSTUTIL_ERR_WINHTTPOPENREQUEST",
        GetLastError());
    return kHttpOpenRequest;
  }
  // Read before any send, so LogRedirect can compare it with the URL the answer came from.
  const std::u16string asked = RequestUrl(h.request, false);
  const char16_t* requestHeaders = headers != nullptr ? headers : kDefaultHeaders;
  if (!WinHttpAddRequestHeaders(h.request, requestHeaders, kLengthFromText,
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    Log(log, u"ERROR",
        u"WinHttpAddRequestHeaders Failed with error %d setting error as "
        u"NQSTUTIL_ERR_WINHTTPADDREQUESTHEADERS",
        GetLastError());
    return kHttpAddHeaders;
  }

  std::uint32_t result = kHttpSuccess;
  Body received;
  bool bodyRead = false;
  // previous holds the status of the prior attempt. The same challenge twice in a row means the
  // credentials just given were refused.
  DWORD previous = 0;
  DWORD proxyScheme = 0;
  bool firstAnswerSeen = false;
  bool finished = false;
  for (int attempt = 0; attempt < kMaxAttempts && !finished; ++attempt) {
    // After the first 407, the proxy credentials are set again before every later send.
    if (proxyScheme != 0 &&
        !WinHttpSetCredentials(h.request, WINHTTP_AUTH_TARGET_PROXY, proxyScheme, proxy.UserName,
                               proxy.Password, nullptr)) {
      Log(log, u"ERROR",
          u"WinHttpSetCredentials Failed with error %d setting error as "
          u"NQSTUTIL_ERR_WINHTTPSETCREDENTIALS",
          GetLastError());
      return kHttpSetCredentials;
    }
    if (!WinHttpSendRequest(h.request, nullptr, 0, post ? body : nullptr, bodyLength, bodyLength,
                            0)) {
      Log(log, u"ERROR",
          u"WinHttpSendRequest Failed with error %d setting error as "
          u"NQSTUTIL_ERR_WINHTTPSENDREQUEST",
          GetLastError());
      return kHttpSend;
    }
    if (!WinHttpReceiveResponse(h.request, nullptr)) {
      Log(log, u"ERROR",
          u"WinHttpReceiveResponse Failed with error %d setting error as "
          u"NQSTUTIL_ERR_WINHTTPRECEIVERESPONSE",
          GetLastError());
      return kHttpReceive;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             nullptr, &status, &size, nullptr)) {
      Log(log, u"ERROR", u"WinHttpQueryHeaders Failed with error %d", GetLastError());
      return kHttpQueryStatus;
    }
    Log(log, u"DEBUG", u"SendAndGetInfoOnHTTP: attempt %d, HTTP status %u", attempt + 1, status);
    LogRedirect(u"SendAndGetInfoOnHTTP", asked, h.request, false, status, log);
    // Proxy challenges do not count here. The first other answer decides the Basic-required check:
    // for example, 407 followed by 200 returns kHttpUnexpected200.
    if (status != 407 && !firstAnswerSeen) {
      firstAnswerSeen = true;
      if (authMode == kHttpAuthBasicRequired && status == 200) {
        Log(log, u"ERROR",
            u"SendAndGetInfoOnHTTP: the server did not ask for Basic authentication.");
        return Answer(kHttpUnexpected200);
      }
    }
    switch (status) {
      case 200:
        result = ReadBody(h.request, &received, log);
        if (result != kHttpSuccess) return result;
        bodyRead = true;
        finished = true;
        break;
      case 401:
      case 407: {
        DWORD supported = 0;
        DWORD first = 0;
        DWORD target = 0;
        if (!WinHttpQueryAuthSchemes(h.request, &supported, &first, &target)) {
          Log(log, u"ERROR", u"WinHttpQueryAuthSchemes Failed with error %d", GetLastError());
          return kHttpQueryAuthSchemes;
        }
        const DWORD chosen = ChooseScheme(supported);
        // The Basic requirement applies to server challenges (401) only, not to proxy challenges.
        if (status == 401 && authMode == kHttpAuthBasicRequired &&
            chosen != WINHTTP_AUTH_SCHEME_BASIC) {
          Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: the server does not offer Basic (%u).",
              supported);
          return Answer(kHttpBasicNotOffered);
        }
        if (chosen == 0) {
          Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: no supported authentication scheme (%u).",
              supported);
          return Answer(kHttpNoAuthScheme);
        }
        // The credentials are set before the repeat check, so a first 401 leads to a second send.
        // A second 401 in a row, such as 401 then 401, returns kHttpServerAuthTwice.
        if (status == 401) {
          if (!WinHttpSetCredentials(h.request, target, chosen, server.UserName, server.Password,
                                     nullptr)) {
            Log(log, u"ERROR",
                u"WinHttpSetCredentials Failed with error %d setting error as "
                u"NQSTUTIL_ERR_WINHTTPSETCREDENTIALS",
                GetLastError());
            return kHttpSetCredentials;
          }
          if (previous == 401) {
            Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: the server refused the credentials.");
            return Answer(kHttpServerAuthTwice);
          }
        } else {
          // The proxy scheme is kept and used at the top of the next attempt.
          proxyScheme = chosen;
          if (previous == 407) {
            Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: the proxy refused the credentials.");
            return Answer(kHttpProxyAuthTwice);
          }
        }
        break;
      }
      // Any other status, such as 404, is returned as it stands, with the last error cleared.
      default:
        Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: the server answered with status %u.", status);
        return Answer(status);
    }
    previous = status;
  }
  if (!finished) {
    // Six challenges without a final answer: the last challenge is the
    // answer, never a success without a body.
    Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: no answer after %d attempts, last status %u.",
        kMaxAttempts, previous);
    // Example: 407, 401, 407, 401, 407, 401 never repeats a challenge back to back, so after six
    // sends it returns 401.
    return Answer(previous);
  }
  SetLastError(ERROR_SUCCESS);
  // A 200 with an empty body returns success with a null response and a length of 0.
  if (bodyRead && !received.bytes.empty()) {
    // The length counts the terminating zero on this path.
    if (!HandOut(received.bytes, response)) {
      Log(log, u"ERROR", u"SendAndGetInfoOnHTTP: out of memory for the response.");
      return kHttpAssembleOutOfMemory;
    }
    *responseLength = static_cast<std::uint32_t>(received.bytes.size() + 1);
    // Only the length: a shared-secret response carries the token's secret.
    Log(log, u"DEBUG", u"SendAndGetInfoOnHTTP: response of %u bytes received.",
        static_cast<std::uint32_t>(received.bytes.size()));
  }
  return result;
}

std::uint32_t SendAndGetInfoOnWinInet(const char16_t* host, const char16_t* path,
                                      const char16_t* headers, const char16_t* proxy,
                                      const char* body, const HttpCredentials& server,
                                      const HttpCredentials& proxyCredentials, char** response,
                                      std::uint32_t* responseLength, log::CNQLog* log) {
  Log(log, u"DEBUG", u"SendAndGetInfoOnWinInet method Invoked");
  *response = nullptr;
  *responseLength = 0;
  // The version numbers are constants, not read from the system.
  const std::u16string agent =
      log::FormatW(u"InetURL/1.0 (%s %d.%d)", u"Windows NT", kWindowsMajor, kWindowsMinor);
  const bool named = proxy != nullptr && proxy[0] != u'\0';
  Handles h(true);
  // A named proxy is used as given; otherwise PRECONFIG takes the system's Internet settings.
  h.session =
      InternetOpenW(agent.c_str(), named ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_PRECONFIG,
                    named ? proxy : nullptr, nullptr, 0);
  if (h.session == nullptr) {
    Log(log, u"ERROR", u"InternetOpen  call failed with error %d", GetLastError());
    return kHttpOpen;
  }
  Log(log, u"DEBUG", u"InternetConnect method Invoked with URL %s", host);
  // Always connects to the default HTTPS port, with empty user and password strings.
  h.connection = InternetConnectW(h.session, host, INTERNET_DEFAULT_HTTPS_PORT, u"", u"",
                                  INTERNET_SERVICE_HTTP, 0, 0);
  if (h.connection == nullptr) {
    Log(log, u"ERROR",
        u"InternetConnect Failed with error %d setting error as NQSTUTIL_ERR_WINHTTPCONNECT",
        GetLastError());
    return kHttpConnect;
  }
  const bool post = body != nullptr && body[0] != '\0';
  const DWORD bodyLength = post ? static_cast<DWORD>(std::strlen(body)) : 0;
  if (post) {
    Log(log, u"DEBUG", u"Post Request with req length %d", bodyLength);
  } else {
    Log(log, u"DEBUG", u"Get Request");
  }
  // Every request is marked secure and keep-alive, whatever scheme the caller's URL had.
  h.request = HttpOpenRequestW(h.connection, post ? u"POST" : u"GET", path, nullptr, nullptr,
                               nullptr, INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION, 0);
  if (h.request == nullptr) {
    Log(log, u"ERROR",
        u"HttpOpenRequest Failed with error %d setting error as NQSTUTIL_ERR_WINHTTPOPENREQUEST",
        GetLastError());
    return kHttpOpenRequest;
  }
  const std::u16string asked = RequestUrl(h.request, true);
  const char16_t* requestHeaders = headers != nullptr ? headers : kDefaultHeaders;
  // A failure here is only logged, and the request is still sent.
  if (!HttpAddRequestHeadersW(h.request, requestHeaders, kLengthFromText, HTTP_ADDREQ_FLAG_ADD)) {
    Log(log, u"ERROR", u"HttpAddRequestHeaders failed with error %d and headerSize %d",
        GetLastError(), static_cast<DWORD>(WideLength(requestHeaders)));
  }
  // What a log-on dialog would have asked for: the caller's credentials,
  // given to the request before it is sent.
  auto give = [&](DWORD option, const char16_t* text) {
    // The size passed is in bytes and includes the terminating zero.
    if (!InternetSetOptionW(h.request, option, text,
                            static_cast<DWORD>((WideLength(text) + 1) * sizeof(char16_t)))) {
      Log(log, u"ERROR", u"InternetSetOption(%u) failed with error %d", option, GetLastError());
    }
  };
  // Server and proxy credentials are each given only when their user name is non-empty.
  if (HasUser(server)) {
    give(INTERNET_OPTION_USERNAME, server.UserName);
    give(INTERNET_OPTION_PASSWORD, server.Password);
  }
  if (HasUser(proxyCredentials)) {
    give(INTERNET_OPTION_PROXY_USERNAME, proxyCredentials.UserName);
    give(INTERNET_OPTION_PROXY_PASSWORD, proxyCredentials.Password);
  }

  BOOL sent = FALSE;
  DWORD status = 0;
  // A successful send reads the status. A 401 or 407 goes to InternetErrorDlg with the credentials
  // already set as options, and FORCE_RETRY sends again. Any other status, or a failed send, ends
  // the loop.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    sent = HttpSendRequestW(h.request, nullptr, 0, post ? body : nullptr, bodyLength);
    if (sent) {
      DWORD size = sizeof status;
      if (!HttpQueryInfoW(h.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                          &size, nullptr)) {
        Log(log, u"ERROR", u"HttpQueryInfo failed with error %d", GetLastError());
        return kHttpQueryStatus;
      }
      LogRedirect(u"SendAndGetInfoOnWinInet", asked, h.request, true, status, log);
      if ((status == 401 || status == 407) &&
          InternetErrorDlg(nullptr, h.request, ERROR_INTERNET_INCORRECT_PASSWORD,
                           FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                               FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                           nullptr) == ERROR_INTERNET_FORCE_RETRY) {
        continue;
      }
      break;
    }
    // The error is saved because logging may change it. It is restored for the failure log and the
    // kHttpSend return below.
    const DWORD error = GetLastError();
    // A certificate that is not trusted ends the exchange: sending again
    // without the check would hand the activation code and the token's
    // secret to whoever answered.
    if (error == ERROR_INTERNET_INVALID_CA) {
      Log(log, u"ERROR",
          u"HttpSendRequest failed with ERROR_INTERNET_INVALID_CA; the request is not sent "
          u"again");
    } else if (error == ERROR_INTERNET_SEC_CERT_REV_FAILED) {
      Log(log, u"ERROR",
          u"HttpSendRequest failed with ERROR_INTERNET_SEC_CERT_REV_FAILED; the request is not "
          u"sent again");
    }
    SetLastError(error);
    break;
  }
  if (!sent) {
    Log(log, u"ERROR", u"HttpSendRequest failed with error %d", GetLastError());
    return kHttpSend;
  }
  if (status != 200) {
    // An answer other than 200 (a challenge nobody could answer, an error
    // page) is the result, as on the WinHTTP path, and its body is no
    // response.
    Log(log, u"ERROR", u"SendAndGetInfoOnWinInet: the server answered with status %u.", status);
    return Answer(status);
  }

  DWORD available = 0;
  // Waits 50 ms between pending queries, up to 2000 times. Any failure is only logged, and reading
  // goes on.
  for (int pending = 0; !InternetQueryDataAvailable(h.request, &available, 0, 0);) {
    const DWORD error = GetLastError();
    Log(log, u"ERROR", u"InternetQueryDataAvailable failed with error %d", error);
    if (error != ERROR_IO_PENDING || ++pending >= kMaxPendingQueries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Body received;
  // The reservation equals the cap checked below, so the string does not need to grow within the
  // limit.
  received.bytes.reserve(kWinInetResponseBuffer);
  char chunk[kWinInetChunk];
  for (;;) {
    DWORD read = 0;
    // A failed read ends reading but keeps what was already received.
    if (!InternetReadFile(h.request, chunk, kWinInetChunk, &read)) {
      Log(log, u"ERROR", u"InternetReadFile failed with error %d", GetLastError());
      break;
    }
    if (read == 0) {
      Log(log, u"DEBUG", u"No more Data Available");
      break;
    }
    // Checked before appending, so the body never exceeds kWinInetResponseBuffer; the stack chunk
    // is wiped before returning.
    if (received.bytes.size() + read > kWinInetResponseBuffer) {
      SecureZero(chunk, sizeof chunk);
      Log(log, u"ERROR", u"Insufficient Buffer space");
      return Answer(kHttpInsufficientBuffer);
    }
    received.bytes.append(chunk, read);
  }
  SecureZero(chunk, sizeof chunk);
  // An empty 200 body returns success with a null response and a length of 0, although it is
  // logged at ERROR level.
  if (received.bytes.empty()) {
    Log(log, u"ERROR", u"No data received, returning with the specific error code");
    return Answer(kHttpSuccess);
  }
  if (!HandOut(received.bytes, response)) {
    Log(log, u"ERROR", u"NQSTUTIL_ERR_OUT_OF_MEMORY with error %d", ERROR_NOT_ENOUGH_MEMORY);
    return kHttpOutOfMemory;
  }
  *responseLength = static_cast<std::uint32_t>(received.bytes.size());
  Log(log, u"DEBUG", u"SendAndGetInfoOnWinInet: response of %u bytes received.", *responseLength);
  return Answer(kHttpSuccess);
}

}  // namespace xel::provisioning
