// xelctl token and xelctl code: the user's soft tokens, all through the SDK,
// as the add-on and other SDK callers see them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "errors.h"
#include "input.h"
#include "platform/crypt.h"
#include "platform/http.h"
#include "platform/text.h"
#include "provisioning/ServerRequestResponse.h"
#include "provisioning/http_transport.h"
#include "sdk/nqsofttokensdk.h"
#include "store/token_info.h"

namespace xelctl {
namespace {

using xel::platform::Narrow;
using xel::platform::Widen;

// Help text for 'xelctl token'; RunToken accepts exactly the six sub-commands it lists, and each
// one's parser enforces the option rules given here.
const char kTokenHelp[] =
    "usage: xelctl token add FILE.xml (--activation-file FILE | --activation CODE)\n"
    "                        [--event | --time] [--ua]\n"
    "       xelctl token acquire --url URL (--activation CODE | --activation-file FILE)\n"
    "                            --prefix PREFIX [--event | --time]\n"
    "                            [--server-user U --server-password P] [--require-basic]\n"
    "                            [--proxy HOST:PORT] [--proxy-user U --proxy-password P]\n"
    "       xelctl token reset ID\n"
    "       xelctl token list\n"
    "       xelctl token info ID\n"
    "       xelctl token delete ID\n"
    "\n"
    "Manages the soft tokens in the current user's credential store, through\n"
    "the SDK.\n"
    "\n"
    "  add     adds the token of a provisioning response (FILE.xml, as the\n"
    "          service delivers it) whose secret is encrypted under the\n"
    "          activation code. --event (the default) or --time says how the\n"
    "          token counts; --ua adds a UA token instead of an XEL token (the\n"
    "          SDK refuses these as not implemented). Only one XEL token can\n"
    "          be stored. --activation-file reads the activation code from a\n"
    "          file's one line, or from standard input with -, so that it shows\n"
    "          in no process list or shell history; FILE.xml may be - as well\n"
    "          (not both). A token file may hold 1 MiB, an activation code\n"
    "          file 4 KiB.\n"
    "  acquire obtains a new XEL token from the provisioning service at URL\n"
    "          with an activation code the service gave out, and stores it.\n"
    "          PREFIX starts the new token's ID. --event (the default) or --time\n"
    "          chooses the kind of token. --server-user and --server-password\n"
    "          answer the service's log-on challenge (--require-basic insists\n"
    "          that the service asks for Basic authentication first);\n"
    "          --proxy sends the request through an HTTP proxy (then always to\n"
    "          port 443 of the URL's host), and --proxy-user and\n"
    "          --proxy-password answer the proxy's challenge. A proxy variable\n"
    "          (https_proxy, http_proxy, all_proxy) has the same effect as\n"
    "          --proxy; a host that no_proxy covers is then reached straight,\n"
    "          still on port 443. Redirects are followed (at most 10, never\n"
    "          from https to http). HTTPS trusts the system's certificates, or\n"
    "          the bundle CURL_CA_BUNDLE or SSL_CERT_FILE names.\n"
    "  reset   re-aligns a time-based token with the clock of the service it\n"
    "          was acquired from.\n"
    "  list    lists every stored token: its ID and issuer.\n"
    "  info    prints a token's attributes.\n"
    "  delete  deletes a token from the store.\n"
    "\n"
    "example (a local xel-provisioning-service, see its --help):\n"
    "  xelctl token acquire --url http://127.0.0.1:8800/provisioning \\\n"
    "      --activation 4711-0815 --prefix DEMO\n"
    "\n"
    "example (the sample token of the examples folder):\n"
    "  xelctl token add examples/sample-token.xml --activation 4721-9034-5518\n"
    "  echo 4721-9034-5518 | xelctl token add examples/sample-token.xml \\\n"
    "      --activation-file -\n"
    "  xelctl code\n";

// Help text for 'xelctl code'; RunCode accepts no argument or one ID.
const char kCodeHelp[] =
    "usage: xelctl code [ID]\n"
    "\n"
    "Prints the next security code of the XEL token (or of the token with the\n"
    "given ID) and advances its stored counter, as signing in would.\n";

// Where the SDK's resource library is: $XEL_RESOURCE_DIR, the installed
// folder, or the build folder.
std::u16string ResourceDirectory() {
  // A set but empty XEL_RESOURCE_DIR is ignored; otherwise the installed folder wins only when its
  // resource library file is actually there, and the build folder is the fallback without any
  // check.
  if (const char* dir = std::getenv("XEL_RESOURCE_DIR"); dir && *dir) return Widen(dir);
  std::error_code ec;
  if (std::filesystem::exists(XEL_INSTALLED_RESOURCE_DIR "/libnqsofttokenresource0409.so", ec)) {
    return Widen(XEL_INSTALLED_RESOURCE_DIR);
  }
  return Widen(XEL_BUILD_RESOURCE_DIR);
}

std::string StatusText(const NQST_STATUS& status) {
  // Desc may be empty; then only the codes are shown, e.g. "AppErr 19308, SysErr 0", otherwise
  // they follow the text in parentheses.
  std::string text = Narrow(status.Desc);
  std::string codes =
      "AppErr " + std::to_string(status.AppErr) + ", SysErr " + std::to_string(status.SysErr);
  return text.empty() ? codes : text + " (" + codes + ")";
}

// The SDK's text, or the cause its system error names, with both codes.
int SdkFailure(const std::string& what, const NQST_STATUS& status) {
  // A known system error replaces the SDK's own description; the two numeric codes are printed in
  // both cases.
  const std::string cause = ExplainSystemError(static_cast<std::uint32_t>(status.SysErr));
  if (cause.empty()) return Fail(what + ": " + StatusText(status));
  return Fail(what + ": " + cause + " (AppErr " + std::to_string(status.AppErr) + ", SysErr " +
              std::to_string(status.SysErr) + ")");
}

// Takes ownership of a string the SDK allocated: it is narrowed and then released with std::free,
// so each SDK string must pass through Take or be freed directly exactly once; null yields an
// empty string.
std::string Take(char16_t* text) {
  if (text == nullptr) return {};
  std::string out = Narrow(text);
  std::free(text);
  return out;
}

// One initialised SDK provider for the length of a command.
class Session {
 public:
  // params_ points into resourceDir_ and providers_ into data_, so a Session must stay where it is
  // while open; Open fills one OTP provider and counts the session as open only when AppErr is 0.
  bool Open() {
    resourceDir_ = ResourceDirectory();
    data_.Version = 1;
    data_.ProviderFlag = NQST_PROVIDER_OTP;
    data_.ProviderName = NQST_OTP_PROVIDER_NAME;
    providers_[0] = &data_;
    params_.Version = 1;
    params_.ResourceDirectory = resourceDir_.c_str();
    params_.ProviderCount = 1;
    params_.Providers = providers_;
    NQSTInitialize(0, &params_, &handle_, &status_);
    open_ = status_.AppErr == 0;
    return open_;
  }
  // The provider is released only after a successful Open; the release status is not looked at.
  ~Session() {
    if (!open_) return;
    NQST_STATUS status{};
    NQSTRelease(1, &handle_, &status);
  }
  const NQST_STATUS& Status() const { return status_; }
  const NQST_PROVIDER_HANDLE* Handle() const { return &handle_; }

