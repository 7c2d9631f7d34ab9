// The provider's entry points against a real credential store in the test's
// own root: codes and the stored counter, time-based moving factors, the
// token rules of add, lists, the handle tables and the lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "log/xel_log.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "provider/LockResource.h"
#include "provider/STOTPProvider.h"
#include "provider/provider_status.h"
#include "provider/provider_table.h"
#include "store/CredentialStore.h"
#include "token_response.h"

namespace xel::test {
namespace {

// The token kind bit (XEL or UA) and the factor bit (event or time) are combined; add refuses
// flags lacking either one.
constexpr std::uint32_t kXelEvent = NQST_TOKEN_XEL | NQST_TOKEN_EVENT;
constexpr std::uint32_t kXelTime = NQST_TOKEN_XEL | NQST_TOKEN_TIME;
constexpr std::uint32_t kUaEvent = NQST_TOKEN_UA | NQST_TOKEN_EVENT;

using ProviderCodes = ProviderTest;

// Event tokens use the stored counter as the HOTP moving factor, so each code is the RFC 4226
// value for that counter, and the store advances by one per code.
TEST_F(ProviderCodes, EventCodesFollowRfcValuesAndAdvanceTheStoredCounter) {
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelEvent);
  ASSERT_NE(credential, 0u);
  // The credential handle is the context handle times 128 plus the slot number, with slot numbers
  // starting at 1.
  EXPECT_EQ(credential, context * 128 + 1);
  EXPECT_EQ(StoredCounter("TOKEN-1"), 0u);
  // RFC 4226 test values for its published secret at counters 0, 1 and 2.
  const char* expected[] = {"755224", "287082", "359152"};
  for (int i = 0; i < 3; ++i) {
    NQST_STATUS status{};
    EXPECT_EQ(Generate(credential, &status), expected[i]);
    EXPECT_EQ(status.AppErr, 0);
    EXPECT_EQ(Narrow(status.Desc), "The operation succeeded.");
    // The counter is saved before the call returns, so after code i the store holds i + 1.
    EXPECT_EQ(StoredCounter("TOKEN-1"), static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_TRUE(
      capture.Contains("INFO CSPOTPProvider::SPOTPGenrateOTP: Token(TOKEN-1) is Event based."));
}

// Time tokens take their moving factor from the injected clock: 1000000020 / 30 = 33333334, with
// zero weights and counter.
TEST_F(ProviderCodes, TimeBasedCodeUsesTheMovingFactorOfTheInjectedTime) {
  platform::FixedClock clock(1000000020);
  platform::ScopedClock scoped(&clock);
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelTime);
  ASSERT_NE(credential, 0u);
  NQST_STATUS status{};
  // The expected code is computed independently by the test's HOTP helper at that moving factor.
  EXPECT_EQ(Generate(credential, &status), Hotp(kRfcSecret, 33333334));
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_TRUE(capture.Contains(
      "ERROR CSPOTPProvider::SPOTPGenrateOTP: TOTP Moving factor calculation: curr "
      "time(1000000020) eff time(1000000020) TimeStep(30) TimeWeight(0) Counter(0) EventStep(1) "
      "EventWeight(0) MovingFactor(33333334)"));
  // Making a time-based code still bumps the stored counter, from 0 to 1.
  EXPECT_EQ(StoredCounter("TOKEN-1"), 1u);
}

// A time step of 0 gives no moving factor: such a token is refused when it
// is added.
TEST_F(ProviderCodes, TimeStepZeroIsRefusedWhenAdded) {
  // The fixed clock keeps add and any moving-factor arithmetic deterministic.
  platform::FixedClock clock(1000000020);
  platform::ScopedClock scoped(&clock);
  ResponseFields fields;
  fields.timeStep = 0;
  NQST_STATUS added{};
  // A time step of zero would divide by zero in the moving factor, so add refuses the token with
  // 21003 and returns no handle.
  EXPECT_EQ(AddToken(fields, kXelTime, &added), 0u);
  EXPECT_EQ(added.AppErr, 21003);
  EXPECT_TRUE(capture.Contains(
      "ERROR CSPOTPProvider::SPOTPAddToken: Time based token with TimeStep 0 refused."));

  // The refused token left nothing in the store.
  NQST_CREDENTIAL_LIST list = List(&added);
  EXPECT_EQ(list.Count, 0u);
  FreeList(&list);
}

TEST_F(ProviderCodes, OneTokenIdTwiceOrNotAtAllIsRefused) {
  // The same ID in the XEL and the UA container: two matches.
  const std::uint32_t xel = AddToken(ResponseFields{}, kXelEvent);
  // The same token ID added to the UA container succeeds, so a lookup by ID now matches two
  // credentials.
  ASSERT_NE(AddToken(ResponseFields{}, kUaEvent), 0u);
  NQST_STATUS status{};
  EXPECT_EQ(Generate(xel, &status), "");
  EXPECT_EQ(status.AppErr, 20003);
  // Two matches are refused with 20003 and no code, rather than using either record.
  EXPECT_TRUE(capture.Contains("More then One Credentials returned: Count:2"));

  // Removed from the store behind the provider's back: no match. (The
  // store object is closed first: an open store holds the store's lock.)
  {
    // The store object is confined to this block so that its lock is released before the provider
    // is called again.
    store::CCCredentialStore store;
    store::CNQStoreError error;
    store::CNQStoreInitData init{nullptr, nullptr};
    ASSERT_TRUE(store.Initialize(&init, &error));
    // Deleting TOKEN-1 from both containers removes it behind the provider, while the provider's
    // handle stays in its table.
    for (const std::u16string container : {u"XEL", u"UA"}) {
      const std::u16string id = u"TOKEN-1";
      ASSERT_TRUE(store.DeleteCredential(1, &container, &id, &error)) << error.AppErr;
    }
  }
  // The stale handle still decodes, but the store lookup finds nothing: 20042 with its own
  // message.
  EXPECT_EQ(Generate(xel, &status), "");
  EXPECT_EQ(status.AppErr, 20042);
  EXPECT_EQ(Narrow(status.Desc), "No matching credential was found.");
  // Its handle outlives the token: there is no record to report.
  NQST_CREDENTIAL_INFO gone{};
  // Token info on the same handle fails with 20003, because the store returns no record.
  SPGetTokenInfo(&xel, 0, &gone, &status);
  EXPECT_EQ(status.AppErr, 20003);
  EXPECT_TRUE(capture.Contains("CSPOTPProvider::SPOTPGetTokenInfo: Null found for token Info."));
}

// A code whose advanced counter cannot be saved is never handed out: the
// next call would give the same code again. The save fails here because
// the process may not write past a few bytes.
TEST_F(ProviderCodes, NoCodeWhenItsCounterCannotBeSaved) {
  // The code must not come out unless its advanced counter is durable; otherwise the same code
  // could be handed out twice.
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelEvent);
  ASSERT_NE(credential, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ is ignored so that going over the file size limit makes the write fail with an error
    // instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{512, 512};
    // A 512-byte file limit lets the store open but makes saving the new counter fail.
    setrlimit(RLIMIT_FSIZE, &limit);
    NQST_STATUS status{};
    const std::string code = Generate(credential, &status);
    // The child passes only if no code was returned and the status is 20043.
    _exit(code.empty() && status.AppErr == 20043 ? 0 : 1);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "a code came with a failed save, or the call succeeded";
  // The parent sees counter 0, and its next code is the counter-0 value, so the failed attempt
  // used nothing up.
  EXPECT_EQ(StoredCounter("TOKEN-1"), 0u);
  NQST_STATUS status{};
  EXPECT_EQ(Generate(credential, &status), "755224");  // counter 0, still unused
  EXPECT_EQ(status.AppErr, 0);
}

// The trace log's summary line of a failed entry point names the entry
// point, "Error", its header text and the rendered status, in the shared
// form and in the entry points' own forms alike.
TEST_F(ProviderCodes, FailureSummaryLinesHaveAllThreeParts) {
  // Collects every trace line in memory so the summaries can be picked out after the two failing
  // calls.
  struct Lines : log::CXelLog {
    void WriteLine(const char* text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
  } trace;
  log::SetGlobalXelLog(&trace);
  NQST_STATUS status{};
  std::uint32_t unknown = 999;
  std::uint32_t context = 0;
  // An unknown provider handle makes the container init fail and log its summary in the shared
  // format.
  SPInitContainer(&unknown, u"NQGLOBAL", 0, &context, &status);  // shared form
  std::uint32_t handle = 0;
  // A zero flags word fails provider init, which logs its summary in its own format.
  SPInitProvider(0, nullptr, &handle, &status);  // its own form
  log::SetGlobalXelLog(nullptr);
  std::vector<std::string> summaries;
  for (const std::string& line : trace.lines) {
    // Summary lines are told apart by " Error"; exactly one per failed call is expected.
    if (line.find(" Error") != std::string::npos) summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].rfind("SPInitContainer Error : ", 0), 0u) << summaries[0];
  EXPECT_EQ(summaries[1].rfind("SPInitProvider Error :", 0), 0u) << summaries[1];
  for (const std::string& line : summaries) {
    EXPECT_EQ(line.find("%s"), std::string::npos) << line;
    // Each summary must include the rendered status on a new line, with no format directive left
    // unexpanded.
    EXPECT_NE(line.find("\n AppErr:"), std::string::npos) << line;
  }
}

TEST_F(ProviderCodes, TrackingCopyKeepsTheCounterFromBeingWrittenBack) {
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelEvent);
  // A tracking value of 5000 bytes under the client key makes the provider treat the credential as
  // tracked.
  ASSERT_EQ(platform::RegSetBinary(platform::HKEY_CURRENT_USER, provider::kClientKey64,
                                   provider::kTrackingValue, std::vector<platform::BYTE>(5000, 1)),
            0);
  NQST_STATUS status{};
  const std::string first = Generate(credential, &status);
  EXPECT_EQ(first, "755224");
  // While tracked, the counter is not written back, so the second code repeats the first and the
  // store stays at 0.
  EXPECT_EQ(Generate(credential, &status), first);
  EXPECT_EQ(StoredCounter("TOKEN-1"), 0u);
  EXPECT_TRUE(capture.Contains("Skipped updating credential as it exists for tracking."));
}

// Concurrent code generation for one token must serialise the counter's read-modify-write.
TEST_F(ProviderCodes, ThreadsGeneratingForOneTokenNeverLoseAnIncrement) {
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelEvent);
  ASSERT_NE(credential, 0u);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::mutex guard;
  std::multiset<std::string> codes;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses its own handle copy and status; only the shared multiset needs the mutex.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        NQST_STATUS status{};
        std::uint32_t handle = credential;
        char16_t* otp = nullptr;
        SPGenerateOTP(&handle, &otp, &status);
        if (status.AppErr != 0) ++failures;
        // The lock covers the insertion only, so it does not serialise the provider calls
        // themselves.
        std::lock_guard<std::mutex> lock(guard);
        codes.insert(Narrow(otp));
        std::free(otp);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 10 codes must leave the counter at 40, with no increment lost.
  EXPECT_EQ(StoredCounter("TOKEN-1"), static_cast<std::uint32_t>(kThreads * kEach));
  // Every counter value was used exactly once.
  std::multiset<std::string> expected;
  // A lost or duplicated increment would show here as a repeated code and a missing one.
  for (int i = 0; i < kThreads * kEach; ++i) expected.insert(Hotp(kRfcSecret, i));
  EXPECT_EQ(codes, expected);
}

