// The module's entry points, registration and CIEPlugin's COM identity, all
// through the built module as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "module_fixture.h"
#include "platform/browser.h"
#include "platform/com_typelib.h"
#include "test_browser.h"

namespace xel::test {
namespace {

using namespace platform;

// The two class roots as the tests spell them: the machine hive under SOFTWARE and the user hive
// under Software.
constexpr char16_t kMachineClasses[] = u"SOFTWARE\\Classes\\";
constexpr char16_t kUserClasses[] = u"Software\\Classes\\";

// Prefixes a class key with the machine root.
std::u16string MachineClass(const std::u16string& key) { return kMachineClasses + key; }

TEST_F(ModuleTest, RegistrationWritesTheScriptsAndTheTypeLibraryMachineWide) {
  ASSERT_EQ(Register(), S_OK);
  const std::u16string path = ModulePath();
  // The directory keeps its trailing slash: for "a/b/m.so", rfind finds the slash at 3, so
  // substr(0, 4) is "a/b/". A path with no slash gives npos + 1 = 0 and an empty string.
  const std::u16string directory = path.substr(0, path.rfind(u'/') + 1);
  const std::u16string clsidKey = u"CLSID\\" + kClsid;

  struct Expected {
    std::u16string key;
    std::u16string name;
    std::u16string text;
  };
  // Each entry names a key relative to the classes root, a value name (empty for the default) and
  // its expected text.
  const Expected texts[] = {
      {u"AppID\\" + kAppId, u"", u"XELAddOnForIE"},
      {u"AppID\\XELAddOnForIE.DLL", u"AppID", kAppId},
      {u"XELAddOnForIE.IEPlugin.1", u"", u"Korvane XEL Access Add-On"},
      {u"XELAddOnForIE.IEPlugin.1\\CLSID", u"", kClsid},
      {u"XELAddOnForIE.IEPlugin", u"", u"Korvane XEL Access Add-On"},
      {u"XELAddOnForIE.IEPlugin\\CLSID", u"", kClsid},
      {u"XELAddOnForIE.IEPlugin\\CurVer", u"", u"XELAddOnForIE.IEPlugin.1"},
      {clsidKey, u"", u"Korvane XEL Access Add-On"},
      {clsidKey + u"\\ProgID", u"", u"XELAddOnForIE.IEPlugin.1"},
      {clsidKey + u"\\VersionIndependentProgID", u"", u"XELAddOnForIE.IEPlugin"},
      {clsidKey + u"\\InprocServer32", u"", path},
      {clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {clsidKey + u"\\TypeLib", u"", kLibid},
      {u"TypeLib\\" + kLibid + u"\\1.0", u"", u"XELAddOnForIE 1.0 Type Library"},
      {u"TypeLib\\" + kLibid + u"\\1.0\\FLAGS", u"", u"0"},
      {u"TypeLib\\" + kLibid + u"\\1.0\\HELPDIR", u"", directory},
      {u"TypeLib\\" + kLibid + u"\\1.0\\0\\win64", u"", path},
      {u"Interface\\" + kIid, u"", u"IIEPlugin"},
      {u"Interface\\" + kIid + u"\\TypeLib", u"", kLibid},
      {u"Interface\\" + kIid + u"\\TypeLib", u"Version", u"1.0"},
  };
  for (const Expected& e : texts) {
    // Read from the machine hive; a missing value gives nullopt and fails the comparison.
    EXPECT_EQ(TextValue(HKEY_LOCAL_MACHINE, MachineClass(e.key), e.name), e.text)
        << Narrow(e.key) << " " << Narrow(e.name);
    // Machine-wide registration leaves the user's classes alone.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClasses + e.key)) << Narrow(e.key);
  }
  // Only the existence of Programmable is checked.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, MachineClass(clsidKey + u"\\Programmable")));
  EXPECT_EQ(TextValue(HKEY_LOCAL_MACHINE, kHelperObjects + u"\\" + kClsid), u"IEPlugin");
  // The helper-object key sits outside the classes root and carries NoExplorer as a DWORD.
  EXPECT_EQ(DwordValue(HKEY_LOCAL_MACHINE, kHelperObjects + u"\\" + kClsid, u"NoExplorer"), 1u);

  // What the registration describes is what the module carries: its type
  // library and its project name.
  ComPtr<ITypeLib> library;
  // Version 1.0 and locale 0 are resolved through the registration just written.
  ASSERT_EQ(LoadRegTypeLib(browser::LIBID_XELAddOnForIELib, 1, 0, 0, library.Put()), S_OK);
  BSTR name;
  BSTR doc;
  // Index -1 asks for the library's own name and documentation string.
  ASSERT_EQ(library->GetDocumentation(-1, &name, &doc), S_OK);
  EXPECT_EQ(name, u"XELAddOnForIELib");
  EXPECT_EQ(doc, u"XELAddOnForIE 1.0 Type Library");
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(library->GetTypeInfoOfGuid(browser::CLSID_IEPlugin, coclass.Put()), S_OK);
  // MEMBERID_NIL asks for the documentation of the type itself.
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
  EXPECT_EQ(name, u"IEPlugin");
  EXPECT_EQ(doc, u"IEPlugin Class");
  std::u16string project;
  // String resource 100 holds the project name.
  ASSERT_TRUE(LoadStringText(module_, 100, &project));
  EXPECT_EQ(project, u"XELAddOnForIE");

  // Registering again over an existing registration gives the same keys.
  ASSERT_EQ(Register(), S_OK);
  // A second run leaves the server path as it was.
  EXPECT_EQ(TextValue(HKEY_LOCAL_MACHINE, MachineClass(clsidKey + u"\\InprocServer32")), path);
}

TEST_F(ModuleTest, UnregistrationRemovesTheClassAndHelperKeysWholeAndKeepsSharedKeys) {
  ASSERT_EQ(Register(), S_OK);
  const std::u16string clsidKey = MachineClass(u"CLSID\\" + kClsid);
  const std::u16string helperKey = kHelperObjects + u"\\" + kClsid;
  // Keys of others: beside ours, and beneath the keys that go whole.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, clsidKey + u"\\Extra", u"", u"x"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, helperKey + u"\\Extra", u"", u"x"), ERROR_SUCCESS);
  // Keys beside ours in the same parents must survive with their values.
  const std::u16string others[] = {
      MachineClass(u"CLSID\\{00000000-0000-0000-0000-000000000001}"),
      MachineClass(u"AppID\\{00000000-0000-0000-0000-000000000001}"),
      kHelperObjects + u"\\{00000000-0000-0000-0000-000000000001}",
  };
  for (const std::u16string& key : others) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, u"", u"other"), ERROR_SUCCESS);
  }

