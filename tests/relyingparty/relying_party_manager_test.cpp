#include "relyingparty/relying_party_manager.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "hermetic.h"
#include "relyingparty/list_format.h"

namespace xel::relyingparty {
namespace {

const std::string kBank = "https://www.bank.test";

XELRelyingPartyList SampleList() {
  XELRelyingPartyList list;
  list.Version = "3";
  XELRelyingParty bank;
  bank.Domain = "bank.test";
  bank.Organization = "Bank";
  bank.LoginPage.OTPInput = {"otpName", "otpId"};
  bank.LoginPage.OTPForm = {"otpFormName", "otpFormId"};
  bank.LoginPage.PasswordInput = {"pwName", "pwId"};
  bank.LoginPage.Submit = {"submitName", "submitId"};
  bank.LoginPage.LoginPageURLs = {kBank + "/login"};
  bank.LoginPage.CodePageURLs = {kBank + "/otp", "?step=otp"};
  bank.RegistrationPage.NumberOfOTPRequired = 2;
  bank.RegistrationPage.RegistrationURL = kBank + "/us/enroll/start";
  bank.RegistrationPage.Form = "regForm";
  bank.RegistrationPage.CredentialIDFormInput = {"cidName", "cidId"};
  bank.RegistrationPage.OTPInput = {"c1Name", "c1Id"};
  bank.RegistrationPage.SecondOTPInput = {"c2Name", "c2Id"};
  bank.RegistrationPage.Submit = {"regSubmitName", "regSubmitId"};
  list.RelyingParties[bank.Domain] = bank;
  for (const char* d : {"shop.test", "c.d", "c.d:8443", "bare.host.test", "localhost", "test"}) {
    XELRelyingParty rp;
    rp.Domain = d;
    rp.Organization = std::string("org of ") + d;
    rp.LoginPage.AutoFillCode = false;
    rp.RegistrationPage.AutoFillRegistration = false;
    list.RelyingParties[d] = rp;
  }
  return list;
}

XELRelyingPartyList SampleIdList() {
  XELRelyingPartyList list;
  XELIDRelyingParty id;
  id.Domain = "pay.test";
  id.Organization = "Pay";
  id.IDInput = {"deviceName", "deviceId"};
  id.IdPageURLs = {"https://pay.test/checkout"};
  list.IdRelyingParties[id.Domain] = id;
  return list;
}

std::string Domain(CRelyingPartyManager& m, const std::string& url) {
  std::string d;
  return m.GetDomain(url, &d) ? d : "<none>";
}

TEST(RelyingPartyManager, MatchesByTheDomainWalk) {
  struct Case {
    std::string url;
    std::string domain;
  } cases[] = {
      {kBank + "/login", "bank.test"},
      {"https://bank.test/", "bank.test"},
      {"https://a.b.c.d/x?y", "c.d"},
      {"https://x.c.d:8443/", "c.d:8443"},   // the port stays part of the key
      {"https://WWW.BANK.TEST/", "<none>"},  // hosts compare as given
      {"https://www.shop.test.evil/", "<none>"},
      {"https://bank.test.evil/", "<none>"},
      {"https://example.test/", "<none>"},  // the bare "test" entry is never reached
      {"https://test/", "test"},
      {"bare.host.test", "<none>"},  // no "//": the first label goes before the first lookup
      {"x.bare.host.test/p", "bare.host.test"},
      {"x.y.bare.host.test", "bare.host.test"},
      {"http://localhost/app", "localhost"},
      {"localhost", "localhost"},
      {"file:///etc/passwd", "<none>"},
  };
  for (const Case& c : cases) {
    CRelyingPartyManager m(SampleList());
    EXPECT_EQ(Domain(m, c.url), c.domain) << c.url;
    EXPECT_EQ(m.IsRelyingParty(c.url), c.domain != "<none>") << c.url;
  }
}

TEST(RelyingPartyManager, LastUrlAndCurrentRecord) {
  CRelyingPartyManager m(SampleList());
  // Before any match an empty URL answers as a page of no site.
  EXPECT_FALSE(m.IsRelyingParty(""));
  EXPECT_EQ(m.GetNumberOfOTPRequired(""), 0);
  std::string text = "untouched";
  EXPECT_FALSE(m.GetRegistrationURL("", &text));
  EXPECT_EQ(text, "untouched");

  const std::string a = kBank + "/otp";
  ASSERT_TRUE(m.IsRelyingParty(a));
  EXPECT_EQ(m.LastURL(), a);
  // A failed query leaves A as the last URL and the bank as the current record.
  EXPECT_FALSE(m.IsRelyingParty("https://nowhere.test/"));
  EXPECT_EQ(m.LastURL(), a);
  ASSERT_TRUE(m.CurrentRecord());
  EXPECT_EQ(m.CurrentRecord()->Domain, "bank.test");
  // The empty URL answers for A, including the URL rules.
  EXPECT_TRUE(m.IsCodePage(""));
  EXPECT_FALSE(m.IsLoginPage(""));
  EXPECT_EQ(m.GetNumberOfOTPRequired(""), 2);
  ASSERT_TRUE(m.GetRegistrationURL("", &text));
  EXPECT_EQ(text, kBank + "/us/enroll/start");  // A has no first path segment to carry
  // Another site's page moves the last URL and the current record.
  ASSERT_TRUE(m.IsRelyingParty("https://shop.test/cart"));
  EXPECT_EQ(Domain(m, ""), "shop.test");
  EXPECT_FALSE(m.IsAutoFillCode(""));
  // The ID half is separate and untouched.
  EXPECT_EQ(m.LastIdURL(), "");
  EXPECT_FALSE(m.IsIdRelyingParty(""));
}

TEST(RelyingPartyManager, QueriesForAPageOfNoSite) {
  CRelyingPartyManager m(SampleList());
  const std::string url = "https://other.test/login";
  EXPECT_FALSE(m.IsCodePage(url));
  EXPECT_FALSE(m.IsLoginPage(url));
  EXPECT_FALSE(m.IsRegistered(url));
  EXPECT_FALSE(m.IsAutoFillCode(url));
  EXPECT_FALSE(m.IsAutoFillRegistration(url));
  EXPECT_EQ(m.GetNumberOfOTPRequired(url), 0);
  std::string text;
  EXPECT_FALSE(m.GetOTPInputName(url, &text));
  EXPECT_FALSE(m.GetRegistrationFormID(url, &text));
  EXPECT_FALSE(m.MarkRegistrationFilled(url));
  EXPECT_FALSE(m.MarkRegistered(url));
  EXPECT_EQ(m.LastURL(), "");
}

TEST(RelyingPartyManager, PageKindsAndGetters) {
  CRelyingPartyManager m(SampleList());
  struct Kind {
    std::string url;
    bool code, login;
    std::string registration;
  } kinds[] = {
      {kBank + "/otp", true, false, kBank + "/us/enroll/start"},
      {kBank + "/en/login", false, false, kBank + "/en/enroll/start"},
      {kBank + "/login?next=1", false, true, kBank + "/us/enroll/start"},
      {kBank + "/x/y?step=otp&id=1", true, false, kBank + "/x/enroll/start"},
      {kBank + "/x/y?step=pwd", false, false, kBank + "/x/enroll/start"},
      // A site without a registration address gets "" (which every URL begins with).
      {"https://shop.test/a/b", false, false, ""},
  };
  for (const Kind& k : kinds) {
    EXPECT_EQ(m.IsCodePage(k.url), k.code) << k.url;
    EXPECT_EQ(m.IsLoginPage(k.url), k.login) << k.url;
    std::string r;
    ASSERT_TRUE(m.GetRegistrationURL(k.url, &r)) << k.url;
    EXPECT_EQ(r, k.registration) << k.url;
  }

  using Getter = bool (CRelyingPartyManager::*)(const std::string&, std::string*);
  struct Text {
    Getter get;
    std::string expected;
  } texts[] = {
      {&CRelyingPartyManager::GetOTPInputName, "otpName"},
      {&CRelyingPartyManager::GetOTPInputID, "otpId"},
      {&CRelyingPartyManager::GetOTPFormName, "otpFormName"},
      {&CRelyingPartyManager::GetOTPFormID, "otpFormId"},
      {&CRelyingPartyManager::GetSubmitName, "submitName"},
      {&CRelyingPartyManager::GetSubmitID, "submitId"},
      {&CRelyingPartyManager::GetPasswordInputName, "pwName"},
      {&CRelyingPartyManager::GetRegistrationFormName, "regForm"},
      {&CRelyingPartyManager::GetRegistrationFormID, ""},
      {&CRelyingPartyManager::GetCredentialIDFormInputName, "cidName"},
      {&CRelyingPartyManager::GetCredentialIDFormInputID, "cidId"},
      {&CRelyingPartyManager::GetRegistrationOTPInputName, "c1Name"},
      {&CRelyingPartyManager::GetRegistrationOTPInputID, "c1Id"},
      {&CRelyingPartyManager::GetSecondOTPInputName, "c2Name"},
      {&CRelyingPartyManager::GetSecondOTPInputID, "c2Id"},
      {&CRelyingPartyManager::GetRegistrationSubmitName, "regSubmitName"},
      {&CRelyingPartyManager::GetRegistrationSubmitID, "regSubmitId"},
  };
  int i = 0;
  for (const Text& t : texts) {
    std::string value = "stale";
    EXPECT_TRUE((m.*t.get)(kBank + "/otp", &value)) << i;
    EXPECT_EQ(value, t.expected) << i;
    ++i;
  }
  EXPECT_TRUE(m.IsAutoFillCode(kBank));
  EXPECT_TRUE(m.IsAutoFillRegistration(kBank));
}

TEST(RelyingPartyManager, InMemoryFlagsStayInMemoryAndSavedFlagsAreSaved) {
  auto path = xel::test::TestRoot() / "Xel.xwl";
  ASSERT_TRUE(DefaultListFile()->Save(path, SampleList()));
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
  const std::string page = kBank + "/en/enroll/start";

  EXPECT_TRUE(m->MarkRegistrationFilled(page));
  EXPECT_TRUE(m->MarkOfferDismissed(""));
  const std::string before = xel::test::ReadFile(path);
  // The flags are in the list too: another page of the site sees them after
  // another site's page moved the current record away.
  ASSERT_TRUE(m->IsRelyingParty("https://shop.test/"));
  EXPECT_TRUE(m->IsRegistrationFilled(kBank + "/other"));
  EXPECT_TRUE(m->IsOfferDismissed(kBank + "/other"));
  EXPECT_FALSE(m->IsRegistered(kBank + "/other"));
  EXPECT_EQ(xel::test::ReadFile(path), before);  // nothing was written

  EXPECT_TRUE(m->MarkRegistered(page));
  EXPECT_TRUE(m->MarkNeverOffer(""));
  EXPECT_NE(xel::test::ReadFile(path), before);

  auto fresh = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
  EXPECT_TRUE(fresh->IsRegistered(page));
  EXPECT_TRUE(fresh->IsNeverOffer(page));
  EXPECT_FALSE(fresh->IsRegistrationFilled(page));
  EXPECT_FALSE(fresh->IsOfferDismissed(page));
  // Everything else came back as it was.
  XELRelyingPartyList expected = SampleList();
  expected.RelyingParties["bank.test"].Registered = true;
  expected.RelyingParties["bank.test"].NeverOffer = true;
  EXPECT_EQ(fresh->RelyingPartyList(), expected);
  // No temporary file is left beside the list; the savers' lock file stays.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.is_regular_file()) files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"Xel.xwl", "Xel.xwl.lock"}));
}

TEST(RelyingPartyManager, AFailedSaveIsReportedAndKeepsTheFlagInMemory) {
  // No file behind the manager, and a folder that does not exist.
  CRelyingPartyManager inMemory(SampleList());
  EXPECT_FALSE(inMemory.MarkRegistered(kBank));
  EXPECT_TRUE(inMemory.IsRegistered(kBank));

  auto missing = xel::test::TestRoot() / "no-such-folder" / "Xel.xwl";
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, missing);
  EXPECT_FALSE(m->IsRelyingParty(kBank));  // a missing file is an empty list
  CRelyingPartyManager withPath(SampleList(), {}, missing);
  EXPECT_FALSE(withPath.MarkNeverOffer(kBank));
  EXPECT_TRUE(withPath.IsNeverOffer(kBank));
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST(RelyingPartyManager, IdList) {
  auto path = xel::test::TestRoot() / "Xid.xwl";
  ASSERT_TRUE(DefaultListFile()->Save(path, SampleIdList()));
  auto m = CRelyingPartyManager::FromFile(ListKind::Id, path);
  EXPECT_FALSE(m->IsIdPage(""));
  EXPECT_TRUE(m->IsIdPage("https://pay.test/checkout?cart=1"));
  EXPECT_EQ(m->LastIdURL(), "https://pay.test/checkout?cart=1");
  EXPECT_FALSE(m->IsIdPage("https://www.pay.test/help"));
  EXPECT_TRUE(m->IsIdRelyingParty(""));
  EXPECT_EQ(m->LastIdURL(), "https://www.pay.test/help");
  std::string text;
  ASSERT_TRUE(m->GetIdDomain("", &text));
  EXPECT_EQ(text, "pay.test");
  ASSERT_TRUE(m->GetIDInputName("", &text));
  EXPECT_EQ(text, "deviceName");
  ASSERT_TRUE(m->GetIDInputID("", &text));
  EXPECT_EQ(text, "deviceId");
  EXPECT_FALSE(m->GetIdDomain("https://bank.test/", &text));
  // The ID manager holds no relying parties and never writes its file.
  const std::string before = xel::test::ReadFile(path);
  EXPECT_FALSE(m->IsRelyingParty("https://pay.test/checkout"));
  EXPECT_FALSE(m->MarkRegistered("https://pay.test/checkout"));
  EXPECT_EQ(xel::test::ReadFile(path), before);
}

// A list-file layer of our own: the managers go through it for every load
// and save, so a different file wrapping needs no change in them.
class MemoryListFile : public ListFile {
 public:
  bool Load(const std::filesystem::path& path, XELRelyingPartyList* list) override {
    ++loads;
    auto it = files.find(path);
    if (it == files.end()) return false;
    *list = it->second;
    return true;
  }
  bool Save(const std::filesystem::path& path, const XELRelyingPartyList& list) override {
    ++saves;
    files[path] = list;
    ++versions[path];
    return true;
  }
  xel::platform::FileStamp Stamp(const std::filesystem::path& path) override {
    xel::platform::FileStamp stamp;
    stamp.exists = files.contains(path);
    auto it = versions.find(path);
    stamp.size = it == versions.end() ? 0 : it->second;
    return stamp;
  }
  bool Lock(const std::filesystem::path&, xel::platform::ProcessLock*) override { return true; }
  std::map<std::filesystem::path, int> versions;
  std::map<std::filesystem::path, XELRelyingPartyList> files;
  std::atomic<int> loads{0};
  int saves = 0;
};

TEST(RelyingPartyManager, LoadsAndSavesOnlyThroughTheListFileLayer) {
  auto layer = std::make_shared<MemoryListFile>();
  layer->files["mem:Xel"] = SampleList();
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, "mem:Xel", layer);
  EXPECT_EQ(layer->loads, 1);
  EXPECT_TRUE(m->MarkRegistered("https://shop.test/"));
  EXPECT_EQ(layer->saves, 1);
  EXPECT_TRUE(layer->files["mem:Xel"].RelyingParties["shop.test"].Registered);
  EXPECT_FALSE(std::filesystem::exists("mem:Xel"));
  EXPECT_FALSE(std::filesystem::exists("mem:Xel.lock"));
}

TEST(RelyingPartyManager, CreationOnFirstUseHappensOnceAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    auto layer = std::make_shared<MemoryListFile>();
    layer->files["mem:Xel"] = SampleList();
    std::atomic<int> created{0};
    LazyManager lazy([&] {
      ++created;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen the race
      return CRelyingPartyManager::FromFile(ListKind::RelyingParty, "mem:Xel", layer);
    });
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<CRelyingPartyManager*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = lazy.Get();
        // Every thread sees a loaded list.
        EXPECT_TRUE(seen[t]->IsRelyingParty(kBank + "/" + std::to_string(t)));
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(layer->loads, 1);
    EXPECT_EQ(std::set<CRelyingPartyManager*>(seen.begin(), seen.end()).size(), 1u);
  }
}

