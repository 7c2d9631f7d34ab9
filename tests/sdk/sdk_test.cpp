/*
 * Tests the SDK's C entry points through its public header: initialisation and the provider handle
 * table, adding, listing and generating credentials, sealing and opening data, and how provider
 * error codes turn into SDK codes. Sdk fills in an init block for one OTP provider, and a test can
 * spoil one field of it before calling Init. SdkTest initialises a provider in SetUp and releases
 * it in TearDown. Its helpers Add, List and Code wrap the calls and free every buffer the SDK
 * hands back with std::free. Handles are expected to start at 1 and to be reused after release, so
 * each test relies on the table being empty when it starts.
 */
#include "sdk/nqsofttokensdk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hermetic.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "sdk/sdk_status.h"
#include "token_response.h"

namespace {

using xel::test::BuildResponseW;
using xel::test::Hotp;
using xel::test::ResponseFields;

// Two levels are needed so XEL_RESOURCE_DIR is expanded before u is pasted on, giving u"..." from
// a string macro.
#define XEL_WIDEN2(x) u##x
#define XEL_WIDEN(x) XEL_WIDEN2(x)
#define XEL_RESOURCE_DIR_W XEL_WIDEN(XEL_RESOURCE_DIR)

// A null pointer becomes an empty string, so a missing Desc compares equal to "".
std::string Text(const char16_t* text) { return text ? xel::platform::Narrow(text) : ""; }

// Initialises one provider the way the add-on does.
struct Sdk {
  // resourceDir defaults to the build's resource directory; passing nullptr runs the provider
  // without string resources.
  explicit Sdk(const char16_t* resourceDir = XEL_RESOURCE_DIR_W) {
    data.Version = 1;
    data.ProviderFlag = NQST_PROVIDER_OTP;
    data.ProviderName = NQST_OTP_PROVIDER_NAME;
    providers[0] = &data;
    params.Version = 1;
    params.ResourceDirectory = resourceDir;
    params.ProviderCount = 1;
    params.Providers = providers;
  }
  NQST_STATUS Init(NQST_PROVIDER_HANDLE* out) {
    NQST_STATUS status{};
    NQSTInitialize(0, &params, out, &status);
    return status;
  }
  static NQST_STATUS Release(NQST_PROVIDER_HANDLE handle) {
    NQST_STATUS status{};
    NQSTRelease(1, &handle, &status);
    return status;
  }
  NQST_PROVIDER_DATA data{};
  // Two slots so the "count 2" case reads a null second entry rather than memory past the array.
  NQST_PROVIDER_DATA* providers[2] = {};
  NQST_INIT_PARAMS params{};
};

// An initialised provider for each test, released afterwards.
class SdkTest : public ::testing::Test {
 protected:
  // The table is empty before each test, so the first handle must be 1.
  void SetUp() override {
    NQST_STATUS status = sdk.Init(&handle);
    ASSERT_EQ(status.AppErr, 0) << Text(status.Desc);
    ASSERT_EQ(handle.Handle, 1u);
  }
  void TearDown() override { EXPECT_EQ(Sdk::Release(handle).AppErr, 0); }

  // Returns whatever the SDK wrote to the credential, which stays 0 if nothing was written; the
  // outcome is reported through status.
  uint32_t Add(const ResponseFields& fields, uint32_t flags, NQST_STATUS* status) {
    std::u16string xml = BuildResponseW(fields);
    std::u16string code = xel::platform::Widen(fields.activationCode);
    uint32_t credential = 0;
    NQSTAddCredential(&handle, flags, code.c_str(), xml.c_str(), &credential, status);
    return credential;
  }
  // Returns only the credential handles and frees every item's strings, the item and the array. On
  // failure the zeroed list keeps Count 0, and free(NULL) does nothing.
  std::vector<uint32_t> List(const NQST_CREDENTIAL_FILTER* filter, NQST_STATUS* status) {
    NQST_CREDENTIAL_LIST list{};
    NQSTGetCredentialList(&handle, filter, &list, status);
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < list.Count; ++i) {
      handles.push_back(list.Items[i]->CredentialHandle);
      std::free(list.Items[i]->TokenId);
      std::free(list.Items[i]->Issuer);
      std::free(list.Items[i]);
    }
    std::free(list.Items);
    return handles;
  }
  // The handle is passed as the address of the local copy, and the returned code is freed after
  // conversion.
  std::string Code(uint32_t credential, NQST_STATUS* status) {
    char16_t* otp = nullptr;
    NQSTGenerateOTP(&credential, &otp, status);
    std::string code = Text(otp);
    std::free(otp);
    return code;
  }

