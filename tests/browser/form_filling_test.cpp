// The DOM operations on the in-memory document: which element each lookup
// finds, in which order the fallbacks run, and what a failing DOM call
// does to the result.
#include "browser/form_filling.h"

#include <gtest/gtest.h>

#include "in_memory_browser.h"

namespace xel::browser {
namespace {

using platform::ComPtr;
using platform::IDispatch;
using platform::IHTMLDocument3;
using test::ButtonElement;
using test::Form;
using test::InMemoryBrowser;
using test::Input;
using test::SubmitInput;

struct Page {
  explicit Page(std::vector<test::PageElement> elements) : browser(InMemoryBrowser::Make()) {
    browser->Load("https://www.example-bank.test/", std::move(elements));
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(browser->get_Document(dispatch.Put()), platform::S_OK);
    dispatch->QueryInterface(platform::IID_IHTMLDocument3, document.PutVoid());
  }
  IHTMLDocument3* Doc() { return document.Get(); }
  ComPtr<InMemoryBrowser> browser;
  ComPtr<IHTMLDocument3> document;
};

// Inputs: the ID wins over the name; by name the first input in document
// order whose name matches without case, and only inputs.
TEST(FormFilling, InputsByIdThenByName) {
  Page page(
      {Input("", "code"), Input("code", "other"), Input("second", "CODE"), Form("formid", "code")});
  struct Case {
    const char* id;
    const char* name;
    bool filled;
    const char* element;  // the element whose value is written, by ID
  };
  const Case cases[] = {
      {"code", "code", true, "code"},  // the ID first, though an input has the name
      {"", "code", true, ""},          // by name: the first input in document order
      {"missing", "Code", true, ""},   // an unknown ID falls back to the name, case folded
      {"formid", "", false, nullptr},  // a form is no input
      {"", "", false, nullptr},       {"nothing", "nothing", false, nullptr},
  };
  for (const Case& c : cases) {
    Page fresh({Input("", "code"), Input("code", "other"), Input("second", "CODE"),
                Form("formid", "code")});
    EXPECT_EQ(SetInputValue(fresh.Doc(), c.id, c.name, "123456"), c.filled) << c.id << c.name;
    if (!c.filled) continue;
    int written = 0;
    for (const auto& e : fresh.browser->Elements()) {
      if (e.value == "123456") {
        ++written;
        EXPECT_EQ(e.id, c.element) << c.id << c.name;
      }
    }
    EXPECT_EQ(written, 1) << "exactly one input is filled";
  }
  // A failing put_value fails the fill.
  page.browser->FailCalls({"put_value"});
  EXPECT_FALSE(SetInputValue(page.Doc(), "code", "code", "1"));
}

TEST(FormFilling, ButtonsAndFormsWithTheirFallbacks) {
  Page page({ButtonElement("go", "goButton"), SubmitInput("", "send"), Form("", "regForm"),
             Form("codeForm", "other")});
  // A <button> is found by ID only; by name only input buttons count.
  EXPECT_TRUE(Click(page.Doc(), "", "go"));
  EXPECT_FALSE(Click(page.Doc(), "goButton", ""));
  EXPECT_TRUE(Click(page.Doc(), "SEND", ""));
  EXPECT_EQ(page.browser->Element("go").clicks, 1);
  // Forms: by ID, else by name.
  EXPECT_TRUE(SubmitForm(page.Doc(), "regform", ""));
  EXPECT_TRUE(SubmitForm(page.Doc(), "", "codeForm"));
  EXPECT_FALSE(SubmitForm(page.Doc(), "none", "none"));
  int submits = 0;
  for (const auto& e : page.browser->Elements()) submits += e.submits;
  EXPECT_EQ(submits, 2);
  page.browser->FailCalls({"click", "submit"});
  EXPECT_FALSE(Click(page.Doc(), "send", "go"));
  EXPECT_FALSE(SubmitForm(page.Doc(), "regForm", "codeForm"));
  // Without a document every operation fails.
  EXPECT_FALSE(SetInputValue(nullptr, "a", "a", "v"));
  EXPECT_FALSE(Click(nullptr, "a", "a"));
  EXPECT_FALSE(SubmitForm(nullptr, "a", "a"));
}

// The hidden input: one per call, of type hidden, the last child of the
// body; any failing step fails it.
TEST(FormFilling, HiddenInputIsAppendedLastOncePerCall) {
  Page page({Input("user", "user")});
  ASSERT_TRUE(AppendHiddenInput(page.Doc(), kDeviceIdInputId, kDeviceIdInputName, "abc@x.test"));
  ASSERT_TRUE(AppendHiddenInput(page.Doc(), kDeviceIdInputId, kDeviceIdInputName, "def@x.test"));
  const auto elements = page.browser->Elements();
  ASSERT_EQ(elements.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(elements[i].tag, "input");
    EXPECT_EQ(elements[i].type, "hidden");
    EXPECT_EQ(elements[i].id, "KRVN_XEL_IADID_ID");
    EXPECT_EQ(elements[i].name, "KRVN_XEL_IADID_NAME");
  }
  EXPECT_EQ(elements[2].value, "def@x.test");
  EXPECT_FALSE(AppendHiddenInput(page.Doc(), "", "n", "v"));
  EXPECT_FALSE(AppendHiddenInput(page.Doc(), "i", "n", ""));
  for (const char* step :
       {"createElement", "put_id", "put_type", "put_value", "get_body", "appendChild"}) {
    page.browser->FailCalls({step});
    EXPECT_FALSE(AppendHiddenInput(page.Doc(), "i", "n", "v")) << step;
  }
  page.browser->FailCalls({"put_name"});  // its result is not looked at
  EXPECT_TRUE(AppendHiddenInput(page.Doc(), "i", "n", "v"));
}

}  // namespace
}  // namespace xel::browser