TEST(RelyingPartyManager, ConcurrentQueriesAndMarksStayConsistent) {
  CRelyingPartyManager m(SampleList());
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string url =
          t % 2 ? kBank + "/otp?t=" + std::to_string(t) : "https://shop.test/p" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        std::string d;
        // Each call matches its own URL first, so the answer is for that URL
        // whatever the other threads did in between.
        if (!m.GetDomain(url, &d) || d != (t % 2 ? "bank.test" : "shop.test")) ++wrong;
        if (m.IsCodePage(url) != (t % 2 == 1)) ++wrong;
        if (i % 50 == 0) (void)m.MarkOfferDismissed(url);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(m.IsOfferDismissed(kBank));
  EXPECT_TRUE(m.IsOfferDismissed("https://shop.test/"));
}

XELRelyingPartyList LoadSaved(const std::filesystem::path& path) {
  XELRelyingPartyList list;
  EXPECT_TRUE(DefaultListFile()->Load(path, &list));
  return list;
}

// The list file is shared: the producer or an admin may rewrite it after a
// browser process loaded it. A flag saved by that process goes into the list
// as it is now, and the process's list follows it.
TEST(RelyingPartyManager, AFlagSaveKeepsWhatOthersWroteSinceTheLoad) {
  auto path = xel::test::TestRoot() / "Xel.xwl";
  ASSERT_TRUE(DefaultListFile()->Save(path, SampleList()));
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
  EXPECT_TRUE(m->MarkOfferDismissed("https://shop.test/"));
  ASSERT_TRUE(m->IsRelyingParty(kBank + "/login"));

  // An admin adds a site and changes the bank's organization.
  XELRelyingPartyList admin = SampleList();
  admin.Version = "4";
  admin.RelyingParties["new.test"].Domain = "new.test";
  admin.RelyingParties["bank.test"].Organization = "Bank, renamed";
  ASSERT_TRUE(DefaultListFile()->Save(path, admin));

  EXPECT_TRUE(m->MarkRegistered(""));
  XELRelyingPartyList expected = admin;
  expected.RelyingParties["bank.test"].Registered = true;
  EXPECT_EQ(LoadSaved(path), expected);
  // The process now answers from the fresh list, keeping the flags that
  // live only in its memory.
  std::string text;
  ASSERT_TRUE(m->GetDomain("https://www.new.test/", &text));
  EXPECT_EQ(text, "new.test");
  EXPECT_TRUE(m->IsOfferDismissed("https://shop.test/"));
  EXPECT_EQ(m->CurrentRecord()->Organization, "org of shop.test");
  EXPECT_EQ(m->RelyingPartyList().Version, "4");
  ASSERT_TRUE(m->IsRegistered(kBank + "/x"));
  EXPECT_EQ(m->CurrentRecord()->Organization, "Bank, renamed");

  // Unchanged since this process's own save: written without a re-read,
  // and another site's flag joins the first.
  EXPECT_TRUE(m->MarkNeverOffer("https://shop.test/"));
  expected.RelyingParties["shop.test"].NeverOffer = true;
  EXPECT_EQ(LoadSaved(path), expected);
}

