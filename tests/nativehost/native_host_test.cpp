// The native-messaging host against a fake browser side: the test plays the
// extension's background on the other end of the port, answering the DOM
// calls the page objects make and sending what the content scripts report.
#include "native_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "browser_events_sink.h"
#include "hermetic.h"
#include "platform/browser.h"
#include "platform/text.h"

namespace xel::nativehost {
namespace {

using namespace std::chrono_literals;
using platform::ComPtr;
using platform::E_FAIL;
using platform::E_NOINTERFACE;
using platform::S_OK;
using test::PutValue;

std::string Framed(const std::string& text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

// The extension's side of the port. Requests of the host are answered by
// `answer` (nothing when it returns null: a page that never answers).
class FakeBrowser {
 public:
  using Answer = std::function<Json(const Json& request)>;
  explicit FakeBrowser(Answer answer, std::chrono::milliseconds timeout = 10s)
      : answer_(std::move(answer)) {
    int toHost[2], fromHost[2];
    EXPECT_EQ(pipe2(toHost, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromHost, O_CLOEXEC), 0);
    toHost_ = toHost[1];
    fromHost_ = fromHost[0];
    hostIn_ = toHost[0];
    hostOut_ = fromHost[1];
    NativeHostOptions options;
    options.attachHelpers = false;
    options.callTimeout = timeout;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    host_ = std::make_unique<NativeHost>(hostIn_, hostOut_, options);
    running_ = std::thread([this] { host_->Run(); });
    reader_ = std::thread([this] { Read(); });
  }
  ~FakeBrowser() {
    ClosePort();
    running_.join();
    host_.reset();
    close(hostOut_);
    reader_.join();
    close(fromHost_);
    close(hostIn_);
  }
  void ClosePort() {
    if (toHost_ >= 0) close(toHost_);
    toHost_ = -1;
  }
  void SendRaw(const std::string& bytes) { ASSERT_TRUE(WriteAll(toHost_, bytes)); }
  void Send(const Json& message) { SendRaw(Framed(message.dump())); }
  NativeHost& Host() { return *host_; }
  std::vector<Json> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits until the host has handled everything sent so far: a reply to a
  // request nobody made is dropped quietly, so a refused count that stops
  // changing is not needed; a tab opened last is seen once it exists.
  std::shared_ptr<pagehost::TabModel> OpenTab(long long tab) {
    Send({{"kind", "tabOpened"}, {"tab", tab}});
    for (int i = 0; i < 500; ++i) {
      if (auto model = host_->Tab(tab)) return model;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  size_t WaitRefused(size_t count) {
    for (int i = 0; i < 500 && host_->Refused() < count; ++i) std::this_thread::sleep_for(10ms);
    return host_->Refused();
  }

 private:
  void Read() {
    for (;;) {
      Json request;
      std::string error;
      const ReadStatus status = ReadMessage(fromHost_, &request, &error);
      if (status == ReadStatus::kClosed) return;
      ASSERT_EQ(status, ReadStatus::kMessage) << error;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      Json answer = answer_(request);
      if (answer.is_null() || request.value("id", 0) == 0 || toHost_ < 0) continue;
      answer["kind"] = "reply";
      answer["id"] = request["id"];
      const std::string bytes = Framed(answer.dump());
      (void)WriteAll(toHost_, bytes);
    }
  }

  Answer answer_;
  int toHost_ = -1, fromHost_ = -1, hostIn_ = -1, hostOut_ = -1;
  std::unique_ptr<NativeHost> host_;
  std::thread running_, reader_;
  std::mutex mutex_;
  std::vector<Json> requests_;
  std::vector<std::string> log_;
};

Json Ok(Json result = true) { return {{"ok", true}, {"result", std::move(result)}}; }

// A page with one input "code" (named "securityCode") in document "d1".
Json CodePage(const Json& request, std::string* typed) {
  const std::string kind = request.value("kind", "");
  if (kind == "bounds") return Ok({{"left", 5}, {"top", 6}, {"width", 700}, {"height", 500}});
  if (kind != "call") return Ok();
  if (request.value("document", "") != "d1")
    return {{"ok", false}, {"error", "the document is gone"}};
  const std::string op = request.value("op", "");
  const Json& args = request["args"];
  if (op == "document") return Ok(1);
  if (op == "byId") {
    return args[1] == "code" ? Ok({{"h", 2}, {"kind", "input"}, {"button", false}}) : Ok(nullptr);
  }
  if (op == "getAttribute") return Ok("securityCode");
  if (op == "setValue") {
    *typed = args[1].get<std::string>();
    return Ok();
  }
  if (op == "hang") return nullptr;
  return Ok();
}

ComPtr<platform::IHTMLElement> CodeInput(pagehost::TabModel& tab) {
  ComPtr<pagehost::TabBrowser> browser = tab.Browser();
  if (!browser) return {};
  ComPtr<platform::IDispatch> dispatch;
  if (browser->get_Document(dispatch.Put()) != S_OK) return {};
  ComPtr<platform::IHTMLDocument3> document;
  if (dispatch->QueryInterface(platform::IID_IHTMLDocument3, document.PutVoid()) != S_OK) return {};
  ComPtr<platform::IHTMLElement> element;
  if (document->getElementById(u"code", element.Put()) != S_OK) return {};
  return element;
}

void Load(FakeBrowser& browser, pagehost::TabModel& tab, long long id, const std::string& document,
          const std::string& url) {
  browser.Send(
      {{"kind", "commit"}, {"tab", id}, {"frame", 0}, {"document", document}, {"url", url}});
  browser.Send(
      {{"kind", "complete"}, {"tab", id}, {"frame", 0}, {"document", document}, {"url", url}});
  ASSERT_TRUE(tab.WaitForDocument(url, 10s)) << url;
}

TEST(NativeHost, DocumentsCompleteAndDomCallsGoToTheTabsTopDocument) {
  std::string typed;
  FakeBrowser browser([&](const Json& r) { return CodePage(r, &typed); });
  auto tab = browser.OpenTab(4);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(tab->WaitReady(10s));
  // A frame's completion is a frame's DocumentComplete; the top
  // document's, the tab's.
  browser.Send({{"kind", "complete"},
                {"tab", 4},
                {"frame", 9},
                {"document", "f1"},
                {"url", "https://frames.test/f"}});
  Load(browser, *tab, 4, "d1", "https://bank.test/verify#x");
  for (int i = 0; i < 500 && tab->FrameCompletions() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tab->FrameCompletions(), 1u);

  ComPtr<pagehost::TabBrowser> tabBrowser = tab->Browser();
  platform::BSTR url;
  ASSERT_EQ(tabBrowser->get_LocationURL(&url), S_OK);
  EXPECT_EQ(platform::Narrow(url), "https://bank.test/verify#x");
  platform::LONG width = 0;
  ASSERT_EQ(tabBrowser->get_Width(&width), S_OK);
  EXPECT_EQ(width, 700);

  ComPtr<platform::IHTMLElement> input = CodeInput(*tab);
  ASSERT_TRUE(input);
  ComPtr<platform::IHTMLInputElement> field;
  ASSERT_EQ(input.As(&field), S_OK);
  platform::BSTR name;
  ASSERT_EQ(field->get_name(&name), S_OK);
  EXPECT_EQ(name, u"securityCode");
  ASSERT_EQ(field->put_value(u"12'\"ü\U0001F600"), S_OK);
  EXPECT_EQ(typed, "12'\"ü\U0001F600");

  // Every call named its tab and document; none went to a frame.
  for (const Json& r : browser.Requests()) {
    if (r["kind"] != "call") continue;
    EXPECT_EQ(r["tab"], 4);
    EXPECT_EQ(r["document"], "d1");
  }
  // Navigate2 asks the extension to take the tab there.
  platform::VARIANT target = platform::VARIANT::FromBstr(u"https://bank.test/next");
  platform::VARIANT empty;
  ASSERT_EQ(tabBrowser->Navigate2(&target, &empty, &empty, &empty, &empty), S_OK);
  EXPECT_EQ(browser.Requests().back()["kind"], "navigate");
  EXPECT_EQ(browser.Requests().back()["url"], "https://bank.test/next");
}

// A code form: input "code" and submit button "go" in one form. The
// page's script may have put another input in the place of "code" (after
// `swapped`): the lookup answered ahead no longer finds the same element.
struct CodeForm {
  std::atomic<bool> swapped{false};
  std::string typed;
  std::vector<std::string> clicked;
  Json Answer(const Json& request) {
    const std::string kind = request.value("kind", "");
    if (kind == "bounds") return Ok({{"left", 1}, {"top", 2}, {"width", 3}, {"height", 4}});
    if (kind != "call") return Ok();
    const std::string op = request.value("op", "");
    const Json& args = request["args"];
    const Json code = {{"h", swapped ? 7 : 2}, {"kind", "input"}, {"button", false}};
    if (op == "byId" && args[1] == "code") {
      Json answer = code;
      answer["related"] =
          Json::array({{{"id", "go"}, {"h", 3}, {"kind", "input"}, {"button", true}}});
      return Ok(answer);
    }
    if (op == "byId") return Ok(nullptr);
    if (op == "checked") {
      // [document, id, handle, kind, button, operation, arguments]
      const bool stale = args[1] == "code" && args[2] != code["h"];
      if (stale) return Ok({{"stale", true}});
      return Ok({{"v", Run(args[5].get<std::string>(), args[2], args[6])}});
    }
    return Ok(Run(op, args[0], args.size() > 1 ? Json(Json::array({args[1]})) : Json::array()));
  }
  Json Run(const std::string& op, const Json& handle, const Json& args) {
    if (op == "setValue")
      typed = std::to_string(handle.get<int>()) + ":" + args[0].get<std::string>();
    if (op == "click") clicked.push_back(std::to_string(handle.get<int>()));
    return true;
  }
};

TEST(NativeHost, WhatTheHostKnowsCostsNoCallAndALookupAnswersTheFormAhead) {
  CodeForm page;
  FakeBrowser browser([&](const Json& r) { return page.Answer(r); });
  auto tab = browser.OpenTab(3);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(tab->WaitReady(10s));
  // The completion carries the window's bounds.
  browser.Send({{"kind", "complete"},
                {"tab", 3},
                {"frame", 0},
                {"document", "d1"},
                {"url", "https://bank.test/verify"},
                {"bounds", {{"left", 10}, {"top", 20}, {"width", 800}, {"height", 600}}}});
  ASSERT_TRUE(tab->WaitForDocument("https://bank.test/verify", 10s));
  ComPtr<pagehost::TabBrowser> tabBrowser = tab->Browser();
  platform::LONG left = 0, width = 0;
  ASSERT_EQ(tabBrowser->get_Left(&left), S_OK);
  ASSERT_EQ(tabBrowser->get_Width(&width), S_OK);
  EXPECT_EQ(left, 10);
  EXPECT_EQ(width, 800);
  // Until the browser says they changed; bounds it cannot vouch for are
  // asked for.
  const auto sent = [&] { return browser.Requests().size(); };
  browser.Send({{"kind", "bounds"},
                {"tab", 3},
                {"bounds", {{"left", 11}, {"top", 21}, {"width", 801}, {"height", 601}}}});
  for (int i = 0; i < 500 && left != 11; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(tabBrowser->get_Left(&left), S_OK);
  }
  EXPECT_EQ(left, 11);
  EXPECT_EQ(sent(), 0u);
  browser.Send({{"kind", "bounds"}, {"tab", 3}, {"bounds", {{"left", "x"}}}});
  for (int i = 0; i < 500 && left != 1; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(tabBrowser->get_Left(&left), S_OK);
  }
  EXPECT_EQ(left, 1);
  EXPECT_EQ(browser.Requests().back()["kind"], "bounds");

  // The document costs no call; the lookup of "code" answers "go" ahead.
  const size_t before = sent();
  ComPtr<platform::IDispatch> dispatch;
  ASSERT_EQ(tabBrowser->get_Document(dispatch.Put()), S_OK);
  EXPECT_EQ(sent(), before);
  ComPtr<platform::IHTMLDocument3> document;
  ASSERT_EQ(dispatch->QueryInterface(platform::IID_IHTMLDocument3, document.PutVoid()), S_OK);
  ComPtr<platform::IHTMLElement> input, again, go;
  ASSERT_EQ(document->getElementById(u"code", input.Put()), S_OK);
  ASSERT_TRUE(input);
  EXPECT_EQ(sent(), before + 1);
  ASSERT_EQ(document->getElementById(u"code", again.Put()), S_OK);
  ASSERT_EQ(document->getElementById(u"go", go.Put()), S_OK);
  ASSERT_TRUE(again && go);
  EXPECT_EQ(sent(), before + 1);
  ComPtr<platform::IHTMLInputButtonElement> button;
  EXPECT_EQ(go.As(&button), S_OK);
  // Used, it is checked and acted on in one call.
  ASSERT_EQ(PutValue(again.Get(), u"123456"), S_OK);
  EXPECT_EQ(page.typed, "2:123456");
  EXPECT_EQ(browser.Requests().back()["op"], "checked");
  ASSERT_EQ(go->click(), S_OK);
  EXPECT_EQ(page.clicked, std::vector<std::string>{"3"});
  // The page put another input there: the one the lookup finds now gets
  // the value, never the one it no longer finds.
  page.swapped = true;
  ComPtr<platform::IHTMLElement> later;
  ASSERT_EQ(document->getElementById(u"code", later.Put()), S_OK);
  ASSERT_EQ(PutValue(later.Get(), u"654321"), S_OK);
  EXPECT_EQ(page.typed, "7:654321");
}

// Each entry: raw bytes from the browser that the host must refuse, log and
// survive.
TEST(NativeHost, BadInputIsRefusedAndLoggedAndNeverEndsTheHost) {
  std::string typed;
  FakeBrowser browser([&](const Json& r) { return CodePage(r, &typed); });
  const std::string tooLarge(kMaxFromBrowser + 1, ' ');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not JSON", Framed("{\"kind\":")},
      {"not JSON at all", Framed(std::string("\xff\xfe\x00garbage", 10))},
      {"too large", Framed(tooLarge)},
      {"not an object", Framed("[1,2,3]")},
      {"unknown kind", Framed(R"j({"kind":"evaluate","tab":1,"code":"alert(1)"})j")},
      {"unknown tab", Framed(R"({"kind":"complete","tab":77,"frame":0,"document":"d","url":"x"})")},
      {"no tab", Framed(R"({"kind":"commit","document":"d"})")},
      {"a tab that is no number", Framed(R"({"kind":"tabOpened","tab":"1"})")},
      {"a negative tab", Framed(R"({"kind":"tabOpened","tab":-3})")},
      {"a tab beyond JavaScript's integers",
       Framed(R"({"kind":"tabOpened","tab":18446744073709551615})")},
      {"a reply without a number", Framed(R"({"kind":"reply","ok":true})")},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    browser.SendRaw(c.bytes);
    EXPECT_EQ(browser.WaitRefused(refused + 1), refused + 1);
    refused = browser.Host().Refused();
  }
  // A document report without its document, for a tab that exists.
  auto tab = browser.OpenTab(1);
  ASSERT_TRUE(tab);
  browser.Send({{"kind", "complete"}, {"tab", 1}, {"frame", 0}, {"url", "https://a.test/"}});
  EXPECT_EQ(browser.WaitRefused(refused + 1), refused + 1);
  // A late reply to a request nobody waits for is dropped quietly.
  browser.Send({{"kind", "reply"}, {"id", 99}, {"ok", true}, {"result", "stray"}});
  // The host still works.
  Load(browser, *tab, 1, "d1", "https://bank.test/verify");
  ComPtr<platform::IHTMLElement> input = CodeInput(*tab);
  ASSERT_TRUE(input);
  EXPECT_EQ(PutValue(input.Get(), u"1"), S_OK);
  const std::vector<std::string> log = browser.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("refused "); }),
            static_cast<long>(refused + 1));
  for (const std::string& line : log) EXPECT_EQ(line.find("alert"), std::string::npos) << line;
}

