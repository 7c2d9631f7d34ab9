// Acquiring a token where the hardware component is present: the provider
// provisions it over DSKPP through the simulated component, stores the
// wrapped key, and its codes (made by the component) are the ones the
// tests' DSKPP service accepts; a failed provisioning stores nothing and
// marks nothing. The same through xelctl, as a person runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "../provider/token_response.h"
#include "dskpp_service.h"
#include "hermetic.h"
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

}  // namespace
}  // namespace xel::test