  Sdk sdk;
  NQST_PROVIDER_HANDLE handle{};
};

// Each case spoils one field of a fresh Sdk, and the expected AppErr and SysErr pairs tell the
// failures apart.
TEST(SdkInitialize, RefusesBadParameters) {
  Sdk sdk;
  NQST_PROVIDER_HANDLE handle{77};
  struct Case {
    const char* name;
    void (*spoil)(Sdk&);
    int32_t app;
    int32_t sys;
  };
  const Case cases[] = {
      {"count 0", [](Sdk& s) { s.params.ProviderCount = 0; }, 19309, 1},
      {"count 2", [](Sdk& s) { s.params.ProviderCount = 2; }, 19309, 1},
      {"no list", [](Sdk& s) { s.params.Providers = nullptr; }, 19301, 1},
      {"no entry", [](Sdk& s) { s.providers[0] = nullptr; }, 19301, 0},
      {"no name", [](Sdk& s) { s.data.ProviderName = nullptr; }, 19310, 0},
      {"wrong name", [](Sdk& s) { s.data.ProviderName = u"Other"; }, 19310, 0},
      {"flag 3", [](Sdk& s) { s.data.ProviderFlag = 3; }, 19303, 0},
      {"flag 2", [](Sdk& s) { s.data.ProviderFlag = 2; }, 19298, 0},
      {"flag 4", [](Sdk& s) { s.data.ProviderFlag = 4; }, 19298, 0},
  };
  for (const Case& c : cases) {
    Sdk bad;
    c.spoil(bad);
    NQST_STATUS status = bad.Init(&handle);
    EXPECT_EQ(status.AppErr, c.app) << c.name;
    EXPECT_EQ(status.SysErr, c.sys) << c.name;
  }
  // A null params block and a null output handle give different codes, and neither takes a table
  // slot.
  NQST_STATUS status{};
  NQSTInitialize(0, nullptr, &handle, &status);
  EXPECT_EQ(status.AppErr, 19301);
  EXPECT_EQ(status.SysErr, 1);
  NQSTInitialize(0, &sdk.params, nullptr, &status);
  EXPECT_EQ(status.AppErr, 19302);
  EXPECT_EQ(status.SysErr, 2);
  // Nothing was left in the table: the first good call gets handle 1.
  ASSERT_EQ(sdk.Init(&handle).AppErr, 0);
  EXPECT_EQ(handle.Handle, 1u);
  EXPECT_EQ(Sdk::Release(handle).AppErr, 0);
}

// The table holds eight providers. The ninth Init fails with 19304 and leaves the handle at 0.
// Once all eight are released, the next handle is 1 again.
TEST(SdkInitialize, EightProvidersThenFullAndHandlesComeBack) {
  Sdk sdk;
  std::vector<NQST_PROVIDER_HANDLE> handles(8);
  for (uint32_t i = 0; i < 8; ++i) {
    NQST_STATUS status = sdk.Init(&handles[i]);
    ASSERT_EQ(status.AppErr, 0) << i << " " << Text(status.Desc);
    EXPECT_EQ(handles[i].Handle, i + 1);
  }
  NQST_PROVIDER_HANDLE ninth{};
  NQST_STATUS status = sdk.Init(&ninth);
  EXPECT_EQ(status.AppErr, 19304);
  EXPECT_EQ(ninth.Handle, 0u);
  for (const auto& h : handles) EXPECT_EQ(Sdk::Release(h).AppErr, 0);
  NQST_PROVIDER_HANDLE again{};
  ASSERT_EQ(sdk.Init(&again).AppErr, 0);
  EXPECT_EQ(again.Handle, 1u);
  // Releasing twice, handle 0 and handle 9 are invalid provider handles.
  EXPECT_EQ(Sdk::Release(again).AppErr, 0);
  EXPECT_EQ(Sdk::Release(again).AppErr, 19312);
  EXPECT_EQ(Sdk::Release(NQST_PROVIDER_HANDLE{0}).AppErr, 19312);
  EXPECT_EQ(Sdk::Release(NQST_PROVIDER_HANDLE{9}).AppErr, 19312);
  // A null handle pointer is refused with the same code as an unknown handle.
  NQSTRelease(1, nullptr, &status);
  EXPECT_EQ(status.AppErr, 19312);
}

