// What the add-on does to a page's document: put a value into an input
// found by ID or by name, click a button, submit a form, append a hidden
// input; and on top of these the page-level fills of a site's registration
// page, of a registered site's security-code page and of the ID pages.
//
// Every operation answers whether it succeeded and never throws. The order
// inside every fallback is fixed: ID before name for inputs, buttons and
// forms; button before form for submits. Locators and values are 8-bit
// text, widened byte by byte for the DOM.
#pragma once

#include <string>

#include "browser/security_code.h"
#include "platform/browser.h"

namespace xel::relyingparty {
class CRelyingPartyManager;
}

namespace xel::browser {

using platform::IHTMLDocument3;

// DOM primitives.
bool SetInputValueById(IHTMLDocument3* document, const std::string& id, const std::string& value);
bool SetInputValueByName(IHTMLDocument3* document, const std::string& name,
                         const std::string& value);
bool SetInputValue(IHTMLDocument3* document, const std::string& id, const std::string& name,
                   const std::string& value);
bool ClickById(IHTMLDocument3* document, const std::string& id);
bool ClickByName(IHTMLDocument3* document, const std::string& name);
bool Click(IHTMLDocument3* document, const std::string& name, const std::string& id);
bool SubmitFormById(IHTMLDocument3* document, const std::string& id);
bool SubmitFormByName(IHTMLDocument3* document, const std::string& name);
bool SubmitForm(IHTMLDocument3* document, const std::string& name, const std::string& id);
bool AppendHiddenInput(IHTMLDocument3* document, const std::string& id, const std::string& name,
                       const std::string& value);

// The page-level fills of one tab. The element references come from the
// record the relying-party manager matched for `url`. The code fills look
// for their input first and ask for a code only when it is there (every
// code asked for moves the token's counter); a code that could not be had
// is never written: the fill fails with the tab's `codeUnavailable` set.
class CFormFiller {
 public:
  CFormFiller(relyingparty::CRelyingPartyManager* manager, TabCodeContext* tab,
              std::string* lastCode)
      : manager_(manager), tab_(tab), lastCode_(lastCode) {}

  bool FillCredentialId(IHTMLDocument3* document, const std::string& url);
  bool FillRegistrationCode(IHTMLDocument3* document, const std::string& url);
  // Waits in steps for a code other than the first one and fills it; the
  // wait is bounded, and the fill fails when it runs out.
  bool FillSecondCode(IHTMLDocument3* document, const std::string& url);
  bool SubmitRegistration(IHTMLDocument3* document, const std::string& url);
  bool FillCodePage(IHTMLDocument3* document, const std::string& url);
  bool SubmitCodePage(IHTMLDocument3* document, const std::string& url);
  bool ProbeOfferField(IHTMLDocument3* document, const std::string& url);

 private:
  relyingparty::CRelyingPartyManager* manager_;
  TabCodeContext* tab_;
  std::string* lastCode_;
};

// The hidden device-identifier input of an ID page.
inline constexpr char kDeviceIdInputId[] = "KRVN_XEL_IADID_ID";
inline constexpr char kDeviceIdInputName[] = "KRVN_XEL_IADID_NAME";
inline constexpr char kDummyDeviceId[] = "DummyDeviceID";
bool AddDeviceIdField(relyingparty::CRelyingPartyManager* idManager, IHTMLDocument3* document,
                      const std::string& url);

}  // namespace xel::browser