 private:
  std::u16string resourceDir_;
  NQST_PROVIDER_DATA data_{};
  NQST_PROVIDER_DATA* providers_[1] = {};
  NQST_INIT_PARAMS params_{};
  NQST_PROVIDER_HANDLE handle_{};
  NQST_STATUS status_{};
  bool open_ = false;
};

// One entry of a credential list: the handle the SDK calls take, and the ID and issuer already
// narrowed and freed.
struct Listed {
  uint32_t handle;
  std::string id;
  std::string issuer;
};

// The tokens the filter selects, with their credential handles. An empty
// store lists as no tokens.
bool ListTokens(Session& session, const NQST_CREDENTIAL_FILTER& filter, std::vector<Listed>* out,
                NQST_STATUS* status) {
  NQST_CREDENTIAL_LIST list{};
  // On failure nothing is appended and the list is left alone; on success tokens are appended to
  // out, which is never cleared here.
  NQSTGetCredentialList(session.Handle(), &filter, &list, status);
  if (status->AppErr != 0) return false;
  for (uint32_t i = 0; i < list.Count; ++i) {
    NQST_CREDENTIAL_ITEM* item = list.Items[i];
    // Null entries are skipped; each other entry's strings are taken (and freed) before the entry
    // itself is freed, and the item array last.
    if (item == nullptr) continue;
    out->push_back({item->CredentialHandle, Take(item->TokenId), Take(item->Issuer)});
    std::free(item);
  }
  std::free(list.Items);
  return true;
}

// The credential handle of the token with `id`, or of the XEL token when
// `id` is empty.
std::optional<Listed> FindToken(Session& session, const std::string& id, int* exitStatus) {
  NQST_CREDENTIAL_FILTER filter{};
  filter.Version = 1;
  // wide must outlive the list call, since filter.TokenId points into its buffer.
  std::u16string wide = Widen(id);
  // An empty ID, which 'code' passes without an argument and which an explicit "" argument also
  // gives, selects by usage type instead of by token ID.
  if (id.empty()) {
    filter.FilterType = 3;
    filter.UsageType = 2;
  } else {
    filter.FilterType = 2;
    filter.TokenId = wide.c_str();
  }
  std::vector<Listed> tokens;
  NQST_STATUS status{};
  if (!ListTokens(session, filter, &tokens, &status)) {
    *exitStatus = SdkFailure("listing the tokens failed", status);
    return std::nullopt;
  }
  // Both failure paths leave their exit status in *exitStatus; callers return it as it is when the
  // optional is empty. When several tokens match, the first one listed is taken.
  if (tokens.empty()) {
    *exitStatus = Fail(id.empty() ? "no XEL token is stored; add one with 'xelctl token add'"
                                  : "no token with the ID '" + id + "'");
    return std::nullopt;
  }
  return tokens.front();
}

// Wipes a secret's characters before the text is freed.
template <typename Text>
void Wipe(Text* text) {
  // The byte count scales with the character size: a u16string of 10 characters clears 20 bytes.
  // Clearing afterwards leaves the text empty for any later use.
  xel::platform::SecureZero(text->data(), text->size() * sizeof(typename Text::value_type));
  text->clear();
}

// Reads the token file as the SDK will, first without and then with the
// activation code, so that a refusal can say which of the two is at fault:
// the SDK reports both as one "not accepted". Empty when both are fine.
std::string CheckTokenFile(const std::string& name, const std::u16string& xml, std::uint32_t flags,
                           const std::string& activation) {
  using namespace xel::provisioning;
  // The reader is used only for these checks; the SDK parses the same XML again itself when the
  // token is added.
  CServerRequestResponse reader(nullptr);
  xel::store::CNQStoreError error;
  {
    // The first parse gets its own token object inside this block, so the second parse starts from
    // a fresh one.
    xel::store::CNQTokenInfoEx token;
    if (!reader.ParseResponse(xml.c_str(), flags, &token, {}, true, false, {}, &error)) {
      // A first-parse failure means the file itself is at fault, before any secret is touched, and
      // the message says which way it fails.
      switch (error.AppErr) {
        case kRespNoResponse:
          return name + ": not a token file: it is not well-formed XML";
        case kRespRefused:
          return name + ": not a token file: the service's response reports a refusal";
        default:
          return name +
                 ": not a token file: an element the token needs is missing or invalid "
                 "(error " +
                 std::to_string(error.AppErr) + ")";
      }
    }
  }
  xel::store::CNQTokenInfoEx token;
  if (!reader.ParseResponse(xml.c_str(), flags, &token, activation, false, false, {}, &error) ||
      !reader.CheckCipherDigest(token, &error)) {
    // A failed decryption and a digest mismatch are both put down to the activation code, since
    // the first parse already accepted the file's structure.
    if (error.AppErr == kRespDecryptFailed || error.AppErr == kRespDigestMismatch) {
      return "the activation code is wrong for " + name + " (nothing was added)";
    }
    if (error.AppErr == kRespIterationCountTooHigh) {
      return name + ": its secret asks for more key-derivation iterations than this client " +
             "allows (at most " + std::to_string(kMaxPbeIterations) + "; nothing was added)";
    }
    return name + ": not a token file: its encrypted secret is incomplete (error " +
           std::to_string(error.AppErr) + ")";
  }
  return {};
}

int Add(const Args& args) {
  std::string file;
  std::string activation;
  std::string activationFile;
  bool haveActivation = false;
  uint32_t flags = NQST_TOKEN_XEL;
  uint32_t kind = NQST_TOKEN_EVENT;
  // --activation and --activation-file share one slot, so giving either twice or both is a usage
  // error; of --event and --time the last one wins, and --ua swaps the XEL flag for the UA flag.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--activation" || args[i] == "--activation-file") {
      if (haveActivation) return Usage("token", "give the activation code once");
      if (i + 1 == args.size()) return Usage("token", args[i] + " needs a value");
      (args[i] == "--activation" ? activation : activationFile) = args[i + 1];
      ++i;
      haveActivation = true;
    } else if (args[i] == "--event") {
      kind = NQST_TOKEN_EVENT;
    } else if (args[i] == "--time") {
      kind = NQST_TOKEN_TIME;
    } else if (args[i] == "--ua") {
      flags = NQST_TOKEN_UA;
    } else if (args[i].starts_with("--")) {
      return Usage("token", "unknown option '" + args[i] + "'");
    } else if (file.empty()) {
      file = args[i];
    } else {
      return Usage("token", "add takes one FILE.xml");
    }
  }
  if (file.empty()) return Usage("token", "add needs FILE.xml");
  if (!haveActivation) {
    return Usage("token", "add needs --activation-file FILE or --activation CODE");
  }
  // Standard input can be read only once, so it can feed the token file or the activation code,
  // not both.
  if (file == "-" && activationFile == "-") {
    return Usage("token", "only one of FILE.xml and the activation code can be standard input");
  }
  std::string error;
  // The activation code is read before the token file; from here on each failure path wipes it
  // before returning.
  if (!activationFile.empty() &&
      !ReadSecretInput(activationFile, "activation code", &activation, &error)) {
    return Fail(error);
  }
  std::string xml;
  if (!ReadInput(file, kMaxTokenFileBytes, &xml, &error)) {
    Wipe(&activation);
    return Fail(error);
  }
  std::u16string wideXml;
  if (!xel::platform::Utf8ToUtf16(xml, &wideXml)) {
    Wipe(&activation);
    return Fail(InputName(file) + ": not UTF-8 text");
  }
  // The token file is checked locally before any SDK session is opened, so a bad file or a wrong
  // code fails with a specific message and the store is never touched.
  if (std::string problem = CheckTokenFile(InputName(file), wideXml, flags | kind, activation);
      !problem.empty()) {
    Wipe(&activation);
    return Fail(problem);
  }
  // The narrow copy is wiped as soon as the wide copy exists; the wide one is wiped right after
  // the SDK call, whether it succeeded or not.
  std::u16string wideCode = Widen(activation);
  Wipe(&activation);