  ASSERT_EQ(Unregister(), S_OK);

  // Each of our keys must be gone, together with every subkey.
  const std::u16string gone[] = {
      clsidKey,
      helperKey,
      MachineClass(u"XELAddOnForIE.IEPlugin"),
      MachineClass(u"XELAddOnForIE.IEPlugin.1"),
      MachineClass(u"AppID\\" + kAppId),
      MachineClass(u"AppID\\XELAddOnForIE.DLL"),
      MachineClass(u"TypeLib\\" + kLibid),
      MachineClass(u"Interface\\" + kIid),
  };
  for (const std::u16string& key : gone)
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key)) << Narrow(key);
  // The parents stay even after our keys are taken out of them, including the path down to the
  // helper-object list.
  const std::u16string kept[] = {
      MachineClass(u"AppID"),
      MachineClass(u"CLSID"),
      u"SOFTWARE",
      u"SOFTWARE\\Microsoft",
      u"SOFTWARE\\Microsoft\\Windows",
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer",
      kHelperObjects,
  };
  for (const std::u16string& key : kept)
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, key)) << Narrow(key);
  for (const std::u16string& key : others) {
    // Values read back unchanged.
    EXPECT_EQ(TextValue(HKEY_LOCAL_MACHINE, key), u"other") << Narrow(key);
  }
}

