// HandlePage on the in-memory browser, in a private temporary home: a page
// of no listed site (every page the user opens pays this, registry switches
// included), and a registered site's code page (the code is generated and
// its counter saved each time, then filled and submitted).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "browser/IEPlugin.h"
#include "in_memory_browser.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "relyingparty/list_file.h"
#include "relyingparty/registry_handler.h"
#include "relyingparty/sealed_list_file.h"
#include "sdk/nqsofttokensdk.h"

namespace {

using namespace xel;

void Prepare() {
  static const bool done = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xel-browser-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    ::setenv("XEL_MACHINE_ROOT", (root / "machine").c_str(), 1);
    static std::filesystem::path remove = root;
    std::atexit([] { std::filesystem::remove_all(remove); });

    relyingparty::XELRelyingPartyList list;
    relyingparty::XELRelyingParty bank;
    bank.Domain = "example-bank.test";
    bank.Registered = true;
    bank.LoginPage.OTPInput = {"securityCode", "otp-code"};
    bank.LoginPage.Submit = {"", "otp-submit"};
    bank.LoginPage.CodePageURLs = {"https://www.example-bank.test/en/verify"};
    list.RelyingParties[bank.Domain] = bank;
    if (!relyingparty::SaveListFile(relyingparty::ListFilePath("Xel.xwl"), list)) std::abort();

    // An installed machine has its hive: the policy switches are read there.
    if (platform::RegSetString(platform::HKEY_LOCAL_MACHINE, relyingparty::kProductKey,
                               u"PolicyAutoFill", u"1") != platform::ERROR_SUCCESS) {
      std::abort();
    }

    std::ifstream in(XEL_SAMPLE_TOKEN, std::ios::binary);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::u16string wide = platform::Widen(xml);
    NQST_PROVIDER_DATA data{1, NQST_PROVIDER_OTP, NQST_OTP_PROVIDER_NAME, 0, nullptr};
    NQST_PROVIDER_DATA* providers[] = {&data};
    NQST_INIT_PARAMS params{1, nullptr, 1, providers};
    NQST_PROVIDER_HANDLE provider{};
    NQST_STATUS status{};
    NQSTInitialize(0, &params, &provider, &status);
    std::uint32_t credential = 0;
    NQSTAddCredential(&provider, NQST_TOKEN_XEL | NQST_TOKEN_EVENT, u"4721-9034-5518", wide.c_str(),
                      &credential, &status);
    if (status.AppErr != 0) std::abort();
    NQSTRelease(0, &provider, &status);
    return true;
  }();
  (void)done;
}

struct Tab {
  Tab() : browser(test::InMemoryBrowser::Make()) {
    platform::CoInitialize(nullptr);
    plugin.Attach(browser::CIEPlugin::New());
    plugin->AddRef();
    plugin->SetSite(static_cast<platform::IWebBrowser2*>(browser.Get()));
  }
  ~Tab() { plugin->SetSite(nullptr); }
  platform::ComPtr<test::InMemoryBrowser> browser;
  platform::ComPtr<browser::CIEPlugin> plugin;
};

void BM_HandlePageOfNoSite(benchmark::State& state) {
  Prepare();
  Tab tab;
  tab.browser->Load("https://www.example.org/news/today", {test::Input("q", "q")});
  tab.browser->FireDocumentComplete();  // the first page waits for the tab's start
  for (auto _ : state) tab.plugin->HandlePage("https://www.example.org/news/today");
}
BENCHMARK(BM_HandlePageOfNoSite);

// The same page through the browser's event, as a host hands it over: the
// event's checks and the master switch come on top of HandlePage.
void BM_DocumentCompleteOfNoSite(benchmark::State& state) {
  Prepare();
  Tab tab;
  tab.browser->Load("https://www.example.org/news/today", {test::Input("q", "q")});
  tab.browser->FireDocumentComplete();
  for (auto _ : state) tab.browser->FireDocumentComplete();
}
BENCHMARK(BM_DocumentCompleteOfNoSite);

void BM_HandlePageOfACodePage(benchmark::State& state) {
  Prepare();
  Tab tab;
  tab.browser->Load("https://www.example-bank.test/en/verify",
                    {test::Input("otp-code", "securityCode"), test::SubmitInput("otp-submit", "")});
  for (auto _ : state) {
    // Each code page follows a page of the bank, as in a sign-in: the add-on
    // fills a code page only when the tab came from the site itself.
    state.PauseTiming();
    tab.plugin->HandlePage("https://www.example-bank.test/en/login");
    state.ResumeTiming();
    tab.plugin->HandlePage("https://www.example-bank.test/en/verify");
  }
  state.counters["submits"] = tab.browser->Element("otp-submit").clicks;
}
BENCHMARK(BM_HandlePageOfACodePage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
