// Acquiring a token where the hardware component is present: the provider
// provisions it over DSKPP through the simulated component, stores the
// wrapped key, and its codes (made by the component) are the ones the
// tests' DSKPP service accepts; a failed provisioning stores nothing and
// marks nothing. The same through xelctl, as a person runs it, against the
// in-process service and against xel-provisioning-service as a process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../provider/token_response.h"
#include "dskpp_service.h"
#include "hermetic.h"
#include "local_servers.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provider/STOTPProvider.h"
#include "provisioning/Dskpp.h"
#include "provisioning/dskpp_exchange.h"

namespace xel::test {
namespace {

constexpr std::uint32_t kXelTime = NQST_TOKEN_XEL | NQST_TOKEN_TIME;
constexpr char16_t kSdkKey[] = u"Software\\Korvane\\XELAccessSDK";

// The simulated component made findable for one test, and the proxy
// variables away so that requests go straight to 127.0.0.1; set before any
// server thread runs.
class ComponentEnvironment {
 public:
  ComponentEnvironment() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("XEL_LIBRARY_PATH", XEL_FAKE_COMPONENT_DIR, 1);
    provisioning::Dskpp::ResetSupportCache();
  }
  ~ComponentEnvironment() {
    ::unsetenv("XEL_LIBRARY_PATH");
    provisioning::Dskpp::ResetSupportCache();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The component and the tests' DSKPP service as the machine's endpoint.
class ComponentAndService {
 public:
  ComponentAndService() {
    EXPECT_EQ(platform::RegSetString(platform::HKEY_LOCAL_MACHINE, kSdkKey, u"XELProvServerURL",
                                     platform::Widen(service.Url())),
              0);
  }

 private:
  ComponentEnvironment environment_;

 public:
  DskppService service;
};

bool IptEnabled() {
  platform::RegValue value;
  return platform::RegGetValue(platform::HKEY_CURRENT_USER, provider::kHardwareTokenKey,
                               u"IPTEnabled", &value) == 0;
}

std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

struct PrefixParams {
  PrefixParams() {
    std::u16string key = u"TokenPrefix";
    std::u16string value = u"HW";
    std::copy(key.begin(), key.end(), param.Key);
    std::copy(value.begin(), value.end(), param.Value);
    list.Count = 1;
    list.Params = &param;
  }
  NQST_PARAM param{};
  NQST_PARAM_LIST list{};
};

class DskppAcquire : public ProviderTest {};

TEST_F(DskppAcquire, TheComponentHoldsTheTokenAndItsCodesAreAccepted) {
  ComponentAndService setup;
  PrefixParams params;
  NQST_STATUS status{};
  std::uint32_t credential = 0;
  SPAcquireToken(&context, kXelTime, u"https://unused.invalid/provisioning", u"AC-1", &params.list,
                 &credential, &status);
  ASSERT_EQ(status.AppErr, 0) << Narrow(status.Desc);
  ASSERT_NE(credential, 0u);
  ASSERT_EQ(setup.service.TokenIds().size(), 1u);
  const std::string tokenId = setup.service.TokenIds()[0];
  EXPECT_TRUE(IptEnabled());

  NQST_CREDENTIAL_LIST list = List(&status);
  ASSERT_EQ(list.Count, 1u);
  FreeList(&list);

  // Codes come from the component (no counter to write back) and the
  // service accepts them.
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t before = Now();
    const std::string code = Generate(credential, &status);
    ASSERT_EQ(status.AppErr, 0) << Narrow(status.Desc);
    EXPECT_TRUE(setup.service.Verify(tokenId, code, before) ||
                setup.service.Verify(tokenId, code, Now()))
        << code;
  }

  // One XEL token at a time, as for software tokens.
  std::uint32_t second = 0;
  SPAcquireToken(&context, kXelTime, u"https://unused.invalid/provisioning", u"AC-1", &params.list,
                 &second, &status);
  EXPECT_EQ(status.AppErr, 20041);
  EXPECT_EQ(setup.service.Requests(), 2);
}

TEST_F(DskppAcquire, AFailedProvisioningStoresAndMarksNothing) {
  ComponentAndService setup;
  setup.service.SetTamper([](int pass, std::string* body, int*) {
    if (pass == 2) body->resize(body->size() - 40);
  });
  PrefixParams params;
  NQST_STATUS status{};
  std::uint32_t credential = 0;
  SPAcquireToken(&context, kXelTime, u"https://unused.invalid/provisioning", u"AC-1", &params.list,
                 &credential, &status);
  EXPECT_EQ(status.AppErr, 21008);
  // The exchange's result: the final message did not parse (reader step 1)
  // at step 19.
  EXPECT_EQ(static_cast<std::uint32_t>(status.SysErr), provisioning::DskppFlowResult(1, 19));
  EXPECT_TRUE(capture.Contains("DSKPP provisioning failed")) << "log";
  EXPECT_FALSE(IptEnabled());
  NQST_CREDENTIAL_LIST list = List(&status);
  EXPECT_EQ(list.Count, 0u);
  FreeList(&list);
}

TEST(DskppXelctl, TokenAcquireProvisionsThroughTheComponent) {
  const std::string xelctl = XELCTL_PROGRAM;
  ASSERT_TRUE(std::filesystem::exists(xelctl)) << "build the xelctl target";
  ComponentAndService setup;
  const ProgramResult acquired = RunProgram(
      xelctl,
      "token acquire --url https://unused.invalid/provisioning --activation 1 --prefix HW "
      "--time");
  ASSERT_EQ(acquired.status, 0) << acquired.err;
  ASSERT_EQ(setup.service.TokenIds().size(), 1u);
  const std::string tokenId = setup.service.TokenIds()[0];
  EXPECT_NE(acquired.out.find(tokenId), std::string::npos) << acquired.out;

  const std::uint32_t before = Now();
  const ProgramResult code = RunProgram(xelctl, "code");
  ASSERT_EQ(code.status, 0) << code.err;
  std::string digits = code.out;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
  EXPECT_TRUE(setup.service.Verify(tokenId, digits, before) ||
              setup.service.Verify(tokenId, digits, Now()))
      << code.out;
}

// The DSKPP endpoint set as a person sets it, with xelctl.
void SetDskppUrl(const std::string& url) {
  const ProgramResult set = RunProgram(
      XELCTL_PROGRAM,
      "reg set 'HKLM\\Software\\Korvane\\XELAccessSDK' XELProvServerURL REG_SZ '" + url + "'");
  ASSERT_EQ(set.status, 0) << set.err;
}

std::string DskppUrl(const ServiceProcess& service) {
  return "http://127.0.0.1:" + std::to_string(service.Port()) + "/dskpp";
}

// The IDs of the time tokens "xel-provisioning-service tokens" lists.
std::vector<std::string> ServiceTimeTokens(const ServiceProcess& service) {
  const ProgramResult listed =
      RunProgram(ServiceProgram().string(), "tokens --db '" + service.Database().string() + "'");
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> ids;
  std::istringstream lines(listed.out);
  std::string id, kind, rest;
  while (lines >> id >> kind && std::getline(lines, rest)) {
    if (kind == "time") ids.push_back(id);
  }
  return ids;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// xel-provisioning-service answers DSKPP only when started with the test
// key; then xelctl acquires through the simulated component, the service
// keeps the derived key in its database, and its verify (the command and
// HTTP) accepts the component's code once.
TEST(DskppXelctl, TokenAcquireAgainstTheProvisioningServiceProcess) {
  ASSERT_TRUE(std::filesystem::exists(XELCTL_PROGRAM)) << "build the xelctl target";
  ComponentEnvironment environment;
  const std::string acquire =
      "token acquire --url https://unused.invalid/provisioning "
      "--activation 1 --prefix HW --time";
  {
    ServiceProcess off({});
    ASSERT_TRUE(off.Running()) << off.Log();
    SetDskppUrl(DskppUrl(off));
    const ProgramResult refused = RunProgram(XELCTL_PROGRAM, acquire);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(off.Log().find("POST /dskpp 404 (DSKPP is off)"), std::string::npos) << off.Log();
    EXPECT_TRUE(ServiceTimeTokens(off).empty());
    EXPECT_NE(RunProgram(XELCTL_PROGRAM, "code").status, 0);
  }

  ServiceProcess service({"--dskpp-test-key", "--issuer", "Evaluation & Test"});
  ASSERT_TRUE(service.Running()) << service.Log();
  SetDskppUrl(DskppUrl(service));
  const ProgramResult acquired = RunProgram(XELCTL_PROGRAM, acquire);
  ASSERT_EQ(acquired.status, 0) << acquired.err << "\n" << service.Log();
  const std::vector<std::string> ids = ServiceTimeTokens(service);
  ASSERT_EQ(ids.size(), 1u) << service.Log();
  const std::string& tokenId = ids[0];
  EXPECT_EQ(tokenId.rfind("XELHW", 0), 0u) << tokenId;
  EXPECT_NE(acquired.out.find(tokenId), std::string::npos) << acquired.out;
  EXPECT_NE(RunProgram(XELCTL_PROGRAM, "token list").out.find("Evaluation & Test"),
            std::string::npos);

  const ProgramResult code = RunProgram(XELCTL_PROGRAM, "code");
  ASSERT_EQ(code.status, 0) << code.err;
  const std::string digits = Trimmed(code.out);
  EXPECT_TRUE(service.Verify(tokenId, digits)) << digits << "\n" << service.Log();
  // Used once; over HTTP the same code is refused too.
  EXPECT_FALSE(service.Verify(tokenId, digits));
  // (As a relying party, with a key of its own.)
  const ProgramResult party = RunProgram(
      ServiceProgram().string(), "rp add --db '" + service.Database().string() + "' test-party");
  ASSERT_EQ(party.status, 0) << party.err;
  const std::string key = party.out.substr(0, party.out.find('\n'));
  httplib::Client client("127.0.0.1", service.Port());
  const auto again =
      client.Post("/verify", {{"Authorization", "Bearer " + key}},
                  "token=" + tokenId + "&code=" + digits, "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_NE(again->body.find("\"accepted\": false"), std::string::npos) << again->body;

  // The key lives in the private database; the log tells what happened
  // with no message of the exchange in it.
  struct stat info {};
  ASSERT_EQ(::stat(service.Database().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string log = service.Log();
  EXPECT_NE(log.find("shared test key"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /dskpp 200 client hello -> session "), std::string::npos) << log;
  EXPECT_NE(log.find("-> issued time token " + tokenId), std::string::npos) << log;
  for (const char* text : {"KeyProv", "xels:Data", "Mac", "Nonce>"}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

}  // namespace
}  // namespace xel::test