// A file that changed into something this process cannot use is never
// replaced by the process's older copy: the save fails, the flag stays in
// memory, and the next save that can be made carries it.
TEST(RelyingPartyManager, AFlagSaveNeverOverwritesAListItCannotRead) {
  auto path = xel::test::TestRoot() / "Xel.xwl";
  ASSERT_TRUE(DefaultListFile()->Save(path, SampleList()));
  auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);

  xel::test::WriteFile(path, "damaged");
  EXPECT_FALSE(m->MarkRegistered(kBank));
  EXPECT_EQ(xel::test::ReadFile(path), "damaged");
  EXPECT_TRUE(m->IsRegistered(kBank));

  std::filesystem::remove(path);
  EXPECT_FALSE(m->MarkNeverOffer("https://shop.test/"));
  EXPECT_FALSE(std::filesystem::exists(path));

  // The list comes back without the bank: its flag has nowhere to go and
  // the site is not put back; the shop's flag is saved now.
  XELRelyingPartyList admin = SampleList();
  admin.RelyingParties.erase("bank.test");
  ASSERT_TRUE(DefaultListFile()->Save(path, admin));
  EXPECT_TRUE(m->MarkNeverOffer("https://shop.test/"));
  admin.RelyingParties["shop.test"].NeverOffer = true;
  EXPECT_EQ(LoadSaved(path), admin);
  EXPECT_FALSE(m->IsRelyingParty(kBank));
  EXPECT_EQ(m->LastURL(), "https://shop.test/");

  // A mark for a site taken off the list since the load is refused and
  // leaves the file as it is.
  auto other = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
  ASSERT_TRUE(other->IsRelyingParty("https://c.d/"));
  XELRelyingPartyList fewer = LoadSaved(path);
  fewer.RelyingParties.erase("c.d");
  ASSERT_TRUE(DefaultListFile()->Save(path, fewer));
  EXPECT_FALSE(other->MarkRegistered(""));
  EXPECT_EQ(LoadSaved(path), fewer);
  EXPECT_FALSE(other->IsRelyingParty(""));  // the cached match went with the site
}

