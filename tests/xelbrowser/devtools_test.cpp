// The DevTools connection: page strings with unpaired UTF-16 surrogates
// (which Chromium writes as escapes the JSON parser refuses), replies that
// cannot be read at all, what XEL_DEVTOOLS_TRACE shows, the profile folder's
// mode, and xel-browser's end on a hang-up. With real Chromium (headless)
// and pages served on 127.0.0.1; the unreadable reply comes from a test peer
// on the pipe, because Chromium never writes one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include "devtools.h"
#include "hermetic.h"
#include "host.h"
#include "page_server.h"
#include "platform/text.h"

extern char** environ;

namespace xel::chromium {
namespace {

using namespace std::chrono_literals;
using platform::BSTR;
using platform::ComPtr;
using platform::S_OK;
using test::PageServer;

// ---------------------------------------------------------------------------
// The repair of unpaired surrogate escapes.

TEST(LoneSurrogates, AreReplacedAndEverythingElseIsKept) {
  struct Case {
    const char* what;
    std::string text;      // JSON as Chromium writes it
    std::string repaired;  // the text handed to the parser
    std::string parsed;    // the string value "s" then (UTF-8), when it parses
  };
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"lone high", R"({"s":"x\ud800y"})", R"({"s":"x\ufffdy"})", "x" + kFffd + "y"},
      {"lone low", R"({"s":"\udc00x"})", R"({"s":"\ufffdx"})", kFffd + "x"},
      {"upper-case hex", R"({"s":"\uD800\uDBFF"})", R"({"s":"\ufffd\ufffd"})", kFffd + kFffd},
      {"valid pair", R"({"s":"\ud83d\ude00"})", R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"high before a pair", R"({"s":"\ud800\ud83d\ude00"})", R"({"s":"\ufffd\ud83d\ude00"})",
       kFffd + "\xF0\x9F\x98\x80"},
      {"low then high", R"({"s":"\udc00\ud800"})", R"({"s":"\ufffd\ufffd"})", kFffd + kFffd},
      {"escaped backslash before u", R"({"s":"\\ud800"})", R"({"s":"\\ud800"})", "\\ud800"},
      {"escaped backslash, then a lone one", R"({"s":"\\\ud800"})", R"({"s":"\\\ufffd"})",
       "\\" + kFffd},
      {"other escapes", R"({"s":"\"\n\u0041\u00e9"})", R"({"s":"\"\n\u0041\u00e9"})",
       "\"\nA\xC3\xA9"},
      {"at the end of the string", R"({"s":"ab\ud800"})", R"({"s":"ab\ufffd"})", "ab" + kFffd},
      {"in a key", R"({"s":"","k\udfff":1})", R"({"s":"","k\ufffd":1})", ""},
      // Not JSON before or after: cut escapes are left as they are.
      {"cut at the end of the text", "{\"s\":\"\\ud8", "{\"s\":\"\\ud8", ""},
      {"a lone backslash at the end", "\"\\", "\"\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string repaired = ReplaceLoneSurrogates(c.text);
    EXPECT_EQ(repaired, c.repaired);
    const Json json = Json::parse(repaired, nullptr, false);
    if (c.parsed.empty() && !json.is_object()) continue;
    ASSERT_TRUE(json.is_object()) << repaired;
    EXPECT_EQ(json.value("s", std::string("?")), c.parsed);
  }
  // Chromium's reply as the review found it.
  const std::string reply =
      R"({"id":12,"result":{"result":{"type":"object","subtype":"node",)"
      R"("className":"HTMLInputElement","description":"input#code.x\ud800","objectId":"1"}}})";
  ASSERT_TRUE(Json::parse(reply, nullptr, false).is_discarded());
  const Json repaired = Json::parse(ReplaceLoneSurrogates(reply), nullptr, false);
  ASSERT_TRUE(repaired.is_object());
  EXPECT_EQ(repaired["result"]["result"]["description"], "input#code.x" + kFffd);
}

// ---------------------------------------------------------------------------
// What the trace shows.