  Session session;
  if (!session.Open()) {
    Wipe(&wideCode);
    return SdkFailure("the SDK could not be initialised", session.Status());
  }
  uint32_t credential = 0;
  NQST_STATUS status{};
  NQSTAddCredential(session.Handle(), flags | kind, wideCode.c_str(), wideXml.c_str(), &credential,
                    &status);
  Wipe(&wideCode);
  if (status.AppErr != 0) return SdkFailure("the token was not added", status);
  NQST_CREDENTIAL_INFO info{};
  // The info status is not checked: an ID the SDK leaves empty prints as "?". Every string field
  // is freed, the two shown ones through Take.
  NQSTGetCredentialInfo(&credential, 0, &info, &status);
  std::string id = Take(info.TokenId);
  std::string issuer = Take(info.Issuer);
  for (char16_t* text : {info.FriendlyName, info.Expiry, info.LogoMimeType, info.Logo})
    std::free(text);
  std::cout << "added token " << (id.empty() ? "?" : id)
            << (issuer.empty() ? "" : " (" + issuer + ")") << "\n";
  return 0;
}

int List(const Args& args) {
  if (!args.empty()) return Usage("token", "list takes no arguments");
  Session session;
  if (!session.Open()) return SdkFailure("the SDK could not be initialised", session.Status());
  // Only Version is set, so every other filter field is zero.
  NQST_CREDENTIAL_FILTER all{};
  all.Version = 1;  // filter type 0: every stored token
  std::vector<Listed> tokens;
  NQST_STATUS status{};
  if (!ListTokens(session, all, &tokens, &status))
    return SdkFailure("listing the tokens failed", status);
  if (tokens.empty()) {
    std::cout << "no tokens stored\n";
    return 0;
  }
  // Tab-separated, one token per line after the header; an empty store prints a note instead and
  // still exits with 0.
  std::cout << "ID\tissuer\n";
  for (const Listed& t : tokens) std::cout << t.id << "\t" << t.issuer << "\n";
  return 0;
}