TEST(NativeHost, AClosedTabANewDocumentOrAPageThatDoesNotAnswerFailsTheCall) {
  std::string typed;
  std::atomic<bool> hang{false};
  std::atomic<int> calls{0};
  // Long enough that only the event under test can end a call.
  FakeBrowser browser(
      [&](const Json& r) -> Json {
        if (r.value("kind", "") == "call" && r.value("op", "") == "setValue") {
          ++calls;
          if (hang) return nullptr;
        }
        return CodePage(r, &typed);
      },
      120s);
  auto tab = browser.OpenTab(2);
  ASSERT_TRUE(tab);
  Load(browser, *tab, 2, "d1", "https://bank.test/verify");
  ComPtr<platform::IHTMLElement> input = CodeInput(*tab);
  ASSERT_TRUE(input);
  hang = true;

  // The tab's top document changes while a call waits.
  auto call = std::async(std::launch::async, [&] { return PutValue(input.Get(), u"1"); });
  ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout);
  browser.Send({{"kind", "commit"},
                {"tab", 2},
                {"frame", 0},
                {"document", "d2"},
                {"url", "https://bank.test/other"}});
  EXPECT_EQ(call.get(), E_FAIL);
  // The old document's objects fail at once, without asking the browser.
  const int before = calls;
  EXPECT_EQ(PutValue(input.Get(), u"1"), E_FAIL);
  EXPECT_EQ(calls, before);

  // The tab is closed while a call waits.
  Load(browser, *tab, 2, "d1", "https://bank.test/verify");
  input = CodeInput(*tab);
  ASSERT_TRUE(input);
  call = std::async(std::launch::async, [&] { return PutValue(input.Get(), u"1"); });
  ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout);
  browser.Send({{"kind", "tabClosed"}, {"tab", 2}});
  EXPECT_EQ(call.get(), E_FAIL);
  for (int i = 0; i < 500 && !tab->HelpersDetached(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tab->HelpersDetached());
  EXPECT_FALSE(browser.Host().Tab(2));
  // Reports for the closed tab are refused.
  const size_t refused = browser.Host().Refused();
  browser.Send({{"kind", "complete"}, {"tab", 2}, {"frame", 0}, {"document", "d1"}, {"url", "x"}});
  EXPECT_EQ(browser.WaitRefused(refused + 1), refused + 1);
}

