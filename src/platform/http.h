// WinHTTP and WinINet, as the provisioning transport calls them, over
// libcurl.
//
// Every step is a call of its own with its own failure (FALSE or a null
// handle, and the reason through GetLastError), so that a caller that
// reports each step with its own code can do so here as well. The whole
// exchange of one request runs inside its send call (libcurl performs it in
// one go); a failure is reported by the send when the request had not been
// sent in full, and by the receive (WinHttpReceiveResponse) otherwise, so a
// send failure always means nothing reached the server.
//
// libcurl's errors become the Windows numbers callers test: 12002 time-out,
// 12029 cannot connect, 12030 connection error, 12005 invalid URL, 12007
// name not resolved, 12175 (WinHTTP) or 12045 / 12038 / 12037 / 12169
// (WinINet) for a certificate that is not trusted.
//
// Proxies. "The user has a browser proxy" means that one of the standard
// proxy variables (https_proxy, HTTPS_PROXY, http_proxy, all_proxy,
// ALL_PROXY) is set; WinHttpGetIEProxyConfigForCurrentUser reports the first
// of them that is set as the proxy list and no_proxy (NO_PROXY) as the
// bypass list. Proxy auto-detection is not available (WinHttpGetProxyForUrl
// fails with 12180) and the default WinHTTP configuration is "no proxy":
// WinHTTP sessions never use the proxy variables. WinINet sessions opened
// with INTERNET_OPEN_TYPE_PRECONFIG go through that same variable's proxy,
// whichever variable it is (http_proxy included), unless no_proxy covers the
// host. A named proxy (WinHttpOpen, WinHttpSetOption, InternetOpenW) is used
// with the bypass list given with it. libcurl never reads the variables
// itself: the proxy and the bypass list are handed to it explicitly.
//
// Redirects are followed as the Windows stacks do by default: at most 10
// (more fail the exchange with 12156); a POST answered with 301, 302 or 303
// goes on as a GET without its body, one answered with 307 or 308 keeps its
// method and body; a redirect from https to http is not followed, and its
// 3xx is the final status. Server credentials go to the first host only.
// The URL the answer came from can be queried (WINHTTP_OPTION_URL,
// INTERNET_OPTION_URL).
//
// TLS trusts the system's certificate store; CURL_CA_BUNDLE or, failing
// that, SSL_CERT_FILE names another bundle. Certificate checks cannot be
// switched off.
//
// Log-on dialogs have no user interface here: InternetErrorDlg declines with
// ERROR_CANCELLED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace xel::platform {

using HINTERNET = void*;
using INTERNET_PORT = WORD;

constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_CANCELLED = 1223;

// WinHTTP errors.
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

// WinINet errors (the same numbers where the two agree).
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
constexpr DWORD ERROR_INTERNET_SEC_INVALID_CERT = 12169;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REVOKED = 12170;

// URL schemes and default ports.
constexpr int INTERNET_SCHEME_HTTP = 1;
constexpr int INTERNET_SCHEME_HTTPS = 2;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// WinHttpCrackUrl.
constexpr DWORD ICU_DECODE = 0x10000000;

struct URL_COMPONENTS {
  DWORD dwStructSize = sizeof(URL_COMPONENTS);
  char16_t* lpszScheme = nullptr;  // caller's buffers of the given lengths
  DWORD dwSchemeLength = 0;
  int nScheme = 0;
  char16_t* lpszHostName = nullptr;
  DWORD dwHostNameLength = 0;
  INTERNET_PORT nPort = 0;
  char16_t* lpszUrlPath = nullptr;
  DWORD dwUrlPathLength = 0;
  char16_t* lpszExtraInfo = nullptr;  // the query ("?..."), when asked for
  DWORD dwExtraInfoLength = 0;
};

// Access types, flags and options.
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 1;
constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 0x1;
constexpr DWORD WINHTTP_AUTH_SCHEME_NTLM = 0x2;
constexpr DWORD WINHTTP_AUTH_SCHEME_PASSPORT = 0x4;
constexpr DWORD WINHTTP_AUTH_SCHEME_DIGEST = 0x8;
constexpr DWORD WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x10;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr DWORD WINHTTP_OPTION_URL = 34;
constexpr DWORD WINHTTP_OPTION_PROXY = 38;
constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;
constexpr DWORD kLengthFromText = 0xFFFFFFFFu;  // "-1L": the headers' length is computed

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect = FALSE;
  std::u16string autoConfigUrl;  // never set: there are no configuration scripts
  std::u16string proxy;          // the proxy variable's value
  std::u16string proxyBypass;    // no_proxy
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags = 0;
  DWORD dwAutoDetectFlags = 0;
  const char16_t* lpszAutoConfigUrl = nullptr;
  BOOL fAutoLogonIfChallenged = FALSE;
};

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::u16string proxy;  // "host:port"
  std::u16string proxyBypass;
};

BOOL WinHttpCrackUrl(const char16_t* url, DWORD urlLength, DWORD flags, URL_COMPONENTS* components);
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
HINTERNET WinHttpOpen(const char16_t* agent, DWORD accessType, const char16_t* proxyName,
                      const char16_t* proxyBypass, DWORD flags);
BOOL WinHttpGetProxyForUrl(HINTERNET session, const char16_t* url,
                           const WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info);
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info);
// Time-outs in milliseconds; 0 means none (for the resolve time-out: the
// connect time-out covers it).
BOOL WinHttpSetTimeouts(HINTERNET session, int resolveMs, int connectMs, int sendMs, int receiveMs);
HINTERNET WinHttpConnect(HINTERNET session, const char16_t* server, INTERNET_PORT port,
                         DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* objectName,
                             const char16_t* version, const char16_t* referrer,
                             const char16_t* const* acceptTypes, DWORD flags);
