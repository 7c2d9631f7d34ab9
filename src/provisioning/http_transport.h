// The HTTP transport of the provisioning exchanges: one request to one URL,
// the whole response body back, and a result code of the 40000 family
// (40000 success, an HTTP status for a final answer other than 200, 401 and
// 407). After a failed step the thread's last error (platform
// GetLastError) holds that step's WinHTTP or WinINet error, which callers
// turn into their own status.
//
// A user with a browser proxy is served through WinINet, always on port
// 443 (through that proxy, unless its bypass list covers the host); everyone
// else through WinHTTP with the port of the URL. Redirects are followed by
// the platform as the Windows stacks follow them; the log says where the
// answer came from when they took the request elsewhere, and that a
// redirect was not followed when its 3xx is the answer.
#pragma once

#include <cstdint>

namespace xel::log {
class CNQLog;
}

namespace xel::provisioning {

constexpr std::uint32_t kHttpSuccess = 40000;
constexpr std::uint32_t kHttpCrackUrl = 40007;
constexpr std::uint32_t kHttpOpen = 40008;         // NQSTUTIL_ERR_WINHTTPOPEN
constexpr std::uint32_t kHttpSetTimeouts = 40009;  // NQSTUTIL_ERR_WINHTTPSETTIMEOUTS
constexpr std::uint32_t kHttpConnect = 40010;      // NQSTUTIL_ERR_WINHTTPCONNECT
constexpr std::uint32_t kHttpOpenRequest = 40011;  // NQSTUTIL_ERR_WINHTTPOPENREQUEST
constexpr std::uint32_t kHttpAddHeaders = 40013;   // NQSTUTIL_ERR_WINHTTPADDREQUESTHEADERS
constexpr std::uint32_t kHttpSend = 40014;         // NQSTUTIL_ERR_WINHTTPSENDREQUEST
constexpr std::uint32_t kHttpReceive = 40015;      // NQSTUTIL_ERR_WINHTTPRECEIVERESPONSE
constexpr std::uint32_t kHttpQueryStatus = 40016;
constexpr std::uint32_t kHttpReadData = 40018;  // NQSTUTIL_ERR_WINHTTPREADDATA
constexpr std::uint32_t kHttpQueryAuthSchemes = 40019;
constexpr std::uint32_t kHttpSetCredentials = 40020;  // NQSTUTIL_ERR_WINHTTPSETCREDENTIALS
constexpr std::uint32_t kHttpServerAuthTwice = 40021;
constexpr std::uint32_t kHttpProxyAuthTwice = 40022;
constexpr std::uint32_t kHttpNoUrl = 40024;
constexpr std::uint32_t kHttpInsufficientBuffer = 40028;
constexpr std::uint32_t kHttpOutOfMemory = 40044;  // NQSTUTIL_ERR_OUT_OF_MEMORY
constexpr std::uint32_t kHttpBadAuthMode = 40062;
constexpr std::uint32_t kHttpBasicNotOffered = 40063;
constexpr std::uint32_t kHttpUnexpected200 = 40064;
constexpr std::uint32_t kHttpNoAuthScheme = 40065;
constexpr std::uint32_t kHttpAssembleOutOfMemory = 0x8007000Eu;

// Authentication modes: 1 insists on Basic authentication by the server,
// 2 accepts whatever the first request brings.
constexpr int kHttpAuthBasicRequired = 1;
constexpr int kHttpAuthAny = 2;

// The WinINet path's response buffer: a longer response is refused.
constexpr std::uint32_t kWinInetResponseBuffer = 8197;

// A user name and a password of at most 127 characters each.
struct HttpCredentials {
  char16_t UserName[128] = {};
  char16_t Password[128] = {};
  ~HttpCredentials();
};

// Sends `body` (NUL-terminated; null or empty gives a GET, otherwise a POST
// of exactly its bytes) to `url` with `headers` (null: "Content-Type:text/xml"
// followed by LF CR). On success with a body, `*response` is a C-heap buffer
// (free) holding the body and a zero byte, and `*responseLength` the body
// length plus one on the WinHTTP path and the body length on the WinINet
// path; otherwise both are null and 0. `proxyNameAndPort` (may be null or
// empty) is a proxy the caller names for this request: it counts as the
// user's proxy setting. The credentials of a record with an empty user name
// are not used.
std::uint32_t SendAndGetInfoOnHTTP(const char16_t* url, const char16_t* headers, const char* body,
                                   int authMode, const HttpCredentials& server,
                                   const HttpCredentials& proxy, char** response,
                                   std::uint32_t* responseLength, log::CNQLog* log,
                                   const char16_t* proxyNameAndPort = nullptr);

// The WinINet path: `host` on port 443 over TLS, `path`, through the
// preconfigured proxy or through `proxy` when it is not empty. The
// credentials answer a challenge of the server or of the proxy, since no
// log-on dialog can ask for them.
std::uint32_t SendAndGetInfoOnWinInet(const char16_t* host, const char16_t* path,
                                      const char16_t* headers, const char16_t* proxy,
                                      const char* body, const HttpCredentials& server,
                                      const HttpCredentials& proxyCredentials, char** response,
                                      std::uint32_t* responseLength, log::CNQLog* log);

}  // namespace xel::provisioning