// DllInstall switches the module to per-user registration for good, so each
// command line runs in a child process of its own.
TEST_F(ModuleTest, DllInstallRegistersPerUserOnlyForTheWordUser) {
  // The fast death-test style forks at each EXPECT_EXIT. The child calls install, and std::_Exit
  // ends it at once with 0 for S_OK and 1 otherwise, skipping destructors and exit handlers. The
  // parent then checks the registry the child wrote.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto install = Export<DllInstallFn>("DllInstall");
  ASSERT_NE(install, nullptr);
  struct Case {
    const char16_t* commandLine;
    bool perUser;
  };
  // Only "user", in any letter case, switches to the user's hive. A prefix, a longer word, a
  // trailing space, empty text and a null pointer all register machine-wide.
  const Case cases[] = {
      {u"user", true}, {u"USER", true}, {u"uSeR", true},  {u"userx", false},
      {u"use", false}, {u"", false},    {nullptr, false}, {u"user ", false},
  };
  const std::u16string classKey = u"CLSID\\" + kClsid + u"\\InprocServer32";
  for (const Case& c : cases) {
    // Label for failure messages; a null command line is shown as the word null.
    const std::string shown = c.commandLine ? "\"" + Narrow(c.commandLine) + "\"" : "null";
    EXPECT_EXIT(std::_Exit(install(TRUE, c.commandLine) == S_OK ? 0 : 1),
                ::testing::ExitedWithCode(0), "")
        << shown;
    // The class and type-library keys sit in exactly one hive: the user's for "user", the
    // machine's otherwise.
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, kUserClasses + classKey), c.perUser) << shown;
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, MachineClass(classKey)), !c.perUser) << shown;
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, kUserClasses + (u"TypeLib\\" + kLibid)), c.perUser)
        << shown;
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, MachineClass(u"TypeLib\\" + kLibid)), !c.perUser)
        << shown;
    // The helper-object key is the machine's either way.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kHelperObjects + u"\\" + kClsid)) << shown;

    // Uninstall runs in a fresh child with the same command line. It must clear both hives and the
    // helper-object key.
    EXPECT_EXIT(std::_Exit(install(FALSE, c.commandLine) == S_OK ? 0 : 1),
                ::testing::ExitedWithCode(0), "")
        << shown;
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClasses + classKey)) << shown;
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, MachineClass(classKey))) << shown;
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kHelperObjects + u"\\" + kClsid)) << shown;
  }
}

TEST_F(ModuleTest, ClassFactoryRefusalsAndTheLockCount) {
  auto getClassObject = Export<DllGetClassObjectFn>("DllGetClassObject");
  ASSERT_NE(getClassObject, nullptr);
  // raw starts non-null so the test can see the failing call clear it.
  void* raw = reinterpret_cast<void*>(1);
  // A class the module does not serve is refused.
  EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &raw), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(raw, nullptr);
  // A null out pointer is refused.
  EXPECT_EQ(getClassObject(browser::CLSID_IEPlugin, IID_IClassFactory, nullptr), E_POINTER);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(browser::CLSID_IEPlugin, IID_IClassFactory, factory.PutVoid()), S_OK);
  ComPtr<IClassFactory> again;
  ASSERT_EQ(getClassObject(browser::CLSID_IEPlugin, IID_IClassFactory, again.PutVoid()), S_OK);
  EXPECT_EQ(factory.Get(), again.Get()) << "the factory is cached";
  EXPECT_EQ(CanUnloadNow(), S_OK) << "a factory alone holds no lock";

  // A null out pointer is refused by CreateInstance as well.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  ComPtr<TestBrowser> outer = TestBrowser::Make();
  raw = reinterpret_cast<void*>(1);
  // Passing an outer unknown asks for aggregation, which is refused and clears the out pointer.
  EXPECT_EQ(factory->CreateInstance(static_cast<IWebBrowser2*>(outer.Get()), IID_IUnknown, &raw),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(raw, nullptr);
  // A failed query destroys the new object: no lock is left behind.
  raw = reinterpret_cast<void*>(1);
  // The object offers no class-factory interface, so the query fails and the out pointer is
  // cleared.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(CanUnloadNow(), S_OK);

  // Lock and unlock pair up: one LockServer(TRUE) holds the module until LockServer(FALSE).
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_OK);

  ComPtr<IUnknown> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.PutVoid()), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a live object locks the module";
  // Releasing the only reference frees the object and its lock.
  object.Reset();
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

class PluginTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Registration comes first so CoCreateInstance can find the class.
    ASSERT_EQ(Register(), S_OK);
    ASSERT_EQ(CoCreateInstance(browser::CLSID_IEPlugin, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IObjectWithSite, plugin_.PutVoid()),
              S_OK);
  }
  void TearDown() override {
    // The plugin is released before CanUnloadNow, which expects every test to end with no live
    // object and no lock.
    plugin_.Reset();
    EXPECT_EQ(CanUnloadNow(), S_OK);
    ModuleTest::TearDown();
  }
  ComPtr<IObjectWithSite> plugin_;
};