int Info(const Args& args) {
  if (args.size() != 1) return Usage("token", "info takes one ID");
  Session session;
  if (!session.Open()) return SdkFailure("the SDK could not be initialised", session.Status());
  int exitStatus = 0;
  std::optional<Listed> token = FindToken(session, args[0], &exitStatus);
  if (!token) return exitStatus;
  NQST_CREDENTIAL_INFO info{};
  NQST_STATUS status{};
  NQSTGetCredentialInfo(&token->handle, 0, &info, &status);
  // All six strings are taken before the status check, so each one is freed even when reading
  // fails.
  std::string id = Take(info.TokenId), issuer = Take(info.Issuer), name = Take(info.FriendlyName),
              expiry = Take(info.Expiry), mime = Take(info.LogoMimeType), logo = Take(info.Logo);
  if (status.AppErr != 0) return SdkFailure("reading the token failed", status);
  std::cout << "ID:              " << id << "\n"
            << "issuer:          " << issuer << "\n"
            << "friendly name:   " << name << "\n"
            << "expiry:          " << expiry << "\n"
            << "credential type: "
            << (info.CredentialType == 1 ? "HOTP" : std::to_string(info.CredentialType)) << "\n"
            << "OTP delay:       " << info.OtpDelay << " s\n"
            << "last code:       " << info.SecondsSinceLastOtp << " s ago\n";
  if (!mime.empty() || !logo.empty())
    std::cout << "logo:            " << mime << ", " << logo.size() << " characters\n";
  return 0;
}