TEST(DevToolsTrace, ShowsLengthsInsteadOfValuesScriptsAndPictures) {
  const Json call = {{"id", 17},
                     {"method", "Runtime.callFunctionOn"},
                     {"params",
                      {{"arguments", Json::array({{{"value", "SECRET-424242"}}, {{"value", 7}}})},
                       {"functionDeclaration", "function(v){this.value=v}"},
                       {"objectId", "obj-1"}}}};
  const std::string shown = TraceText(call);
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(13 bytes)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Runtime.callFunctionOn"), std::string::npos) << shown;
  EXPECT_NE(shown.find("function(v){this.value=v}"), std::string::npos) << shown;
  EXPECT_NE(shown.find("obj-1"), std::string::npos) << shown;

  const Json evaluate = {{"id", 18},
                         {"method", "Runtime.evaluate"},
                         {"params", {{"expression", "(f)(...[\"#code\",\"SECRET-424242\"])"}}}};
  EXPECT_EQ(TraceText(evaluate).find("SECRET"), std::string::npos);
  const Json reply = {{"id", 19},
                      {"result", {{"result", {{"type", "string"}, {"value", "SECRET-424242"}}}}}};
  EXPECT_EQ(TraceText(reply).find("SECRET"), std::string::npos);
  const Json shot = {{"id", 20}, {"result", {{"data", "iVBORw0KGgoSECRET"}}}};
  EXPECT_EQ(TraceText(shot).find("SECRET"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A test peer on the pipe, in place of Chromium: it answers
// Browser.getVersion, sends an event and a reply with unpaired surrogates
// for Test.lone, a reply that no repair makes JSON for Test.broken, and
// leaves on Browser.close.
const char kPeer[] = R"(#!/bin/bash
while IFS= read -r -d '' msg <&3; do
  id=$(sed -n 's/^{"id":\([0-9]*\).*/\1/p' <<<"$msg")
  case "$msg" in
    *'"Browser.getVersion"'*) printf '{"id":%s,"result":{"product":"Peer/1"}}\0' "$id" >&4 ;;
    *'"Test.lone"'*)
      printf '{"method":"Test.happened","params":{"name":"n\\udc00"}}\0' >&4
      printf '{"id":%s,"result":{"s":"a\\ud800b","pair":"\\ud83d\\ude00"}}\0' "$id" >&4 ;;
    *'"Test.broken"'*) printf '{"id":%s,"result":{"s":"\\q"}}\0' "$id" >&4 ;;
    *'"Browser.close"'*) printf '{"id":%s,"result":{}}\0' "$id" >&4; exit 0 ;;
  esac
done
)";

TEST(DevToolsConnection, RepairsLoneSurrogatesAndFailsUnreadableRepliesAtOnce) {
  const std::filesystem::path peer = test::TestRoot() / "peer.sh";
  test::WriteFile(peer, kPeer);
  std::filesystem::permissions(peer, std::filesystem::perms::owner_all);
  LaunchOptions options;
  options.program = peer.string();
  // A profile folder the connection makes is the owner's only.
  options.profile = test::TestRoot() / "new" / "profile";
  std::mutex mutex;
  std::vector<Json> events;
  DevTools devtools;
  std::string error;
  ASSERT_TRUE(devtools.Start(
      options,
      [&](const std::string& method, const Json& params, const std::string&) {
        std::lock_guard lock(mutex);
        events.push_back({{"method", method}, {"params", params}});
      },
      &error))
      << error;
  EXPECT_EQ(devtools.Version(), "Peer/1");
  struct stat made {};
  ASSERT_EQ(stat(options.profile.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);

  const CallResult lone = devtools.Call("Test.lone", Json::object(), {}, 60s);
  ASSERT_TRUE(lone.ok) << lone.error;
  EXPECT_EQ(lone.result.value("s", ""), std::string("a\xEF\xBF\xBD") + "b");
  EXPECT_EQ(lone.result.value("pair", ""), "\xF0\x9F\x98\x80");
  {
    // The event came before the reply, on the same reading thread.
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["method"], "Test.happened");
    EXPECT_EQ(events[0]["params"]["name"], "n\xEF\xBF\xBD");
  }

  // A reply that is not JSON at all fails its call with its own reason, not
  // with a time-out (which would mark a document as hung).
  const CallResult broken = devtools.Call("Test.broken", Json::object(), {}, 60s);
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error, "the browser's reply could not be read");
  // The connection goes on.
  EXPECT_TRUE(devtools.Connected());
  EXPECT_TRUE(devtools.Call("Test.lone", Json::object(), {}, 60s).ok);
  devtools.Close();
}

// ---------------------------------------------------------------------------
// With Chromium.