TEST(NativeHost, APageThatLetsACallTimeOutFailsTheNextOnesAtOnce) {
  std::string typed;
  std::atomic<int> calls{0};
  FakeBrowser browser(
      [&](const Json& r) -> Json {
        if (r.value("op", "") == "setValue") {
          ++calls;
          return nullptr;
        }
        return CodePage(r, &typed);
      },
      300ms);
  auto tab = browser.OpenTab(3);
  ASSERT_TRUE(tab);
  Load(browser, *tab, 3, "d1", "https://bank.test/verify");
  ComPtr<platform::IHTMLElement> input = CodeInput(*tab);
  ASSERT_TRUE(input);
  EXPECT_EQ(PutValue(input.Get(), u"1"), E_FAIL);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(PutValue(input.Get(), u"1"), E_FAIL);
  EXPECT_EQ(calls, 1);
  // The next document answers again.
  Load(browser, *tab, 3, "d2", "https://bank.test/again");
  EXPECT_NE(browser.Requests().size(), 0u);
}

// Plays the add-on in DocumentComplete of the top document: reads the
// address, lets `between` steer the tab meanwhile (the round trips the
// add-on makes between the two), then asks for the document and fills its
// code input.
class AddOnSink final : public test::BrowserEventsSink {
 public:
  struct Seen {
    std::string urlBefore, urlAfter;
    platform::HRESULT document = E_FAIL;
    platform::HRESULT filled = E_FAIL;
  };
  explicit AddOnSink(std::function<void()> between) : between_(std::move(between)) {}
  void Between(std::function<void()> between) { between_ = std::move(between); }
  std::vector<Seen> All() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  ~AddOnSink() override = default;
  void DocumentComplete(platform::IDispatch* object) override {
    ComPtr<platform::IWebBrowser2> browser;
    if (object->QueryInterface(platform::IID_IWebBrowser2, browser.PutVoid()) != S_OK) {
      return;
    }
    Seen seen;
    platform::BSTR url;
    if (browser->get_LocationURL(&url) == S_OK) seen.urlBefore = platform::Narrow(url);
    if (between_) between_();
    if (browser->get_LocationURL(&url) == S_OK) seen.urlAfter = platform::Narrow(url);
    ComPtr<platform::IDispatch> dispatch;
    seen.document = browser->get_Document(dispatch.Put());
    ComPtr<platform::IHTMLDocument3> document;
    ComPtr<platform::IHTMLElement> element;
    if (seen.document == S_OK &&
        dispatch->QueryInterface(platform::IID_IHTMLDocument3, document.PutVoid()) == S_OK &&
        document->getElementById(u"code", element.Put()) == S_OK && element) {
      seen.filled = PutValue(element.Get(), u"246810");
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
  }
  std::function<void()> between_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A page steers the tab between the add-on reading its address and asking
// for its document: the add-on must get the document whose completion it
// handles or nothing, never the one the tab shows by then.
TEST(NativeHost, TheAddOnGetsTheCompletedDocumentOrNothing) {
  std::mutex typedMutex;
  std::map<std::string, std::string> typed;  // document → value typed
  // Every document has the code input.
  FakeBrowser browser([&](const Json& r) -> Json {
    if (r.value("kind", "") != "call") return Ok();
    const std::string op = r.value("op", "");
    if (op == "document") return Ok(1);
    if (op == "byId") return Ok({{"h", 2}, {"kind", "input"}, {"button", false}});
    if (op == "setValue") {
      std::lock_guard lock(typedMutex);
      typed[r.value("document", "")] = r["args"][1].get<std::string>();
    }
    return Ok();
  });
  auto tab = browser.OpenTab(6);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(tab->WaitReady(10s));
  const auto commit = [&](const std::string& document, const std::string& url) {
    browser.Send(
        {{"kind", "commit"}, {"tab", 6}, {"frame", 0}, {"document", document}, {"url", url}});
    for (int i = 0; i < 500 && tab->Context()->Document() != document; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  };
  const auto complete = [&](const std::string& document, const std::string& url) {
    browser.Send(
        {{"kind", "complete"}, {"tab", 6}, {"frame", 0}, {"document", document}, {"url", url}});
  };
  const std::string bank = "https://bank.test/verify?step=code";
  const std::string evil = "https://evil.test/otp";
  ComPtr<AddOnSink> sink;
  sink.Attach(new AddOnSink([&] { commit("dEvil", evil); }));
  sink->AddRef();
  ComPtr<platform::IConnectionPoint> point;
  ASSERT_EQ(tab->Browser()->FindConnectionPoint(platform::DIID_DWebBrowserEvents2, point.Put()),
            S_OK);
  platform::DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);

  // The bank's page completes; before the add-on asks for its document the
  // tab has gone on to another site's page.
  commit("dBank", bank);
  complete("dBank", bank);
  ASSERT_TRUE(tab->WaitForDocument(bank, 10s));
  ASSERT_EQ(tab->Context()->Document(), "dEvil");
  std::vector<AddOnSink::Seen> seen = sink->All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].urlBefore, bank);
  EXPECT_EQ(seen[0].urlAfter, bank);
  EXPECT_EQ(seen[0].document, E_FAIL);
  // Nothing was asked of the other page, nothing typed anywhere.
  for (const Json& r : browser.Requests()) {
    if (r.value("kind", "") == "call") ADD_FAILURE() << r.dump();
  }
  {
    std::lock_guard lock(typedMutex);
    EXPECT_TRUE(typed.empty());
  }
  // Outside DocumentComplete the tab's browser answers for its current page.
  platform::BSTR url;
  ASSERT_EQ(tab->Browser()->get_LocationURL(&url), S_OK);
  EXPECT_EQ(platform::Narrow(url), evil);