using ProviderAdd = ProviderTest;

// The XEL container holds one token at most, whatever its ID; the UA container takes one per
// distinct ID.
TEST_F(ProviderAdd, OneXelTokenPerStoreButSeveralUaTokens) {
  ASSERT_NE(AddToken(ResponseFields{}, kXelEvent), 0u);
  ResponseFields second;
  second.tokenId = "TOKEN-2";
  NQST_STATUS status{};
  // A second XEL token with a different ID is refused as already existing, 20041.
  EXPECT_EQ(AddToken(second, kXelEvent, &status), 0u);
  EXPECT_EQ(status.AppErr, 20041);
  EXPECT_EQ(Narrow(status.Desc), "The credential already exists.");

  ResponseFields ua1;
  ua1.tokenId = "UA-1";
  ResponseFields ua2;
  ua2.tokenId = "UA-2";
  EXPECT_NE(AddToken(ua1, kUaEvent), 0u);
  EXPECT_NE(AddToken(ua2, kUaEvent), 0u);
  // The same UA token again is refused by the store's own rule.
  EXPECT_EQ(AddToken(ua2, kUaEvent, &status), 0u);
  // A repeated UA ID gets the same 20041, but from the store's own uniqueness rule.
  EXPECT_EQ(status.AppErr, 20041);
}