TEST(DevToolsWithChromium, PageStringsWithLoneSurrogatesKeepThePageAnswering) {
  PageServer server;
  std::mutex mutex;
  std::vector<std::string> narrative;
  HostOptions options;
  options.launch.headless = true;
  options.launch.profile = test::TestRoot() / "profile";
  options.attachHelpers = false;
  options.narrate = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    narrative.push_back(line);
  };
  Host host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  struct stat made {};
  ASSERT_EQ(stat(options.launch.profile.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  Tab* tab = host.FirstTab();
  ASSERT_NE(tab, nullptr);

  // Every reply about the input carries its description ("input#code.x"
  // and the unpaired surrogate of its class); its name is one as well. The
  // first frame's name has one too, which its navigation event carries.
  const std::string inner = server.Page("<p>inner</p>");
  const std::string url = server.Page(
      "<input id='code' name='code'><script>"
      "const e=document.getElementById('code');e.className='x\\uD800';e.name='n\\uD800';"
      "for(const [n,q] of [['f\\uD800','1'],['ok','2']]){const f=document.createElement('iframe');"
      "f.name=n;f.src='" +
      inner + "&frame='+q;document.body.appendChild(f)}</script>");
  ASSERT_TRUE(tab->Navigate(url, &error)) << error;
  ASSERT_TRUE(tab->WaitForDocument(url, 30s)) << tab->Url();

  ComPtr<TabBrowser> browser = TabBrowser::Make(tab->Context());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // a second round: the document still answers
    ComPtr<platform::IDispatch> dispatch;
    ASSERT_EQ(browser->get_Document(dispatch.Put()), S_OK);
    ComPtr<platform::IHTMLDocument3> document;
    ASSERT_EQ(dispatch->QueryInterface(platform::IID_IHTMLDocument3, document.PutVoid()), S_OK);
    ComPtr<platform::IHTMLElement> element;
    ASSERT_EQ(document->getElementById(u"code", element.Put()), S_OK);
    ASSERT_TRUE(element);
    ComPtr<platform::IHTMLInputElement> input;
    ASSERT_EQ(element->QueryInterface(platform::IID_IHTMLInputElement, input.PutVoid()), S_OK);
    BSTR name;
    ASSERT_EQ(input->get_name(&name), S_OK);
    EXPECT_EQ(name, u"n\uFFFD");
    EXPECT_EQ(input->put_value(u"123456"), S_OK);
  }
  const CallResult typed =
      tab->Evaluate("function(){return document.getElementById('code').value}");
  ASSERT_TRUE(typed.ok) << typed.error;
  EXPECT_EQ(typed.result, "123456");

  // Both frames have their DocumentComplete.
  for (int i = 0; i < 300 && tab->FrameCompletions() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tab->FrameCompletions(), 2u);
  std::lock_guard lock(mutex);
  // (the narrative shows their address without its query)
  const std::string line = "frame loaded: " + inner.substr(0, inner.find('?'));
  EXPECT_EQ(std::count(narrative.begin(), narrative.end(), line), 2) << line;
}

// xel-browser with XEL_DEVTOOLS_TRACE: the trace shows the steps' calls but
// not what was typed; the page got it all the same.
TEST(DevToolsWithChromium, TheTraceOfXelBrowserLeavesOutWhatWasTyped) {
  PageServer server;
  const std::string page = server.Page(
      "<input id='code'><p id='echo'></p><script>document.getElementById('code')"
      ".addEventListener('input',e=>{document.getElementById('echo').textContent="
      "'got '+e.target.value.length})</script>");
  const std::filesystem::path script = test::TestRoot() / "steps.txt";
  test::WriteFile(script, "open " + page + "\nwait " + page +
                              "\ntype #code SECRET-424242\nexpect got 13\nsay typed\n");
  const test::ProgramResult run =
      test::RunProgram("/usr/bin/env", "XEL_DEVTOOLS_TRACE=1 '" XEL_BROWSER_PROGRAM
                                       "' --headless --no-helpers "
                                       "--profile '" +
                                           (test::TestRoot() / "profile").string() +
                                           "' --script '" + script.string() + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("typed"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Runtime.evaluate"), std::string::npos);
  EXPECT_EQ(run.err.find("SECRET"), std::string::npos);
  EXPECT_EQ(run.out.find("SECRET"), std::string::npos);
}

// A hang-up (the terminal closed) ends xel-browser as Ctrl-C does: its
// temporary profile, with the signed-in sites' cookies, is removed.
TEST(DevToolsWithChromium, XelBrowserRemovesItsTemporaryProfileOnAHangUp) {
  PageServer server;
  const std::filesystem::path temp = test::TestRoot() / "tmp";
  std::filesystem::create_directories(temp);
  const std::string page = server.Page("<p>here</p>");
  const std::filesystem::path script = test::TestRoot() / "steps.txt";
  // Loaded, then a wait for a page that never comes (up to 30 s).
  test::WriteFile(script, "open " + page + "\nwait " + page + "\nsay ready\nwait http://never/\n");
  const std::filesystem::path out = test::TestRoot() / "out.txt";
  // Spawned with TMPDIR pointing into the test's folder, its output in a file.
  std::vector<std::string> environment = {"TMPDIR=" + temp.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {XEL_BROWSER_PROGRAM, "--headless", "--no-helpers", "--script",
                                   script.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = test::ReadFile(out).find("ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ready);
  std::vector<std::string> profiles;
  for (const std::string& name : test::FolderEntries(temp)) {
    if (name.starts_with("xel-browser-")) profiles.push_back(name);
  }
  EXPECT_EQ(profiles.size(), 1u);
  kill(pid, SIGHUP);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The failed wait makes the script fail; what matters is a normal end.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  for (const std::string& name : test::FolderEntries(temp)) {
    EXPECT_FALSE(name.starts_with("xel-browser-")) << name << " is left";
  }
}

}  // namespace
}  // namespace xel::chromium