int Delete(const Args& args) {
  // The ID goes through FindToken, so a missing token fails there with its own message before any
  // delete is tried.
  if (args.size() != 1) return Usage("token", "delete takes one ID");
  Session session;
  if (!session.Open()) return SdkFailure("the SDK could not be initialised", session.Status());
  int exitStatus = 0;
  std::optional<Listed> token = FindToken(session, args[0], &exitStatus);
  if (!token) return exitStatus;
  NQST_STATUS status{};
  NQSTDeleteCredential(&token->handle, &status);
  if (status.AppErr != 0) return SdkFailure("the token was not deleted", status);
  std::cout << "deleted token " << token->id << "\n";
  return 0;
}

// Reason codes of xel-provisioning-service's refusals.
std::string ExplainReasonCode(std::int32_t reason) {
  // Any code outside the four known ones falls back to a generic refusal; ExplainProvisioning
  // appends the code itself in hex.
  switch (reason) {
    case 0x0101:
      // The service answers a used code as an unknown one.
      return "the service does not know the activation code, or it has been used already";
    case 0x0102:
      return "the activation code has been used already";
    case 0x0103:
      return "the service could not read the request";
    case 0x0104:
      return "the service does not support the token's algorithm";
    default:
      return "the service refused the request";
  }
}

// How a request to the service travels: through `proxy` (empty: straight
// to the host), and with `port443` to port 443 of the URL's host whatever
// port the URL names (the path of a user with a proxy).
struct Route {
  std::string proxy;
  bool port443 = false;
};

// The host of a URL; empty when it is no URL.
std::string HostOf(const std::string& url) {
  using namespace xel::platform;
  // The host lands in this 256-character buffer; a URL WinHttpCrackUrl rejects gives an empty
  // host.
  char16_t host[256] = {};
  URL_COMPONENTS parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  const std::u16string wide = Widen(url);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return {};
  return Narrow(host);
}

// The route the transport takes: the proxy given, or with a proxy variable
// set, the proxy it names unless no_proxy covers the URL's host (as the
// transport decides it).
Route RouteTo(const std::string& url, const std::string& given) {
  // A proxy is named without the user name and password it may carry.
  auto shown = [](std::string proxy) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = proxy.rfind('@');
    if (at != std::string::npos && at >= start) proxy.erase(start, at + 1 - start);
    return proxy;
  };
  // A given --proxy always means a proxy route to port 443, with no no_proxy check.
  if (!given.empty()) return {shown(given), true};
  // The first set, non-empty variable in this order decides that a proxy setup is in effect; which
  // proxy is used, or none when no_proxy covers the host, comes from PreconfiguredProxyFor.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      // port443 is true even when PreconfiguredProxyFor returns no proxy, which is the no_proxy
      // case the CANNOT_CONNECT message below describes.
      return {shown(xel::platform::PreconfiguredProxyFor(HostOf(url))), true};
    }
  }
  return {};
}

// Whether `code` is one of the response reader's own codes.
bool IsReaderCode(std::uint32_t code) {
  // The bounds exclude kRespSuccess and include kRespIterationCountTooHigh; ExplainProvisioning
  // uses this to tell the reader's codes apart from the service's reason codes in SysErr.
  return code > static_cast<std::uint32_t>(xel::provisioning::kRespSuccess) &&
         code <= static_cast<std::uint32_t>(xel::provisioning::kRespIterationCountTooHigh);
}