// The resource library stays loaded once a process has loaded it, so the
// check runs in a fresh run of this program that never loads it.
TEST(SdkInitialize, WorksWithoutTheResourceLibrary) {
  // The parent reruns only this test in a child process with the variable set and output
  // discarded. std::system returns 0 only if that child exits 0.
  if (std::getenv("XEL_SDK_NO_RESOURCES") == nullptr) {
    std::string command =
        "XEL_SDK_NO_RESOURCES=1 '" + xel::test::BuiltProgram("sdk_tests").string() +
        "' --gtest_filter=SdkInitialize.WorksWithoutTheResourceLibrary >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  // With no resource directory, Init still succeeds and error descriptions stay empty.
  Sdk sdk(nullptr);
  NQST_PROVIDER_HANDLE handle{};
  NQST_STATUS status = sdk.Init(&handle);
  ASSERT_EQ(status.AppErr, 0);
  EXPECT_EQ(Text(status.Desc), "");
  NQSTGetCredentialList(&handle, nullptr, nullptr, &status);
  EXPECT_EQ(status.AppErr, 19302);
  EXPECT_EQ(Text(status.Desc), "");
  EXPECT_EQ(Sdk::Release(handle).AppErr, 0);
}

TEST_F(SdkTest, StatusTextsComeFromTheResourceLibrary) {
  NQST_STATUS status{};
  // A null filter is allowed but a null list output is not, so this gives 19302 with SysErr 2.
  NQSTGetCredentialList(&handle, nullptr, nullptr, &status);
  EXPECT_EQ(status.AppErr, 19302);
  EXPECT_EQ(status.SysErr, 2);
  EXPECT_NE(Text(status.Desc), "");
}

TEST_F(SdkTest, AddListGenerateAndCountersAdvance) {
  NQST_STATUS status{};
  ResponseFields fields;
  uint32_t credential = Add(fields, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, &status);
  ASSERT_EQ(status.AppErr, 0) << Text(status.Desc);
  ASSERT_NE(credential, 0u);

  // The add-on's filter: version 1, type 3, usage type 2 (XEL tokens).
  NQST_CREDENTIAL_FILTER filter{1, 3, 0, 2, nullptr, nullptr};
  std::vector<uint32_t> listed = List(&filter, &status);
  ASSERT_EQ(status.AppErr, 0);
  ASSERT_EQ(listed.size(), 1u);
  // Without a filter the provider's default lists it too.
  EXPECT_EQ(List(nullptr, &status).size(), 1u);
  for (uint64_t counter = 0; counter < 3; ++counter) {
    // Each generate advances the counter: the codes must match HOTP over the shared secret at
    // counters 0, 1 and 2.
    EXPECT_EQ(Code(listed[0], &status), Hotp(xel::test::kRfcSecret, counter));
    EXPECT_EQ(status.AppErr, 0);
  }

  // The same token again is refused as existing; a released handle is no
  // longer a credential.
  Add(fields, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, &status);
  EXPECT_EQ(status.AppErr, 19315);
  // After release, that handle and handle 0 both give 19313.
  NQSTReleaseCredentialHandle(&listed[0], &status);
  EXPECT_EQ(status.AppErr, 0);
  Code(listed[0], &status);
  EXPECT_EQ(status.AppErr, 19313);
  Code(0, &status);
  EXPECT_EQ(status.AppErr, 19313);
  // A null handle pointer is checked before the output, and a null output with a non-null handle
  // gives 19302 with SysErr 1.
  NQSTGenerateOTP(nullptr, nullptr, &status);
  EXPECT_EQ(status.AppErr, 19301);
  uint32_t some = 5;
  NQSTGenerateOTP(&some, nullptr, &status);
  EXPECT_EQ(status.AppErr, 19302);
  EXPECT_EQ(status.SysErr, 1);
}

TEST_F(SdkTest, AddChecksItsArgumentsInOrder) {
  NQST_STATUS status{};
  struct Case {
    uint32_t flags;
    bool code, xml, out;
    int32_t app, sys;
  };
  // Flags are checked before pointers. XEL alone, missing the event or time bit, gives the same
  // code as 0, and UA gives 19298. For a null code, xml or out, SysErr is 2, 3 or 4.
  const Case cases[] = {
      {0, true, true, true, 19303, 0},
      {NQST_TOKEN_XEL, true, true, true, 19303, 0},
      {NQST_TOKEN_UA | NQST_TOKEN_EVENT, true, true, true, 19298, 0},
      {NQST_TOKEN_XEL | NQST_TOKEN_EVENT, false, true, true, 19301, 2},
      {NQST_TOKEN_XEL | NQST_TOKEN_EVENT, true, false, true, 19301, 3},
      {NQST_TOKEN_XEL | NQST_TOKEN_EVENT, true, true, false, 19302, 4},
  };
  std::u16string xml = BuildResponseW(ResponseFields{});
  for (const Case& c : cases) {
    uint32_t credential = 0;
    NQSTAddCredential(&handle, c.flags, c.code ? u"AC-12345" : nullptr,
                      c.xml ? xml.c_str() : nullptr, c.out ? &credential : nullptr, &status);
    EXPECT_EQ(status.AppErr, c.app) << c.flags;
    EXPECT_EQ(status.SysErr, c.sys) << c.flags;
  }
  // Handle 9 is outside the eight-slot table.
  NQST_PROVIDER_HANDLE nine{9};
  uint32_t credential = 0;
  NQSTAddCredential(&nine, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, u"AC-12345", xml.c_str(), &credential,
                    &status);
  EXPECT_EQ(status.AppErr, 19312);
  // A wrong activation code cannot open the secret.
  ResponseFields wrong;
  // The token XML is built normally but paired with a different activation code, so adding must
  // fail.
  std::u16string wrongXml = BuildResponseW(wrong);
  NQSTAddCredential(&handle, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, u"AC-99999", wrongXml.c_str(),
                    &credential, &status);
  EXPECT_NE(status.AppErr, 0);
}

TEST_F(SdkTest, EncryptThenDecryptWithBothKeySelectors) {
  NQST_STATUS status{};
  ResponseFields fields;
  uint32_t credential = Add(fields, NQST_TOKEN_XEL | NQST_TOKEN_TIME, &status);
  ASSERT_EQ(status.AppErr, 0) << Text(status.Desc);
  // A fixed clock keeps the time step of the non-zero selector still.
  xel::platform::FixedClock clock(1700000000);
  xel::platform::ScopedClock scoped(&clock);
  for (uint16_t selector : {uint16_t{0}, uint16_t{1}}) {
    uint8_t* sealed = nullptr;
    uint32_t length = 0;
    // The text includes a non-ASCII character so that the round trip covers more than ASCII.
    NQSTEncryptData(&credential, &sealed, &length, u"123456 \u00e9", selector, &status);
    ASSERT_EQ(status.AppErr, 0) << selector << " " << Text(status.Desc);
    ASSERT_GT(length, 1u);
    // The sealed buffer's last byte must be 0.
    EXPECT_EQ(sealed[length - 1], 0);
    char16_t* plain = nullptr;
    NQSTDecryptData(&credential, &plain, sealed, length, selector, &status);
    ASSERT_EQ(status.AppErr, 0) << selector;
    EXPECT_EQ(std::u16string(plain), u"123456 \u00e9");
    std::free(plain);
    // Another selector's key cannot open it.
    NQSTDecryptData(&credential, &plain, sealed, length, static_cast<uint16_t>(1 - selector),
                    &status);
    EXPECT_EQ(status.AppErr, 19300);
    EXPECT_EQ(status.SysErr, 1);
    // Flipping one bit in the middle must make decryption fail, just as the wrong selector does.
    sealed[length / 2] ^= 1;
    NQSTDecryptData(&credential, &plain, sealed, length, selector, &status);
    EXPECT_EQ(status.AppErr, 19300);
    std::free(sealed);
  }
  char16_t* plain = nullptr;
  uint8_t byte = 1;
  // A zero length is refused with 19301 before the null output check, which gives 19302.
  NQSTDecryptData(&credential, &plain, &byte, 0, 0, &status);
  EXPECT_EQ(status.AppErr, 19301);
  NQSTDecryptData(&credential, nullptr, &byte, 1, 0, &status);
  EXPECT_EQ(status.AppErr, 19302);
}

// Every provider code and the SDK code it reaches callers as.
TEST(SdkConversion, ProviderCodesMapToSdkCodes) {
  using xel::sdk::SdkCodeForProvider;
  // A provider code not in the table, such as 12345, falls to 19297 like 20040, 20043 and 20046; 0
  // and 21001 both map to success.
  const std::pair<int32_t, int32_t> table[] = {
      {0, 0},         {21001, 0},     {20002, 19298}, {20003, 19300}, {20020, 19300},
      {20021, 19300}, {20022, 19300}, {20033, 19300}, {20034, 19300}, {20035, 19300},
      {20036, 19300}, {20038, 19300}, {20039, 19300}, {20047, 19300}, {21002, 19300},
      {21007, 19300}, {21008, 19300}, {21010, 19300}, {20004, 19313}, {20042, 19313},
      {20005, 19304}, {20006, 19301}, {20032, 19301}, {21004, 19301}, {21009, 19301},
      {20007, 19303}, {20008, 19302}, {20009, 19306}, {20031, 19310}, {20041, 19315},
      {20045, 19305}, {21003, 19314}, {21005, 19314}, {21006, 19316}, {21011, 19308},
      {21016, 19317}, {21017, 19318}, {21018, 19319}, {21019, 19320}, {20040, 19297},
      {20043, 19297}, {20046, 19297}, {12345, 19297},
  };
  for (const auto& [provider, sdk] : table) {
    EXPECT_EQ(SdkCodeForProvider(provider).app, sdk) << provider;
  }
  // The HTTP codes and 20009 keep the provider's text; the rest load their own.
  for (int32_t code : {21016, 21017, 21018}) EXPECT_EQ(SdkCodeForProvider(code).stringId, 0u);
  EXPECT_EQ(SdkCodeForProvider(20002).stringId, 237u);
}

// Runs in the fixture so the resource library is loaded. The conversion rewrites AppErr in place
// and keeps SysErr. It replaces Desc with SDK text unless the code's stringId is 0, as for 21017.
TEST_F(SdkTest, ConvertedStatusKeepsSysErrAndLoadsTheSdkText) {
  xel::sdk::CNQSTSdkStatus status;
  status.AppErr = 20045;
  status.SysErr = 8;
  status.Desc = u"provider text";
  xel::sdk::ConvertProviderError(&status);
  EXPECT_EQ(status.AppErr, 19305);
  EXPECT_EQ(status.SysErr, 8);
  EXPECT_NE(status.Desc, u"provider text");
  status.AppErr = 21017;
  status.Desc = u"timed out";
  xel::sdk::ConvertProviderError(&status);
  EXPECT_EQ(status.AppErr, 19318);
  EXPECT_EQ(status.Desc, u"timed out");
}

}  // namespace
