// A host loads the registered helper objects for a tab through the registry
// and attaches them to the tab's browser.
#include <gtest/gtest.h>

#include "bholoader/helper_objects.h"
#include "module_fixture.h"
#include "test_browser.h"

namespace xel::test {
namespace {

using namespace platform;

TEST_F(ModuleTest, AHostCreatesTheRegisteredHelperObjectsAndAttachesThemToATab) {
  ASSERT_EQ(Register(), S_OK);
  // Two registrations no host can create: a class that is not registered and
  // a key that does not name a class.
  const std::u16string unregistered = u"{00000000-0000-0000-0000-0000000000AA}";
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kHelperObjects + u"\\" + unregistered, u"", u"Gone"),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kHelperObjects + u"\\not a class", u"", u"Odd"),
            ERROR_SUCCESS);

  const auto listed = bholoader::ListHelperObjects();
  ASSERT_EQ(listed.size(), 3u);
  const auto ours =
      std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.keyName == kClsid; });
  ASSERT_NE(ours, listed.end());
  EXPECT_EQ(ours->name, u"IEPlugin");
  EXPECT_TRUE(ours->noExplorer) << "NoExplorer does not keep the browser from loading it";
  EXPECT_EQ(ours->modulePath, ModulePath());
  EXPECT_EQ(ours->threadingModel, u"Apartment");

  ComPtr<TestBrowser> browser = TestBrowser::Make();
  const ULONG alone = browser->References();
  {
    bholoader::TabHelperObjects tab;
    ASSERT_EQ(tab.Attach(browser.Get()), S_OK);
    EXPECT_EQ(tab.Count(), 1u);
    ASSERT_EQ(tab.Failures().size(), 2u);
    for (const auto& failure : tab.Failures()) {
      EXPECT_EQ(failure.hr,
                failure.keyName == unregistered ? REGDB_E_CLASSNOTREG : CO_E_CLASSSTRING)
          << Narrow(failure.keyName);
    }
    EXPECT_EQ(tab.Attach(browser.Get()), E_UNEXPECTED);
    EXPECT_EQ(browser->Events().ConnectionCount(), 1u);
    EXPECT_EQ(browser->FireDocumentComplete(u"https://example.com/sign-in"), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // The tab closes.
  }
  EXPECT_EQ(browser->Events().ConnectionCount(), 0u);
  EXPECT_EQ(browser->References(), alone);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST(HelperObjects, NothingRegisteredNothingLoaded) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_TRUE(bholoader::ListHelperObjects().empty());
  ComPtr<TestBrowser> browser = TestBrowser::Make();
  bholoader::TabHelperObjects tab;
  EXPECT_EQ(tab.Attach(nullptr), E_POINTER);
  EXPECT_EQ(tab.Attach(browser.Get()), S_OK);
  EXPECT_EQ(tab.Count(), 0u);
  EXPECT_TRUE(tab.Failures().empty());
  CoUninitialize();
}

}  // namespace
}  // namespace xel::test