// What went wrong in an exchange with the provisioning service, from the
// SDK status (its SysErr keeps the transport's error, the HTTP status or
// the service's reason code); empty when there is nothing more specific.
std::string ExplainProvisioning(const NQST_STATUS& status, const std::string& url,
                                const Route& route) {
  using namespace xel::platform;
  using namespace xel::provisioning;
  const auto sysErr = static_cast<std::uint32_t>(status.SysErr);
  const std::string& proxy = route.proxy;
  // Through a proxy, the connection and the name are the proxy's; the
  // proxy itself connects to port 443 of the URL's host.
  if (!proxy.empty() && status.AppErr != 19308) {
    switch (sysErr) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "the host name of the proxy '" + proxy + "' cannot be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "nothing answers at the proxy '" + proxy + "'";
      case 407:
        return "the proxy '" + proxy + "' wants a user and password (--proxy-user, " +
               "--proxy-password) or refused those given";
      case 502:
      case 503:
      case 504:
        return "the proxy '" + proxy + "' could not reach the service (through a proxy the " +
               "request goes to port 443 of the URL's host; HTTP status " + std::to_string(sysErr) +
               ")";
      default:
        break;
    }
  }
  // Transport errors and HTTP statuses with a fixed meaning are checked next, whatever the AppErr;
  // only when none matches does the AppErr decide below.
  switch (sysErr) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "'" + url + "' is not a valid http or https URL";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name of '" + url + "' cannot be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      // Through a proxy variable the request goes to port 443 even with no proxy in use, so the
      // message names that port instead of the URL's.
      if (route.port443) {
        return "nothing answers at port 443 of the host of '" + url +
               "' (with a proxy variable set the request goes to port 443, and no_proxy covers "
               "this host)";
      }
      return "nothing answers at '" + url + "' (is the provisioning service running?)";
    case ERROR_WINHTTP_TIMEOUT:
      return "the provisioning service at '" + url + "' did not answer in time";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to '" + url + "' broke off";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "the service at '" + url + "' redirects more than 10 times";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_INTERNET_SEC_INVALID_CERT:
      return "no secure connection to '" + url +
             "': the service's certificate is not trusted or does not fit its name (a private "
             "certificate authority can be named with CURL_CA_BUNDLE), or it does not speak "
             "HTTPS";
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
      return "the service's certificate is not trusted or does not fit its name (a private "
             "certificate authority can be named with CURL_CA_BUNDLE)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the service's answer is not valid HTTP or is too long";
    case kHttpCrackUrl:
      return "'" + url + "' is not a valid http or https URL";
    case kHttpServerAuthTwice:
      return "the service refused the server user and password";
    case kHttpProxyAuthTwice:
      return "the proxy refused the proxy user and password";
    case kHttpBasicNotOffered:
      return "the service does not offer Basic authentication";
    case kHttpUnexpected200:
      return "the service did not ask for authentication (--require-basic)";
    case kHttpNoAuthScheme:
      return "the service asks for an authentication scheme this client does not have";
    case kHttpInsufficientBuffer:
      return "the service's answer is too long";
    case 429:
      return "the service takes no activation attempts for a while after too many failed ones "
             "(HTTP status 429): try again later";
    default:
      break;
  }
  switch (status.AppErr) {
    case 19308:  // the response cannot be used
      // SysErr is read as signed here so that the reader's codes compare as they are declared.
      switch (static_cast<std::int32_t>(sysErr)) {
        case 0:  // the provider's mark of a refusal whose reason code it cannot pass on
          return "the service refused the request with a reason code that is no number this "
                 "client can show (the SDK log, when switched on, has its text)";
        case kRespRefused:
          return "the service's answer does not belong to this request";
        case kRespNoResponse:
          return "the service's answer is not XML (is '" + url + "' a provisioning service?)";
        case kRespDecryptFailed:
        case kRespDigestMismatch:
          return "the token's secret could not be decrypted with the activation code";
        case kRespIterationCountTooHigh:
          return "the service protects the token's secret with more key-derivation iterations "
                 "than this client allows (at most " +
                 std::to_string(kMaxPbeIterations) +
                 "); that is no fault of the activation code, which the service may count as "
                 "used";
        case kRespMissing:
          return "the service's answer lacks an element a token needs";
        case kRespTextConversion:
        case kRespValueConversion:
          return "the service's answer holds text or a number this client cannot read";
        default:
          break;
      }
      // What is left, if it is no reader code and fits 16 bits, is taken as the service's reason
      // code: SysErr 0x0102 gives "the activation code has been used already (reason code 0102)".
      // Larger values give no explanation, and SdkFailure's plain text is used.
      if (!IsReaderCode(sysErr) && sysErr <= 0xFFFF) {
        char code[16];
        std::snprintf(code, sizeof code, "%04X", sysErr);
        return ExplainReasonCode(status.SysErr) + " (reason code " + code + ")";
      }
      return {};
    case 19319:  // another transport failure: an HTTP status
      // 404 gets its own hint, 3xx is a redirect that was not followed, and any other status from
      // 100 to 599 is reported as it is, e.g. 500 gives "the service answered with HTTP status
      // 500".
      if (sysErr == 404) return "the service has no page at '" + url + "' (check the URL's path)";
      if (sysErr >= 300 && sysErr < 400) {
        return "the service at '" + url + "' redirects with HTTP status " + std::to_string(sysErr) +
               ", and the redirect is not followed (it leads from https to http or names no "
               "target)";
      }
      if (sysErr >= 100 && sysErr < 600) {
        return "the service answered with HTTP status " + std::to_string(sysErr);
      }
      return {};
    default:
      return {};
  }
}

int ProvisioningFailure(const std::string& what, const NQST_STATUS& status, const std::string& url,
                        const std::string& proxy = {}) {
  // The route is worked out again from the URL and the given proxy; Reset passes no proxy, so only
  // the proxy variables count there.
  const std::string cause = ExplainProvisioning(status, url, RouteTo(url, proxy));
  if (cause.empty()) return SdkFailure(what, status);
  return Fail(what + ": " + cause + " (AppErr " + std::to_string(status.AppErr) + ", SysErr " +
              std::to_string(status.SysErr) + ")");
}