  // A late completion of the page the tab left never makes it current
  // again, nor reaches the add-on.
  sink->Between({});
  complete("dBank", bank);
  complete("dEvil", evil);
  ASSERT_TRUE(tab->WaitForDocument(evil, 10s));
  EXPECT_EQ(tab->Context()->Document(), "dEvil");
  seen = sink->All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].urlBefore, evil);
  EXPECT_EQ(seen[1].document, S_OK);
  EXPECT_EQ(seen[1].filled, S_OK);
  {
    std::lock_guard lock(typedMutex);
    EXPECT_EQ(typed, (std::map<std::string, std::string>{{"dEvil", "246810"}}));
  }
  const std::vector<std::string> log = browser.Log();
  EXPECT_NE(
      std::find(log.begin(), log.end(), "ignored the completion of a document tab 6 has left"),
      log.end());
  // The log names the pages by scheme, host and path only.
  EXPECT_NE(std::find(log.begin(), log.end(), "page handled: https://bank.test/verify"), log.end());
  for (const std::string& line : log) EXPECT_EQ(line.find("step=code"), std::string::npos) << line;

  // Back from the cache, a page the tab left commits again and is the
  // tab's page once more.
  commit("dBank", bank);
  complete("dBank", bank);
  ASSERT_TRUE(tab->WaitForDocument(bank, 10s));
  seen = sink->All();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].document, S_OK);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// Addresses in the log: what may carry a secret (user and password, the