// Browser processes that loaded the same list each mark a different site at
// the same moment: every flag survives.
TEST(RelyingPartyManager, ProcessesMarkingAtOnceKeepEachOthersFlags) {
  auto path = xel::test::TestRoot() / "Xel.xwl";
  XELRelyingPartyList list;
  constexpr int kProcesses = 6;
  for (int i = 0; i < kProcesses; ++i) {
    std::string d = "site" + std::to_string(i) + ".test";
    list.RelyingParties[d].Domain = d;
  }
  ASSERT_TRUE(DefaultListFile()->Save(path, list));
  int loaded[2], go[2];
  ASSERT_EQ(::pipe(loaded), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto m = CRelyingPartyManager::FromFile(ListKind::RelyingParty, path);
      char byte = 1;
      bool ok = ::write(loaded[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 1;
      const std::string url = "https://site" + std::to_string(i) + ".test/";
      ok = ok && (i % 2 ? m->MarkNeverOffer(url) : m->MarkRegistered(url));
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every process has loaded the list before any of them marks.
  for (int i = 0; i < kProcesses; ++i) {
    char byte;
    ASSERT_EQ(::read(loaded[0], &byte, 1), 1);
  }
  const std::string bytes(kProcesses, '\1');
  ASSERT_EQ(::write(go[1], bytes.data(), bytes.size()), kProcesses);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {loaded[0], loaded[1], go[0], go[1]}) ::close(fd);
  for (int i = 0; i < kProcesses; ++i) {
    std::string d = "site" + std::to_string(i) + ".test";
    (i % 2 ? list.RelyingParties[d].NeverOffer : list.RelyingParties[d].Registered) = true;
  }
  EXPECT_EQ(LoadSaved(path), list);
}

TEST(RelyingPartyManager, ProcessManagersUseTheUsersLowFolder) {
  // The list files sit in LocalAppDataLow/Kestrix; a profile path outside
  // ASCII is fine. (The process's managers exist once: this is the only test
  // that creates them.)
  auto data = xel::test::HomeDir() / "d\xc3\xa4ta-\xe6\x97\xa5";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto folder = data / "xelaccess/LocalLow/Kestrix";
  EXPECT_EQ(ListFilePath(kRelyingPartyListFileName), folder / "Xel.xwl");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE(DefaultListFile()->Save(folder / "Xel.xwl", SampleList()));
  ASSERT_TRUE(DefaultListFile()->Save(folder / "Xid.xwl", SampleIdList()));

  std::vector<std::thread> threads;
  std::vector<CRelyingPartyManager*> rp(4), id(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      id[t] = GetIdRelyingPartyManager();
      rp[t] = GetRelyingPartyManager();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) {
    EXPECT_EQ(rp[t], rp[0]);
    EXPECT_EQ(id[t], id[0]);
  }
  ASSERT_NE(rp[0], id[0]);
  EXPECT_TRUE(rp[0]->IsRelyingParty(kBank));
  EXPECT_FALSE(rp[0]->IsIdRelyingParty("https://pay.test/checkout"));
  EXPECT_TRUE(id[0]->IsIdPage("https://pay.test/checkout"));
  EXPECT_FALSE(id[0]->IsRelyingParty(kBank));

  // A mark is saved back to Xel.xwl; Xid.xwl is left alone.
  const std::string idBefore = xel::test::ReadFile(folder / "Xid.xwl");
  EXPECT_TRUE(rp[0]->MarkRegistered(kBank + "/x"));
  XELRelyingPartyList saved;
  ASSERT_TRUE(DefaultListFile()->Load(folder / "Xel.xwl", &saved));
  EXPECT_TRUE(saved.RelyingParties["bank.test"].Registered);
  EXPECT_EQ(xel::test::ReadFile(folder / "Xid.xwl"), idBefore);
}

}  // namespace
}  // namespace xel::relyingparty