TEST_F(PluginTest, AnswersItsInterfacesWithOneIdentity) {
  ComPtr<IUnknown> identity;
  ASSERT_EQ(plugin_->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
  for (const IID& iid :
       {browser::IID_IIEPlugin, IID_IDispatch, IID_ISupportErrorInfo, IID_IObjectWithSite}) {
    ComPtr<IUnknown> answer;
    ASSERT_EQ(plugin_->QueryInterface(iid, answer.PutVoid()), S_OK) << GuidToNarrowString(iid);
    ComPtr<IUnknown> back;
    ASSERT_EQ(answer->QueryInterface(IID_IUnknown, back.PutVoid()), S_OK);
    // COM identity: IUnknown queried from any of the four interfaces must return the same pointer.
    EXPECT_EQ(back.Get(), identity.Get()) << GuidToNarrowString(iid);
  }
  ComPtr<IUnknown> iiePlugin;
  ASSERT_EQ(plugin_->QueryInterface(browser::IID_IIEPlugin, iiePlugin.PutVoid()), S_OK);
  EXPECT_EQ(iiePlugin.Get(), identity.Get()) << "IUnknown is the IIEPlugin pointer";
  // Interfaces the object does not offer fail with E_NOINTERFACE and a cleared out pointer, the
  // event and connection-point interfaces among them.
  for (const IID& iid : {IID_IClassFactory, DIID_DWebBrowserEvents2, IID_IConnectionPoint}) {
    void* raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(plugin_->QueryInterface(iid, &raw), E_NOINTERFACE);
    EXPECT_EQ(raw, nullptr);
  }

  ComPtr<ISupportErrorInfo> errorInfo;
  ASSERT_EQ(plugin_.As(&errorInfo), S_OK);
  // Rich error information is declared for IIEPlugin only; the other interfaces answer S_FALSE.
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(browser::IID_IIEPlugin), S_OK);
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IObjectWithSite), S_FALSE);

  // The dual interface's type information comes from the registered library.
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(plugin_.As(&dispatch), S_OK);
  UINT count = 0;
  ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  // One type description at index 0; index 1 is out of range.
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Put()), S_OK);
  BSTR name;
  BSTR doc;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
  EXPECT_EQ(name, u"IIEPlugin");
  EXPECT_EQ(doc, u"IIEPlugin Interface");
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0, info.Put()), DISP_E_BADINDEX);
  const char16_t* names[] = {u"Anything"};
  DISPID id = 0;
  // GetIDsOfNames does not know the name, and Invoke finds no member at dispid 1.
  EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(dispatch->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

TEST_F(PluginTest, SiteBookkeepingConnectsAndDisconnectsTheBrowserEvents) {
  void* raw = reinterpret_cast<void*>(1);
  // GetSite refuses a null out pointer. With no site it fails with E_FAIL and clears raw.
  EXPECT_EQ(plugin_->GetSite(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(plugin_->GetSite(IID_IUnknown, &raw), E_FAIL);
  EXPECT_EQ(raw, nullptr);

  ComPtr<TestBrowser> browser = TestBrowser::Make();
  // Reference count while only the test holds the browser, compared at the end to show the plugin
  // let go.
  const ULONG alone = browser->References();
  // Setting a browser site advises one sink on the browser's event connection point.
  ASSERT_EQ(plugin_->SetSite(static_cast<IWebBrowser2*>(browser.Get())), S_OK);
  EXPECT_EQ(browser->Events().ConnectionCount(), 1u);
  ComPtr<IWebBrowser2> site;
  ASSERT_EQ(plugin_->GetSite(IID_IWebBrowser2, site.PutVoid()), S_OK);
  // IsSameObject compares COM identities, since the returned pointer need not equal the cast one.
  EXPECT_TRUE(IsSameObject(site.Get(), static_cast<IWebBrowser2*>(browser.Get())));
  // The test drops its own reference so the count at the end matches the baseline.
  site.Reset();

  // The host fires DocumentComplete through IDispatch::Invoke; the sink
  // takes it (pDisp, then a reference to the URL variant).
  EXPECT_EQ(browser->FireDocumentComplete(u"https://example.com/"), S_OK);

  // The same site again keeps the one connection.
  ASSERT_EQ(plugin_->SetSite(static_cast<IWebBrowser2*>(browser.Get())), S_OK);
  EXPECT_EQ(browser->Events().ConnectionCount(), 1u);

  // A null site disconnects the sink and releases the site.
  ASSERT_EQ(plugin_->SetSite(nullptr), S_OK);
  EXPECT_EQ(browser->Events().ConnectionCount(), 0u);
  EXPECT_EQ(browser->References(), alone) << "the browser and the site are let go";
  EXPECT_EQ(plugin_->GetSite(IID_IUnknown, &raw), E_FAIL);
}

TEST_F(PluginTest, TheBrowserSinkChecksTheEventsArguments) {
  ComPtr<TestBrowser> browser = TestBrowser::Make();
  ASSERT_EQ(plugin_->SetSite(static_cast<IWebBrowser2*>(browser.Get())), S_OK);
  VARIANT url = VARIANT::FromBstr(u"https://example.com/");
  // self carries the browser as IDispatch, the type that DocumentComplete's first argument takes.
  const VARIANT self = VARIANT::FromDispatch(static_cast<IWebBrowser2*>(browser.Get()));
  struct Case {
    const char* what;
    DISPID id;
    std::vector<VARIANT> arguments;
    HRESULT expected;
  };
  // The sink takes the URL by reference or by value, and pDisp as IDispatch or IUnknown. It
  // refuses too few arguments or text in pDisp, and answers S_OK for ids it does not handle.
  const Case cases[] = {
      {"DocumentComplete", DISPID_DOCUMENTCOMPLETE, {self, VARIANT::RefToVariant(&url)}, S_OK},
      {"URL given by value", DISPID_DOCUMENTCOMPLETE, {self, url}, S_OK},
      {"pDisp as IUnknown",
       DISPID_DOCUMENTCOMPLETE,
       {VARIANT::FromUnknown(static_cast<IWebBrowser2*>(browser.Get())), url},
       S_OK},
      {"one argument", DISPID_DOCUMENTCOMPLETE, {self}, DISP_E_BADPARAMCOUNT},
      {"pDisp is text", DISPID_DOCUMENTCOMPLETE, {url, url}, DISP_E_TYPEMISMATCH},
      {"an event the object does not handle", 250, {VARIANT::FromI4(1)}, S_OK},
      {"the window's resize id on the browser sink", DISPID_HTMLWINDOWEVENTS2_ONRESIZE, {}, S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser->Events().Fire(c.id, c.arguments), c.expected) << c.what;
  }
  // Detached while the browser and url are still alive.
  ASSERT_EQ(plugin_->SetSite(nullptr), S_OK);
}

TEST_F(PluginTest, ANewBrowserOrAReleaseDisconnectsFromTheOldBrowser) {
  ComPtr<TestBrowser> first = TestBrowser::Make();
  ComPtr<TestBrowser> second = TestBrowser::Make();
  ASSERT_EQ(plugin_->SetSite(static_cast<IWebBrowser2*>(first.Get())), S_OK);
  // Moving to a second browser disconnects the first.
  ASSERT_EQ(plugin_->SetSite(static_cast<IWebBrowser2*>(second.Get())), S_OK);
  EXPECT_EQ(first->Events().ConnectionCount(), 0u);
  EXPECT_EQ(second->Events().ConnectionCount(), 1u);

  // A site that is no browser leaves the object without a browser.
  ComPtr<ConnectionPoint> notABrowser;
  notABrowser.Attach(new ConnectionPoint(IID_IDispatch));
  notABrowser->AddRef();
  // A site without browser interfaces is accepted and kept as the site, but the second browser's
  // connection is dropped.
  ASSERT_EQ(plugin_->SetSite(notABrowser.Get()), S_OK);
  EXPECT_EQ(second->Events().ConnectionCount(), 0u);
  ComPtr<IUnknown> site;
  ASSERT_EQ(plugin_->GetSite(IID_IUnknown, site.PutVoid()), S_OK);
  EXPECT_TRUE(IsSameObject(site.Get(), notABrowser.Get()));
  site.Reset();

  // Released while attached: the browser keeps no sink of a freed object.
  ASSERT_EQ(plugin_->SetSite(static_cast<IWebBrowser2*>(first.Get())), S_OK);
  EXPECT_EQ(first->Events().ConnectionCount(), 1u);
  // Releasing the plugin's last reference disconnects it from the browser.
  plugin_.Reset();
  EXPECT_EQ(first->Events().ConnectionCount(), 0u);
  // With no sink connected, firing still succeeds.
  EXPECT_EQ(first->FireDocumentComplete(u"https://example.com/"), S_OK);
}

}  // namespace
}  // namespace xel::test