// WINHTTP_OPTION_PROXY with a WINHTTP_PROXY_INFO is the only option.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length);
// WINHTTP_OPTION_URL of a request: before a send the URL asked for, after
// it the URL the answer came from (after redirects), as UTF-16 with its
// terminator into `buffer` of `*length` bytes; `*length` becomes the
// length in bytes without the terminator, or the size needed
// (ERROR_INSUFFICIENT_BUFFER).
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length);
// Header lines separated by CR and/or LF; empty lines are skipped.
BOOL WinHttpAddRequestHeaders(HINTERNET request, const char16_t* headers, DWORD length,
                              DWORD modifiers);
BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, const char16_t* userName,
                           const char16_t* password, void* params);
BOOL WinHttpSendRequest(HINTERNET request, const char16_t* headers, DWORD headersLength,
                        const void* optional, DWORD optionalLength, DWORD totalLength,
                        std::uintptr_t context);
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
// WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER into a DWORD.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const char16_t* name, void* buffer,
                         DWORD* bufferLength, DWORD* index);
// The schemes of the WWW-Authenticate (401) or Proxy-Authenticate (407)
// headers of the last response.
BOOL WinHttpQueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first, DWORD* target);
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
BOOL WinHttpCloseHandle(HINTERNET handle);

// WinINet.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_USERNAME = 28;
constexpr DWORD INTERNET_OPTION_PASSWORD = 29;
constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;
constexpr DWORD INTERNET_OPTION_URL = 34;
constexpr DWORD INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr DWORD INTERNET_OPTION_PROXY_PASSWORD = 44;
constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;

HINTERNET InternetOpenW(const char16_t* agent, DWORD accessType, const char16_t* proxy,
                        const char16_t* proxyBypass, DWORD flags);
HINTERNET InternetConnectW(HINTERNET session, const char16_t* server, INTERNET_PORT port,
                           const char16_t* userName, const char16_t* password, DWORD service,
                           DWORD flags, std::uintptr_t context);
HINTERNET HttpOpenRequestW(HINTERNET connection, const char16_t* verb, const char16_t* objectName,
                           const char16_t* version, const char16_t* referrer,
                           const char16_t* const* acceptTypes, DWORD flags, std::uintptr_t context);
BOOL HttpAddRequestHeadersW(HINTERNET request, const char16_t* headers, DWORD length,
                            DWORD modifiers);
BOOL HttpSendRequestW(HINTERNET request, const char16_t* headers, DWORD headersLength,
                      const void* optional, DWORD optionalLength);
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength,
                    DWORD* index);
// Always ERROR_CANCELLED: there is no one to ask.
DWORD InternetErrorDlg(void* window, HINTERNET request, DWORD error, DWORD flags, void** data);
// The URL of a request reads as WINHTTP_OPTION_URL does. Security flags
// read as 0. Setting them is refused (ERROR_NOT_SUPPORTED):
// certificate checks are never switched off. The time-outs (milliseconds)
// and the server and proxy credentials can be set.
BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, void* buffer, DWORD* length);
BOOL InternetSetOptionW(HINTERNET handle, DWORD option, const void* buffer, DWORD length);
BOOL InternetQueryDataAvailable(HINTERNET request, DWORD* available, DWORD flags,
                                std::uintptr_t context);
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
BOOL InternetCloseHandle(HINTERNET handle);

// The schemes (WINHTTP_AUTH_SCHEME_* bits) that the WWW-Authenticate lines
// (or, with `proxy`, the Proxy-Authenticate lines) among `headerLines`
// ("Name: value") offer, and the first of them in `*first`. What
// WinHttpQueryAuthSchemes reports; 0 when none is offered. `*challenged`
// (when given) tells whether there was any such line.
DWORD AuthSchemesOfHeaders(const std::vector<std::string>& headerLines, bool proxy, DWORD* first,
                           bool* challenged = nullptr);

// Whether the bypass list `bypassList` (no_proxy's form: names and
// addresses separated by commas or blanks, "*" for all) covers `host`, by
// the rules libcurl applies: a name covers itself and its subdomains, an
// address itself or, with "/bits", its network.
bool ProxyBypassCovers(std::string_view bypassList, std::string_view host);

// The proxy a WinINet request with the preconfigured settings goes through
// to `host`: the proxy variable's value; empty when none is set or no_proxy
// covers the host.
std::string PreconfiguredProxyFor(std::string_view host);

// Winsock's gethostname: the host name, NUL-terminated, into `name` of
// `length` bytes. 0 on success, -1 (too small a buffer, no name) otherwise.
int gethostname(char* name, int length);

// The most a response body may hold (both paths); a longer one fails the
// exchange as an invalid server response instead of exhausting memory.
constexpr std::size_t kMaxHttpResponseBytes = 8 * 1024 * 1024;

// For tests only. Every time-out the transport sets (WinHTTP and WinINet)
// is cut to at most `ms` (0 restores the given time-outs), so that tests of
// silent servers end quickly. Process-wide.
void SetHttpTimeoutCapForTesting(unsigned ms);

// For tests only. Makes the named step (the function's name, for example
// "WinHttpSetTimeouts" or "InternetReadFile") fail with `error` on every
// call until it is cleared with an empty name. Process-wide.
void SetHttpFailureForTesting(const std::string& function, DWORD error);

}  // namespace xel::platform