// The cases follow the order of the checks: flags first, then activation code, XML and output, and
// then the content of the code and the response.
TEST_F(ProviderAdd, ArgumentChecksInTheirOrder) {
  const std::u16string xml = BuildResponseW(ResponseFields{});
  std::uint32_t out = 0;
  struct Case {
    const char* name;
    std::uint32_t flags;
    const char16_t* code;
    const char16_t* xml;
    std::uint32_t* out;
    std::int32_t app;
    std::int32_t sys;
  } cases[] = {
      {"no kind bit", NQST_TOKEN_EVENT, u"AC-12345", xml.c_str(), &out, 20007, 0},
      {"no event or time bit", NQST_TOKEN_XEL, u"AC-12345", xml.c_str(), &out, 20007, 0},
      {"no activation code", kXelEvent, nullptr, xml.c_str(), &out, 20006, 0},
      {"ampersand", kXelEvent, u"AC&1", xml.c_str(), &out, 21019, 0},
      {"less than", kXelEvent, u"<AC", xml.c_str(), &out, 21019, 0},
      {"no token XML", kXelEvent, u"AC-12345", nullptr, &out, 20006, 0},
      {"no output", kXelEvent, u"AC-12345", xml.c_str(), nullptr, 20008, 0},
      {"wrong activation code", kXelEvent, u"AC-99999", xml.c_str(), &out, 21003, 0},
      {"not XML", kXelEvent, u"AC-12345", u"no xml here", &out, 21003, 0},
  };
  // Each case fails at its first bad argument, so its AppErr names that check; SysErr stays 0
  // throughout.
  for (const Case& c : cases) {
    NQST_STATUS status{};
    SPAddToken(&context, c.flags, c.code, c.xml, c.out, &status);
    EXPECT_EQ(status.AppErr, c.app) << c.name;
    EXPECT_EQ(status.SysErr, c.sys) << c.name;
  }
  // "#" is not one of the refused characters.
  ResponseFields hash;
  // The fixture's response carries this activation code, so a '#' in it must be accepted.
  hash.activationCode = "AC#77";
  EXPECT_NE(AddToken(hash, kXelEvent), 0u);
  // Events go to the captured log, not to the event sink, and the last one names the added token.
  EXPECT_EQ(events.Events().size(), 0u);  // events go to the captured log
  ASSERT_FALSE(capture.Events().empty());
  EXPECT_EQ(capture.Events().back(), "A token was added: TOKEN-1");
}

// The container opened for a context must match the token kind: "Other" is refused for an XEL
// token, while "xel" matches regardless of case.
TEST_F(ProviderAdd, ContainerNameMustMatchTheContext) {
  std::uint32_t other = 0;
  std::uint32_t xel = 0;
  NQST_STATUS status{};
  SPInitContainer(&provider, u"Other", 0, &other, &status);
  SPInitContainer(&provider, u"xel", 0, &xel, &status);
  const std::u16string response = BuildResponseW(ResponseFields{});
  std::uint32_t credential = 0;
  SPAddToken(&other, kXelEvent, u"AC-12345", response.c_str(), &credential, &status);
  EXPECT_EQ(status.AppErr, 21003);
  EXPECT_TRUE(capture.Contains("CSPOTPProvider::SPOTPAddToken: Invalid Container name: Other"));
  SPAddToken(&xel, kXelEvent, u"AC-12345", response.c_str(), &credential, &status);
  EXPECT_EQ(status.AppErr, 0);
  // The handle is built from the context just opened: xel * 128 + 1.
  EXPECT_EQ(credential, xel * 128 + 1);
  // A context slot of a valid provider that holds nothing.
  std::uint32_t empty = provider * 16 + 12;
  // Slot 12 of this provider's context table was never opened, so the handle decodes but holds no
  // context: 20003.
  SPAddToken(&empty, kUaEvent, u"AC-12345", response.c_str(), &credential, &status);
  EXPECT_EQ(status.AppErr, 20003);
  EXPECT_TRUE(capture.Contains("ERROR SPAddToken: can't find context."));
}