// One entry of the acquire parameter list; false when the value is longer
// than the list's 127 characters.
bool AddParam(std::vector<NQST_PARAM>* params, const char16_t* key, const std::string& value) {
  const std::u16string wide = Widen(value);
  // The length is checked on the UTF-16 text, the form the SDK receives, not on the UTF-8 bytes.
  if (wide.size() > 127) return false;
  NQST_PARAM param{};
  // The zero-initialised param leaves the characters after the copied key and value zero, which
  // ends both strings.
  std::copy(key, key + std::char_traits<char16_t>::length(key), param.Key);
  std::copy(wide.begin(), wide.end(), param.Value);
  params->push_back(param);
  return true;
}

int Acquire(const Args& args) {
  std::string url, activation, activationFile, prefix;
  std::string serverUser, serverPassword, proxy, proxyUser, proxyPassword;
  bool haveActivation = false;
  bool requireBasic = false;
  uint32_t kind = NQST_TOKEN_EVENT;
  struct Value {
    const char* name;
    std::string* target;
  };
  const Value values[] = {{"--url", &url},
                          {"--prefix", &prefix},
                          {"--server-user", &serverUser},
                          {"--server-password", &serverPassword},
                          {"--proxy", &proxy},
                          {"--proxy-user", &proxyUser},
                          {"--proxy-password", &proxyPassword}};
  // An option taking a value always consumes the next argument; repeating one of the table's
  // options keeps the last value, while a second activation option is refused.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const Value* value = nullptr;
    for (const Value& v : values) {
      if (a == v.name) value = &v;
    }
    if (value != nullptr || a == "--activation" || a == "--activation-file") {
      if (i + 1 == args.size()) return Usage("token", a + " needs a value");
      if (a == "--activation" || a == "--activation-file") {
        if (haveActivation) return Usage("token", "give the activation code once");
        haveActivation = true;
        (a == "--activation" ? activation : activationFile) = args[++i];
      } else {
        *value->target = args[++i];
      }
    } else if (a == "--event") {
      kind = NQST_TOKEN_EVENT;
    } else if (a == "--time") {
      kind = NQST_TOKEN_TIME;
    } else if (a == "--require-basic") {
      requireBasic = true;
    } else {
      return Usage("token", "acquire: unknown argument '" + a + "'");
    }
  }
  if (url.empty()) return Usage("token", "acquire needs --url URL");
  if (prefix.empty()) return Usage("token", "acquire needs --prefix PREFIX");
  if (!haveActivation) {
    return Usage("token", "acquire needs --activation CODE or --activation-file FILE");
  }
  // User and password must come in pairs, and proxy credentials need an explicit --proxy; a proxy
  // found only through the variables cannot take credentials here.
  if (serverUser.empty() != serverPassword.empty()) {
    return Usage("token", "--server-user and --server-password go together");
  }
  if (proxyUser.empty() != proxyPassword.empty()) {
    return Usage("token", "--proxy-user and --proxy-password go together");
  }
  if (!proxyUser.empty() && proxy.empty()) {
    return Usage("token", "--proxy-user needs --proxy HOST:PORT");
  }
  std::string error;
  if (!activationFile.empty() &&
      !ReadSecretInput(activationFile, "activation code", &activation, &error)) {
    return Fail(error);
  }
  // Unlike add, acquire refuses an empty activation code before any request is made.
  if (activation.empty()) {
    return Usage("token", "the activation code is empty");
  }
  std::vector<NQST_PARAM> params;
  // The && chain stops at the first value that is too long, so later parameters are not added;
  // ProvSiteAuthSchema is always last, with "1" for --require-basic and "2" otherwise.
  const bool fits =
      AddParam(&params, u"TokenPrefix", prefix) &&
      (serverUser.empty() || (AddParam(&params, u"ServerUserID", serverUser) &&
                              AddParam(&params, u"ServerPassword", serverPassword))) &&
      (proxy.empty() || AddParam(&params, u"ProxyNameAndPort", proxy)) &&
      (proxyUser.empty() || (AddParam(&params, u"ProxyServerUserID", proxyUser) &&
                             AddParam(&params, u"ProxyServerPassword", proxyPassword))) &&
      AddParam(&params, u"ProvSiteAuthSchema", requireBasic ? "1" : "2");
  // The passwords now live on in params; the string copies are wiped whether or not everything
  // fit.
  Wipe(&serverPassword);
  Wipe(&proxyPassword);
  // params holds the passwords, so every exit after this point zeroes the whole array.
  auto wipeParams = [&] {
    xel::platform::SecureZero(params.data(), params.size() * sizeof(NQST_PARAM));
  };
  if (!fits) {
    wipeParams();
    Wipe(&activation);
    return Usage("token",
                 "the prefix, user names, passwords and proxy hold at most 127 characters");
  }
  std::u16string wideCode = Widen(activation);
  Wipe(&activation);
  const std::u16string wideUrl = Widen(url);

  Session session;
  if (!session.Open()) {
    wipeParams();
    Wipe(&wideCode);
    return SdkFailure("the SDK could not be initialised", session.Status());
  }
  // The list points into params, which must not grow until the acquire call returns.
  NQST_PARAM_LIST list{static_cast<uint32_t>(params.size()), params.data()};
  uint32_t credential = 0;
  NQST_STATUS status{};
  // Acquire always asks for an XEL token; only the counting kind comes from the options.
  NQSTAcquireCredential(session.Handle(), NQST_TOKEN_XEL | kind, wideUrl.c_str(), wideCode.c_str(),
                        &list, &credential, &status);
  wipeParams();
  Wipe(&wideCode);
  // The URL and the given proxy are passed on so that the failure can be explained in terms of the
  // route the request took.
  if (status.AppErr != 0) return ProvisioningFailure("no token was acquired", status, url, proxy);
  NQST_CREDENTIAL_INFO info{};
  NQSTGetCredentialInfo(&credential, 0, &info, &status);
  std::string id = Take(info.TokenId);
  std::string issuer = Take(info.Issuer);
  for (char16_t* text : {info.FriendlyName, info.Expiry, info.LogoMimeType, info.Logo})
    std::free(text);
  std::cout << "acquired " << (kind == NQST_TOKEN_TIME ? "time-based" : "event-based") << " token "
            << (id.empty() ? "?" : id) << (issuer.empty() ? "" : " (" + issuer + ")") << "\n";
  return 0;
}