// query, the fragment) is left out.
TEST(PageHost, LoggedAddressesKeepSchemeHostAndPathOnly) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"https://bank.test/en/verify?code=123456&x=1#top", "https://bank.test/en/verify"},
      {"https://alice:secret@bank.test:8443/a/b", "https://bank.test:8443/a/b"},
      {"https://bank.test?token=abc", "https://bank.test"},
      {"https://bank.test#access_token=abc", "https://bank.test"},
      {"https://x@y@bank.test/p@q?r@s", "https://bank.test/p@q"},
      {"file:///home/alice/page.html?x", "file:///home/alice/page.html"},
      {"about:blank", "about:blank"},
      {"about:blank?secret", "about:blank"},
      {"data:text/html,<p>secret</p>", "data:"},
      {"JavaScript:alert('secret')", "javascript:"},
      {"no address at all", "(no address)"},
      {"?secret:x", "(no address)"},
      {"", "(no address)"},
      {"https://bank.test/" + std::string(3000, 'a'),
       "https://bank.test/" + std::string(1982, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(pagehost::LoggedAddress(c.url), c.shown) << c.url;
}

TEST(NativeHost, MessagesToTheBrowserStayUnderAMegabyteAndValuesAreNeverLogged) {
  std::string typed;
  FakeBrowser browser([&](const Json& r) { return CodePage(r, &typed); });
  auto tab = browser.OpenTab(5);
  ASSERT_TRUE(tab);
  Load(browser, *tab, 5, "d1", "https://bank.test/verify");
  ComPtr<platform::IHTMLElement> input = CodeInput(*tab);
  ASSERT_TRUE(input);
  EXPECT_EQ(PutValue(input.Get(), std::u16string(kMaxToBrowser, u'7')), E_FAIL);
  EXPECT_EQ(typed, "");
  ASSERT_EQ(PutValue(input.Get(), u"SECRET-424242"), S_OK);
  EXPECT_EQ(typed, "SECRET-424242");
  for (const std::string& line : browser.Log()) {
    EXPECT_EQ(line.find("424242"), std::string::npos) << line;
  }
}

// The program as the browser runs it: the port on stdin and stdout, ended
// by the browser closing stdin; bad input and a caller that is not the
// extension.
TEST(NativeHostProgram, KeepsStdoutForThePortAndEndsWhenThePortCloses) {
  const std::filesystem::path input = test::TestRoot() / "in";
  std::string bytes = Framed("nonsense") + Framed(R"({"kind":"tabOpened","tab":1})") +
                      Framed(R"({"kind":"commit","tab":1,"frame":0,"document":"d","url":"x"})") +
                      Framed(R"({"kind":"unknown","tab":1})");
  test::WriteFile(input, bytes);
  const std::string logFile = (test::TestRoot() / "host.log").string();
  test::ProgramResult run = test::RunProgram(
      "/usr/bin/env", "XEL_NATIVE_HOST_LOG='" + logFile +
                          "' '" XEL_NATIVE_HOST_PROGRAM
                          "' chrome-extension://inpggomjifpkifknaojhfhgjbjedefmk/ < '" +
                          input.string() + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string log = test::ReadFile(logFile);
  EXPECT_NE(log.find("refused a message of 8 bytes is not JSON"), std::string::npos) << log;
  EXPECT_NE(log.find("refused a message of unknown kind \"unknown\""), std::string::npos) << log;
  EXPECT_NE(log.find("the browser closed the port"), std::string::npos) << log;

  run = test::RunProgram(XEL_NATIVE_HOST_PROGRAM,
                         "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/ < /dev/null");
  EXPECT_EQ(run.status, 1);
  run = test::RunProgram(XEL_NATIVE_HOST_PROGRAM, "/x/manifest.json other@example.com");
  EXPECT_EQ(run.status, 1);
}

// xelctl browser: the user's host manifests written where the browsers read
// them, naming this build's host, and the status of each place.
TEST(XelctlBrowser, InstallsTheUsersHostManifestsAndSaysWhatIsWhere) {
  test::ProgramResult run = test::RunProgram(XELCTL_PROGRAM, "browser status");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("no host manifest is installed"), std::string::npos) << run.out;
  EXPECT_EQ(test::RunProgram(XELCTL_PROGRAM, "browser install").status, 2);

  run = test::RunProgram(XELCTL_PROGRAM, "browser install --user");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::filesystem::path chromium =
      test::HomeDir() / ".config/chromium/NativeMessagingHosts/com.korvane.xelaccess.json";
  const std::filesystem::path firefox =
      test::HomeDir() / ".mozilla/native-messaging-hosts/com.korvane.xelaccess.json";
  const Json c = Json::parse(test::ReadFile(chromium), nullptr, false);
  const Json f = Json::parse(test::ReadFile(firefox), nullptr, false);
  ASSERT_TRUE(c.is_object() && f.is_object());
  EXPECT_EQ(c["path"], XEL_NATIVE_HOST_PROGRAM);
  EXPECT_EQ(c["allowed_origins"],
            Json::array({"chrome-extension://inpggomjifpkifknaojhfhgjbjedefmk/"}));
  EXPECT_FALSE(c.contains("allowed_extensions"));
  EXPECT_EQ(f["allowed_extensions"], Json::array({"xelaccess@korvane.com"}));
  EXPECT_NE(run.out.find("Load unpacked"), std::string::npos);

  run = test::RunProgram(XELCTL_PROGRAM, "browser status");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Chromium (user): " + chromium.string() + " names " +
                         XEL_NATIVE_HOST_PROGRAM "; the host starts"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Firefox (user): " + firefox.string() + " names " +
                         XEL_NATIVE_HOST_PROGRAM "; the host starts"),
            std::string::npos)
      << run.out;

  // A machine-wide manifest that names a missing host and lets another
  // extension in.
  const std::filesystem::path machine =
      test::MachineRootDir() / "etc/chromium/native-messaging-hosts/com.korvane.xelaccess.json";
  test::WriteFile(machine, R"({"name":"com.korvane.xelaccess","path":"/nowhere/host",)"
                           R"("type":"stdio","allowed_origins":["chrome-extension://x/"]})");
  run = test::RunProgram(XELCTL_PROGRAM, "browser status");
  EXPECT_NE(run.out.find("Chromium (machine): " + machine.string() +
                         " names /nowhere/host; it allows other extensions than ours; that "
                         "program is missing"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace xel::nativehost