// Only supported algorithms are stored; this one is refused with 21005 and nothing is listed.
TEST_F(ProviderAdd, UnsupportedAlgorithmIsRefused) {
  ResponseFields fields;
  fields.algorithm = "HMAC-SHA256-TRUNC-8DIGITS";
  NQST_STATUS status{};
  EXPECT_EQ(AddToken(fields, kXelEvent, &status), 0u);
  EXPECT_EQ(status.AppErr, 21005);
  NQST_CREDENTIAL_LIST list = List(&status);
  EXPECT_EQ(list.Count, 0u);
}

// Round trip of token info: set a name and a delay, then read the full record back, release its
// strings, and delete.
TEST_F(ProviderAdd, InfoUpdateAndDelete) {
  platform::FixedClock clock(1700000000);
  platform::ScopedClock scoped(&clock);
  ResponseFields fields;
  fields.withLogo = true;
  std::uint32_t credential = AddToken(fields, kXelEvent);
  // The clock moves 42 seconds after the add; no code is made, so the elapsed time below counts
  // from the add.
  clock.Advance(42);

  // Only the name and the delay are set here; the other record fields still read back as they were
  // added.
  NQST_CREDENTIAL_UPDATE update{1, u"Renamed", nullptr, nullptr, 45};
  NQST_STATUS status{};
  SPSetTokenInfo(&credential, &update, &status);
  ASSERT_EQ(status.AppErr, 0);

  NQST_CREDENTIAL_INFO info{};
  SPGetTokenInfo(&credential, 0, &info, &status);
  ASSERT_EQ(status.AppErr, 0);
  EXPECT_EQ(Narrow(info.TokenId), "TOKEN-1");
  EXPECT_EQ(Narrow(info.Issuer), "Korvane");
  EXPECT_EQ(Narrow(info.FriendlyName), "Renamed");
  EXPECT_EQ(Narrow(info.Expiry), "2031-01-01T00:00:00Z");
  EXPECT_EQ(Narrow(info.LogoMimeType), "image/png");
  EXPECT_EQ(info.OtpDelay, 45u);
  EXPECT_EQ(info.SecondsSinceLastOtp, 42u);
  EXPECT_EQ(info.CredentialType, 1);
  // A second call frees what the first one left in the record.
  SPGetTokenInfo(&credential, 0, &info, &status);
  // A second read into the same record releases the strings of the first, so only this call's
  // strings are freed here.
  ASSERT_EQ(status.AppErr, 0);
  // The caller owns every string in the record and frees each one with std::free.
  for (char16_t* text :
       {info.TokenId, info.Issuer, info.FriendlyName, info.Expiry, info.LogoMimeType, info.Logo}) {
    std::free(text);
  }

  // Deleting logs an event naming the token, and the list afterwards is empty.
  SPDeleteToken(&credential, &status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_EQ(capture.Events().back(), "A token was deleted: TOKEN-1");
  NQST_CREDENTIAL_LIST list = List(&status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_EQ(list.Count, 0u);
  // The handle went with the token.
  SPGenerateOTP(&credential, nullptr, &status);
  // The deleted token's handle is released along with it: 20004.
  EXPECT_EQ(status.AppErr, 20004);
}

using ProviderList = ProviderTest;

// An empty store is not an error: the count is 0 and the item array is null.
TEST_F(ProviderList, EmptyStoreListsNothing) {
  NQST_STATUS status{};
  NQST_CREDENTIAL_LIST list = List(&status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_EQ(list.Count, 0u);
  EXPECT_EQ(list.Items, nullptr);
  NQST_CREDENTIAL_LIST defaults{};
  // A null filter falls back to kind 0 and logs that it did so.
  SPGetTokenList(&context, nullptr, &defaults, &status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_TRUE(capture.Contains("INFO SPGetTokenList: Filter is NULL, use default: 0."));
}

// Filter kind 1 needs an issuer and kind 2 a token ID. Kinds 3 and 4 accept one usage or
// credential type, answer other known values with 20002, and answer unknown ones with 20006, as do
// kinds 5 and -1.
TEST_F(ProviderList, FilterValidation) {
  AddToken(ResponseFields{}, kXelEvent);
  struct Case {
    std::int32_t kind;
    std::int32_t credentialType;
    std::int32_t usageType;
    const char16_t* tokenId;
    const char16_t* issuer;
    std::int32_t app;
    std::uint32_t count;
  } cases[] = {
      {0, 0, 0, nullptr, nullptr, 0, 1},      {1, 0, 0, nullptr, u"Korvane", 0, 1},
      {1, 0, 0, nullptr, nullptr, 20006, 0},  {2, 0, 0, u"TOKEN-1", nullptr, 0, 1},
      {2, 0, 0, u"OTHER", nullptr, 0, 0},     {2, 0, 0, nullptr, nullptr, 20006, 0},
      {3, 0, 2, nullptr, nullptr, 0, 1},      {3, 0, 1, nullptr, nullptr, 20002, 0},
      {3, 0, 7, nullptr, nullptr, 20006, 0},  {4, 1, 0, nullptr, nullptr, 0, 1},
      {4, 2, 0, nullptr, nullptr, 20002, 0},  {4, 3, 0, nullptr, nullptr, 20002, 0},
      {4, 0, 0, nullptr, nullptr, 20006, 0},  {5, 0, 0, nullptr, nullptr, 20006, 0},
      {-1, 0, 0, nullptr, nullptr, 20006, 0},
  };
  for (const Case& c : cases) {
    // An invalid filter also returns an empty list, so each case checks both the code and the
    // count.
    NQST_CREDENTIAL_FILTER filter{1, c.kind, c.credentialType, c.usageType, c.tokenId, c.issuer};
    NQST_CREDENTIAL_LIST list{};
    NQST_STATUS status{};
    SPGetTokenList(&context, &filter, &list, &status);
    EXPECT_EQ(status.AppErr, c.app) << "kind " << c.kind;
    EXPECT_EQ(list.Count, c.count) << "kind " << c.kind;
    if (list.Count == 1) {
      EXPECT_EQ(Narrow(list.Items[0]->TokenId), "TOKEN-1");
    }
    // Freeing is also done for empty lists, so FreeList must handle a zero count.
    FreeList(&list);
  }
}

// Every list call takes a new credential handle for the listed token; the add took slot 1, and 127
// lists fill slots 2 to 128.
TEST_F(ProviderList, CredentialTableFullRollsTheListBackAndSlotsAreReused) {
  AddToken(ResponseFields{}, kXelEvent);  // slot 0
  std::vector<std::uint32_t> handles;
  // handles[i - 1] is context * 128 + i + 1.
  for (int i = 1; i < 128; ++i) {
    NQST_STATUS status{};
    NQST_CREDENTIAL_LIST list = List(&status);
    ASSERT_EQ(status.AppErr, 0) << i;
    ASSERT_EQ(list.Count, 1u);
    handles.push_back(list.Items[0]->CredentialHandle);
    FreeList(&list);
  }
  // The last handle fills slot 128, the table's top.
  EXPECT_EQ(handles.back(), context * 128 + 128);
  NQST_STATUS status{};
  NQST_CREDENTIAL_LIST list = List(&status);
  // The 129th handle fails with 20005, and the whole list is rolled back to empty, not returned in
  // part.
  EXPECT_EQ(status.AppErr, 20005);
  EXPECT_EQ(Narrow(status.Desc), "No more handles are available.");
  EXPECT_EQ(list.Count, 0u);
  EXPECT_EQ(list.Items, nullptr);

  // Releasing one frees its slot for the next list, lowest first.
  std::uint32_t released = handles[9];
  // handles[9] is slot 11; once released, it is the lowest free slot, so the next list reuses it.
  SPReleaseCredentialHandle(&released, &status);
  ASSERT_EQ(status.AppErr, 0);
  list = List(&status);
  ASSERT_EQ(status.AppErr, 0);
  ASSERT_EQ(list.Count, 1u);
  EXPECT_EQ(list.Items[0]->CredentialHandle, released);
  FreeList(&list);
  // Every other handle still gives codes.
  std::string code = Generate(handles.back(), &status);
  // The slot-128 handle still produces a six-digit code after the release and the reuse.
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_EQ(code.size(), 6u);
}

using ProviderHandles = ProviderTest;

// The fixture's provider holds slot 1; seven more inits take 2 to 8, a ninth fails, and a released
// slot is handed out again.
TEST_F(ProviderHandles, ProviderTableHoldsEightAndReusesSlots) {
  const std::u16string directory = u"/nonexistent";
  unsigned char config = 0;
  NQST_PROVIDER_INIT init{1, nullptr, u"NQSTProvider-OTP", directory.c_str(), &config};
  // An init into a full table must zero the output, so the sentinel 99 is set first to prove it.
  std::vector<std::uint32_t> handles{provider};
  for (int i = 0; i < 7; ++i) {
    std::uint32_t handle = 99;
    NQST_STATUS status{};
    SPInitProvider(1, &init, &handle, &status);
    ASSERT_EQ(status.AppErr, 0);
    handles.push_back(handle);
  }
  // Provider handles are the slot numbers, 1 to 8, given out in order.
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  std::uint32_t ninth = 99;
  NQST_STATUS status{};
  SPInitProvider(1, &init, &ninth, &status);
  EXPECT_EQ(status.AppErr, 20005);
  EXPECT_EQ(ninth, 0u);
  std::uint32_t three = 3;
  SPReleaseProvider(1, &three, &status);
  ASSERT_EQ(status.AppErr, 0);
  // With slot 3 released, the next init gets 3 back.
  SPInitProvider(1, &init, &ninth, &status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_EQ(ninth, 3u);
}

// The fixture's context is slot 1; fifteen more inits fill 16 slots, whose handles are provider *
// 16 + slot.
TEST_F(ProviderHandles, ContainerTableHoldsSixteen) {
  std::uint32_t last = 0;
  for (int i = 1; i < 16; ++i) {
    NQST_STATUS status{};
    SPInitContainer(&provider, u"NQGLOBAL", 0, &last, &status);
    ASSERT_EQ(status.AppErr, 0) << i;
  }
  // The sixteenth slot's handle is provider * 16 + 16, and a seventeenth init is refused with
  // 20005.
  EXPECT_EQ(last, provider * 16 + 16);
  NQST_STATUS status{};
  std::uint32_t seventeenth = 0;
  SPInitContainer(&provider, u"NQGLOBAL", 0, &seventeenth, &status);
  EXPECT_EQ(status.AppErr, 20005);
  // The sixteenth works like the first.
  NQST_CREDENTIAL_LIST list{};
  SPGetTokenList(&last, nullptr, &list, &status);
  EXPECT_EQ(status.AppErr, 0);
  SPReleaseContainer(&last, 0, &status);
  EXPECT_EQ(status.AppErr, 0);
  // Releasing the same context twice gives 20021 the second time.
  SPReleaseContainer(&last, 0, &status);
  EXPECT_EQ(status.AppErr, 20021);
}

TEST_F(ProviderHandles, StaleAndUndecodableHandles) {
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelEvent);
  // A handle taken by listing and then released is stale, while its slot number stays in range.
  std::uint32_t released = 0;
  {
    NQST_STATUS status{};
    NQST_CREDENTIAL_LIST list = List(&status);
    released = list.Items[0]->CredentialHandle;
    FreeList(&list);
    SPReleaseCredentialHandle(&released, &status);
    ASSERT_EQ(status.AppErr, 0);
  }
  // Handles decode as ((provider * 16 + context slot) * 128) + credential slot; each entry fails
  // at a different level of that decoding.
  const std::uint32_t handles[] = {
      0,                              // never valid
      5,                              // context 0
      credential + 1,                 // empty credential slot
      (provider * 16 + 9) * 128 + 1,  // empty context slot
      (7 * 16 + 1) * 128 + 1,         // empty provider slot
      (9 * 16 + 1) * 128 + 1,         // provider beyond the table
      0xFFFFFFFFu,                    // nothing decodes
      released,                       // released
  };
  // Every entry point that takes a credential handle must answer each bad handle with 20004 and
  // must not write an output.
  for (std::uint32_t handle : handles) {
    NQST_STATUS status{};
    char16_t* otp = nullptr;
    SPGenerateOTP(&handle, &otp, &status);
    EXPECT_EQ(status.AppErr, 20004) << handle;
    EXPECT_EQ(otp, nullptr);
    SPReleaseCredentialHandle(&handle, &status);
    EXPECT_EQ(status.AppErr, 20004) << handle;
    NQST_CREDENTIAL_INFO info{};
    SPGetTokenInfo(&handle, 0, &info, &status);
    EXPECT_EQ(status.AppErr, 20004) << handle;
    SPDeleteToken(&handle, &status);
    EXPECT_EQ(status.AppErr, 20004) << handle;
    char* key = nullptr;
    SPGenerateOTPKey(&handle, &key, 0, &status);
    EXPECT_EQ(status.AppErr, 20004) << handle;
  }
  // A null handle pointer gets the same code and text as a handle that decodes to nothing.
  NQST_STATUS status{};
  SPGenerateOTP(nullptr, nullptr, &status);
  EXPECT_EQ(status.AppErr, 20004);
  EXPECT_EQ(Narrow(status.Desc), "The handle is not valid.");
}

// Provider init checks flags (0 and 8 are rejected, 2 and 4 are not implemented), then the output
// pointer, then the init record, its provider name (matched without regard to case) and its config
// pointer.
TEST_F(ProviderHandles, InitAndReleaseChecks) {
  const std::u16string directory = u"/nonexistent";
  unsigned char config = 0;
  NQST_PROVIDER_INIT good{1, nullptr, u"NQSTProvider-OTP", directory.c_str(), &config};
  NQST_PROVIDER_INIT badName{1, nullptr, u"Other", directory.c_str(), &config};
  NQST_PROVIDER_INIT noConfig{1, nullptr, u"nqstprovider-otp", directory.c_str(), nullptr};
  struct Case {
    std::uint32_t flags;
    const NQST_PROVIDER_INIT* init;
    bool out;
    std::int32_t app;
    std::int32_t sys;
  } cases[] = {
      {0, &good, true, 20007, 0},    {8, &good, true, 20007, 0},     {1, &good, false, 20008, 2},
      {2, &good, true, 20002, 0},    {4, &good, true, 20002, 0},     {1, nullptr, true, 20032, 0},
      {1, &badName, true, 20031, 0}, {1, &noConfig, true, 20006, 0},
  };
  // The output stays 0 in every case; only a missing output sets SysErr, to 2.
  for (const Case& c : cases) {
    std::uint32_t handle = 0;
    NQST_STATUS status{};
    SPInitProvider(c.flags, c.init, c.out ? &handle : nullptr, &status);
    EXPECT_EQ(status.AppErr, c.app) << c.flags;
    EXPECT_EQ(status.SysErr, c.sys) << c.flags;
    EXPECT_EQ(handle, 0u);
  }
  NQST_STATUS status{};
  // Release needs a handle pointer (20006) that decodes to a provider (20004); flags 2 and 4 are
  // not implemented, as they are for init.
  SPReleaseProvider(1, nullptr, &status);
  EXPECT_EQ(status.AppErr, 20006);
  std::uint32_t zero = 0;
  SPReleaseProvider(1, &zero, &status);
  EXPECT_EQ(status.AppErr, 20004);
  SPReleaseProvider(2, &provider, &status);
  EXPECT_EQ(status.AppErr, 20002);
  SPReleaseProvider(4, &provider, &status);
  EXPECT_EQ(status.AppErr, 20002);
}

// Records the last text the provider's notification callback received, with "(null)" standing in
// for a null pointer.
std::u16string g_notified;
void Notify(const char16_t* text) { g_notified = text ? text : u"(null)"; }

TEST_F(ProviderHandles, NotificationCallbackHearsTheProviderIsReady) {
  const std::u16string directory = platform::Widen(XEL_RESOURCE_DIR);
  unsigned char config = 0;
  NQST_PROVIDER_INIT init{1, Notify, u"NQSTProvider-OTP", directory.c_str(), &config};
  std::uint32_t handle = 0;
  NQST_STATUS status{};
  g_notified.clear();
  SPInitProvider(1, &init, &handle, &status);
  ASSERT_EQ(status.AppErr, 0);
  // The fixture's provider holds slot 1, so this init gets 2, and it reports readiness through the
  // callback.
  EXPECT_EQ(handle, 2u);
  EXPECT_EQ(g_notified, u"The OTP provider is ready.");
  EXPECT_TRUE(capture.Contains("INFO Provider is using Resource DLL for lang("));
}

TEST_F(ProviderHandles, ResourceLibraryByLanguageWithEnglishFallback) {
  // LC_ALL takes precedence over the other locale variables, so setting it alone selects German,
  // 0x0407.
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old ? old : "";
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const std::u16string directory = platform::Widen(XEL_RESOURCE_DIR);
  unsigned char config = 0;
  std::uint32_t handle = 0;
  NQST_STATUS status{};
  NQST_PROVIDER_INIT german{1, nullptr, u"NQSTProvider-OTP", directory.c_str(), &config};
  SPInitProvider(1, &german, &handle, &status);
  EXPECT_EQ(status.AppErr, 0);
  // No German resource library exists, so the provider logs the miss and falls back to 0x0409.
  EXPECT_TRUE(capture.Contains("INFO Resource DLL for lang(0407) not found! Path:"));
  EXPECT_TRUE(capture.Contains("DEBUG Using Resource DLL for default lang(0409)! Path:"));
  ASSERT_FALSE(capture.Events().empty());
  EXPECT_EQ(capture.Events().back().rfind(
                "Provider is using Resource DLL for default lang(0409)! Path:", 0),
            0u);

  // No library at all does not fail the initialisation.
  NQST_PROVIDER_INIT nowhere{1, nullptr, u"NQSTProvider-OTP", u"/nonexistent", &config};
  // A directory with no library at all still initialises and logs the path it tried, joined with a
  // backslash.
  SPInitProvider(1, &nowhere, &handle, &status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_TRUE(
      capture.Contains("INFO Resource DLL for default lang(0409) not found! "
                       "Path:/nonexistent\\nqsofttokenresource0409.dll"));
  // Puts LC_ALL back, or removes it if it was unset when the test began.
  if (old) {
    ::setenv("LC_ALL", saved.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

// Each list call creates a lock instance, and the holder count drops back to 0 after it, so two
// calls create two instances.
TEST_F(ProviderHandles, LastHolderLeavesAFreshMutex) {
  NQST_STATUS status{};
  const std::uint64_t before = provider::CLockResource::InstancesCreated();
  List(&status);
  EXPECT_EQ(provider::CLockResource::Holders(), 0);
  List(&status);
  EXPECT_EQ(provider::CLockResource::InstancesCreated(), before + 2);
  EXPECT_TRUE(capture.Contains("CLockResource::InitMutex: CreateMutex Successful"));
}

using ProviderEntryPoints = ProviderTest;

// The table holds the module pointer followed by sixteen entry points, seventeen pointer slots in
// all; the module pointer stays null, and every entry slot is filled.
TEST_F(ProviderEntryPoints, EveryEntryPointIsInTheTable) {
  _OTPProviderVTL table{};
  provider::FillProviderTable(&table);
  EXPECT_EQ(table.Module, nullptr);
  // The table is read as an array of pointers, so its size check below is what makes the slot loop
  // valid.
  void* const* slots = reinterpret_cast<void* const*>(&table);
  for (int i = 1; i < 17; ++i) EXPECT_NE(slots[i], nullptr) << i;
  EXPECT_EQ(sizeof table, 17 * sizeof(void*));

  const std::uint32_t credential = AddToken(ResponseFields{}, kXelEvent);
  std::uint32_t handle = credential;
  char16_t* otp = nullptr;
  NQST_STATUS status{};
  table.SPGenerateOTP(&handle, &otp, &status);
  EXPECT_EQ(Narrow(otp), "755224");
  std::free(otp);

  // Token replacement is not implemented: it answers 20002 whatever its arguments, null ones
  // included.
  table.SPReplaceToken(&handle, u"AC", u"<x/>", &status);
  EXPECT_EQ(status.AppErr, 20002);
  EXPECT_EQ(Narrow(status.Desc), "Not implemented.");
  table.SPReplaceToken(nullptr, nullptr, nullptr, &status);
  EXPECT_EQ(status.AppErr, 20002);

  // With no hardware component, the acquire requirement is an activation code only; the sentinel
  // 99 proves it was written.
  std::uint32_t requirement = 99;
  table.SPGetAcquireReq(&provider, &requirement, &status);
  EXPECT_EQ(status.AppErr, 0);
  EXPECT_EQ(requirement, NQST_AR_AC);  // no hardware component here
}

// The entry points' own checks come first; past them, a parameter list
// without "TokenPrefix" is refused before any request, and a token whose
// friendly name is no URL gets no server time.
TEST_F(ProviderEntryPoints, AcquireAndResetCheckTheirArgumentsFirst) {
  // A single zeroed parameter has no "TokenPrefix", so the last case passes every argument check
  // and is refused for the missing parameter.
  NQST_PARAM param{};
  NQST_PARAM_LIST params{1, &param};
  NQST_PARAM_LIST empty{0, &param};
  std::uint32_t out = 0;
  struct Case {
    std::uint32_t flags;
    const char16_t* url;
    const char16_t* code;
    const NQST_PARAM_LIST* params;
    std::uint32_t* out;
    std::int32_t app;
  } cases[] = {
      {NQST_TOKEN_XEL, u"https://p", u"AC", &params, &out, 20007},
      {kXelEvent, nullptr, u"AC", &params, &out, 20006},
      {kXelEvent, u"https://p", nullptr, &params, &out, 21007},
      {kXelEvent, u"https://p", u"A>C", &params, &out, 21019},
      {kXelEvent, u"https://p", u"AC", &params, nullptr, 20008},
      {kXelEvent, u"https://p", u"AC", nullptr, &out, 20006},
      {kXelEvent, u"https://p", u"AC", &empty, &out, 20006},
      {kXelEvent, u"https://p", u"AC", &params, &out, 20006},
  };
  // The request never leaves the process: each case fails at an argument check or at the parameter
  // list.
  for (const Case& c : cases) {
    NQST_STATUS status{};
    SPAcquireToken(&context, c.flags, c.url, c.code, c.params, c.out, &status);
    EXPECT_EQ(status.AppErr, c.app);
  }
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelTime);
  NQST_STATUS status{};
  // A time token whose friendly name is not a URL cannot get server time, so reset fails with
  // 20003.
  SPResetToken(&credential, &status);
  EXPECT_EQ(status.AppErr, 20003);
  // The next slot is empty, so reset answers 20004 before looking at any token.
  std::uint32_t stale = credential + 1;
  SPResetToken(&stale, &status);
  EXPECT_EQ(status.AppErr, 20004);
}

// Key mode 0 gives the stored secret text, and mode 1 mixes the moving factor into a 32-byte key.
TEST_F(ProviderEntryPoints, KeyFromTheSecretAndTheMovingFactor) {
  platform::FixedClock clock(1000000020);
  platform::ScopedClock scoped(&clock);
  const std::uint32_t credential = AddToken(ResponseFields{}, kXelTime);
  NQST_STATUS status{};
  char* plain = nullptr;
  // The text is 28 characters, so the key is that text followed by four NULs to fill 32 bytes.
  SPGenerateOTPKey(&credential, &plain, 0, &status);
  ASSERT_EQ(status.AppErr, 0);
  // The stored secret text (Base64 of the RFC secret), first 32 characters.
  const std::string text = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=";
  EXPECT_EQ(std::string(plain), text);
  char* mixed = nullptr;
  SPGenerateOTPKey(&credential, &mixed, 1, &status);
  ASSERT_EQ(status.AppErr, 0);
  std::string expected(32, '\0');
  std::copy(text.begin(), text.end(), expected.begin());
  std::uint64_t moving = 33333334;
  // Mode 1 XORs the last eight bytes with the moving factor, big-endian: byte 31 takes its low
  // byte, byte 24 its highest.
  for (int position = 31; position >= 24; --position) {
    expected[position] = static_cast<char>(expected[position] ^ (moving & 0xFF));
    moving >>= 8;
  }
  EXPECT_EQ(std::string(mixed, 32), expected);
  std::free(plain);
  std::free(mixed);
  // The store is not written by key generation.
  EXPECT_EQ(StoredCounter("TOKEN-1"), 0u);
}

// Every status code in the provider's table must have non-empty text in the English resource
// library.
TEST(ProviderStatus, EveryCodeHasItsText) {
  platform::HMODULE module = platform::LoadLibraryW(
      platform::Widen(std::string(XEL_RESOURCE_DIR) + "/nqsofttokenresource0409.dll").c_str());
  ASSERT_NE(module, nullptr);
  for (std::size_t i = 0; i < provider::kProviderCodeCount; ++i) {
    std::u16string text;
    EXPECT_TRUE(platform::LoadStringText(module, provider::kProviderCodes[i].stringId, &text))
        << provider::kProviderCodes[i].stringId;
    EXPECT_FALSE(text.empty());
  }
  // Each string id from 429 to 441 must also load.
  for (unsigned id = 429; id <= 441; ++id) {
    std::u16string text;
    EXPECT_TRUE(platform::LoadStringText(module, id, &text)) << id;
  }
  platform::FreeLibrary(module);
}

}  // namespace
}  // namespace xel::test

namespace xel::test {
namespace {

// Rendering, code changes and copying out of the status object, including a string id that has no
// text.
TEST(ProviderStatus, RenderingCopyAndMissingStrings) {
  provider::CNQSTStatus status;
  // With no string for id 999, Desc stays empty, and Render shows "Desc:" with nothing after it.
  status.Set({20004, 999}, 5);  // no such string: the text stays empty
  EXPECT_TRUE(status.Desc.empty());
  EXPECT_EQ(platform::Narrow(status.Render()), "AppErr:20004, SysErr:5, Desc:");
  status.Desc = u"kept";
  // SetCodes changes the codes only and leaves the text as it was.
  status.SetCodes(20003, 0);
  EXPECT_EQ(platform::Narrow(status.Render()), "AppErr:20003, SysErr:0, Desc:kept");

  // 5000 units of text exceed the fixed output buffer.
  status.Desc.assign(5000, u'x');
  NQST_STATUS out;
  // The '#' fill shows that CopyTo writes a terminator, not just the characters it copies.
  std::fill(std::begin(out.Desc), std::end(out.Desc), u'#');
  status.CopyTo(&out);
  EXPECT_EQ(out.AppErr, 20003);
  // The copy stops at NQST_DESC_LENGTH - 1 units and ends with a NUL.
  EXPECT_EQ(std::u16string(out.Desc).size(), static_cast<std::size_t>(NQST_DESC_LENGTH - 1));
  status.CopyTo(nullptr);  // nowhere to copy to is not a fault
}

}  // namespace
}  // namespace xel::test