int Reset(const Args& args) {
  if (args.size() != 1) return Usage("token", "reset takes one ID");
  Session session;
  if (!session.Open()) return SdkFailure("the SDK could not be initialised", session.Status());
  int exitStatus = 0;
  std::optional<Listed> token = FindToken(session, args[0], &exitStatus);
  if (!token) return exitStatus;
  NQST_CREDENTIAL_INFO info{};
  NQST_STATUS status{};
  // The friendly name is taken as the service URL for the messages; every other string is freed
  // unread.
  NQSTGetCredentialInfo(&token->handle, 0, &info, &status);
  const std::string url = Take(info.FriendlyName);
  for (char16_t* text : {info.TokenId, info.Issuer, info.Expiry, info.LogoMimeType, info.Logo})
    std::free(text);
  // status is reused, so the info call's result is overwritten and only the reset's status
  // decides.
  NQSTResetCredential(&token->handle, &status);
  if (status.AppErr != 0) {
    // AppErr 19298 gets its own message; every other failure is explained as an exchange with the
    // service at url.
    if (status.AppErr == 19298) {
      return Fail("the token was not reset: only time-based tokens can be reset (AppErr 19298)");
    }
    return ProvisioningFailure("the token was not reset", status, url);
  }
  std::cout << "reset token " << token->id << " to the clock of " << url << "\n";
  return 0;
}

int RunToken(const Args& args) {
  if (args.empty()) {
    return Usage("token", "missing sub-command (add, acquire, reset, list, info or delete)");
  }
  // Each sub-command gets only the arguments after its own name.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return Add(rest);
  if (args[0] == "acquire") return Acquire(rest);
  if (args[0] == "reset") return Reset(rest);
  if (args[0] == "list") return List(rest);
  if (args[0] == "info") return Info(rest);
  if (args[0] == "delete") return Delete(rest);
  return Usage("token", "unknown sub-command '" + args[0] + "'");
}

int RunCode(const Args& args) {
  if (args.size() > 1) return Usage("code", "takes at most one ID");
  Session session;
  if (!session.Open()) return SdkFailure("the SDK could not be initialised", session.Status());
  int exitStatus = 0;
  // Without an argument FindToken selects the XEL token; the SDK produces the code and, as the
  // help says, advances its stored counter.
  std::optional<Listed> token = FindToken(session, args.empty() ? "" : args[0], &exitStatus);
  if (!token) return exitStatus;
  char16_t* otp = nullptr;
  NQST_STATUS status{};
  NQSTGenerateOTP(&token->handle, &otp, &status);
  // The code is taken, and so freed, before the status is checked.
  std::string code = Take(otp);
  if (status.AppErr != 0) return SdkFailure("no security code", status);
  std::cout << code << "\n";
  return 0;
}

// Two commands come from this file: 'token' for managing the store's tokens, and 'code' (kCode
// below) for printing a code.
const XelctlCommand kToken{"token",
                           "Add, acquire, reset, list, show and delete the user's soft tokens",
                           kTokenHelp, RunToken};
const XelctlCommand kCode{"code", "Print the next security code of a token", kCodeHelp, RunCode};

}  // namespace
}  // namespace xelctl
