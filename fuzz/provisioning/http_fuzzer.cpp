// What the network and a token's stored address hand the transport and the
// reset: the reply to GetServerTime, the challenge headers of a 401 or 407
// (split into lines, as the transport keeps them), and a URL to split. All
// must take any bytes without faults, and the results must be consistent.
// The first byte chooses what the rest is: bits 0-1 = 0 the server-time
// reply, 1 server challenge lines, 3 proxy challenge lines, 2 a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"

namespace {

using namespace xel::platform;

void ServerTime(std::string_view reply) {
  const std::int64_t time = xel::provisioning::CServerRequestResponse::ReadServerTime(reply);
  if (time < -1) std::abort();
}

void Challenge(std::string_view text, bool proxy) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  DWORD first = 0;
  bool challenged = false;
  const DWORD all = AuthSchemesOfHeaders(lines, proxy, &first, &challenged);
  // The first scheme is one of those offered, and nothing is offered
  // without a challenge.
  if ((all & ~0x1Fu) != 0 || (first != 0 && (all & first) == 0) || (all != 0 && !challenged)) {
    std::abort();
  }
}

// Split as the transport splits it: buffers of 256 characters, decoded.
void Url(std::string_view text) {
  const std::u16string url = Widen(std::string(text));
  char16_t scheme[256] = {};
  char16_t host[256] = {};
  char16_t path[256] = {};
  URL_COMPONENTS parts;
  parts.lpszScheme = scheme;
  parts.dwSchemeLength = 256;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 256;
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), ICU_DECODE, &parts)) return;
  // A split URL names http or https, a host, and fits its buffers.
  if ((parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0 || parts.dwHostNameLength >= 256 ||
      parts.dwUrlPathLength >= 256 || host[parts.dwHostNameLength] != u'\0') {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0:
      ServerTime(rest);
      break;
    case 2:
      Url(rest);
      break;
    default:
      Challenge(rest, (data[0] & 2) != 0);
      break;
  }
  return 0;
}
