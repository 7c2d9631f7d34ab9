/*
 * Fills in and submits the forms of a relying party's pages through the browser's DOM interfaces.
 * The low-level helpers find an element by ID first and otherwise take the first element whose
 * name matches. They then write a value, click or submit, and report only whether that worked.
 * CFormFiller's page-level methods ask the relying-party manager for the page's element references
 * by URL, take the credential ID or a security code from the tab's context, write it into the
 * page, and wipe their copies of the secret afterwards. FillRegistrationCode has to run before
 * FillSecondCode, because the second code is waited for until it differs from the one kept in
 * lastCode_.
 */
#include "browser/form_filling.h"

#include <chrono>
#include <thread>
#include <vector>

#include "browser/page_state.h"
#include "deviceid/device_identifier.h"
#include "platform/crypt.h"
#include "platform/text.h"
#include "relyingparty/relying_party_manager.h"

namespace xel::browser {

using namespace platform;

namespace {

// Locators and values reach the DOM widened byte by byte.
BSTR Wide(const std::string& text) { return WidenBytes(text); }

// The comparison of element names: case folded as the C locale folds it.
bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  // Lengths must match before any folding. Only A to Z are folded, so "Pin" equals "PIN" while
  // every other character has to match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

ComPtr<IHTMLElement> ElementById(IHTMLDocument3* document, const std::string& id) {
  ComPtr<IHTMLElement> element;
  if (document == nullptr) return element;
  // A failed lookup resets the pointer, so callers only need to test it for null.
  if (FAILED(document->getElementById(Wide(id), element.Put()))) element.Reset();
  return element;
}

// Walks getElementsByName(name) in document order and calls `visit` with
// each item that answers interface Q and whose name equals `name` ignoring
// case, until `visit` says the search is over.
template <class Q, class Visit>
bool ForEachNamed(IHTMLDocument3* document, const std::string& name, Visit visit) {
  if (document == nullptr) return false;
  ComPtr<IHTMLElementCollection> items;
  // Each item's own name is compared again below, so only items whose name matches after case
  // folding reach `visit`.
  if (FAILED(document->getElementsByName(Wide(name), items.Put())) || !items) return false;
  LONG length = 0;
  if (FAILED(items->get_length(&length))) return false;
  const BSTR wanted = Wide(name);
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IDispatch> item;
    // The index goes in as both arguments of item(). An item that fails or comes back null is
    // skipped, and the walk does not stop there.
    if (FAILED(items->item(VARIANT::FromI4(i), VARIANT::FromI4(i), item.Put())) || !item) continue;
    ComPtr<Q> typed;
    // Items that do not expose Q are skipped. For example, a div that shares the name is passed
    // over when Q is an input.
    if (FAILED(item->QueryInterface(Q::kIid, typed.PutVoid())) || !typed) continue;
    BSTR itemName;
    if (FAILED(typed->get_name(&itemName)) || !SameNameIgnoringCase(itemName, wanted)) continue;
    // If `visit` returns true, the walk ends and returns true. If it returns false, the walk goes
    // on, and running off the end returns false.
    if (visit(item.Get(), typed.Get())) return true;
  }
  return false;
}

// The record's element references for the page.
std::string Get(relyingparty::CRelyingPartyManager* manager, const std::string& url,
                bool (relyingparty::CRelyingPartyManager::*field)(const std::string&,
                                                                  std::string*)) {
  std::string text;
  // A null manager or a failed lookup yields an empty locator, which the setters below treat as
  // nothing to find.
  if (manager == nullptr || !(manager->*field)(url, &text)) text.clear();
  return text;
}

void Wipe(std::string& text) {
  // Zeroes the bytes before clearing, so the secret does not stay in the buffer that clear keeps.
  SecureZero(text.data(), text.size());
  text.clear();
}

// Whether SetInputValue would find an input to write to: by ID, else the
// first input of the name. A code is asked for only when there is one to
// fill, since every code asked for moves the token's counter.
bool HasInput(IHTMLDocument3* document, const std::string& id, const std::string& name) {
  // Follows SetInputValue's order. An ID that names an element other than an input still falls
  // through to the search by name.
  if (!id.empty()) {
    ComPtr<IHTMLElement> element = ElementById(document, id);
    ComPtr<IHTMLInputElement> input;
    if (element && SUCCEEDED(element.As(&input)) && input) return true;
  }
  if (name.empty()) return false;
  // The visitor accepts the first named input, so a single match makes this true.
  return ForEachNamed<IHTMLInputElement>(document, name,
                                         [](IDispatch*, IHTMLInputElement*) { return true; });
}

}  // namespace

bool SetInputValueById(IHTMLDocument3* document, const std::string& id, const std::string& value) {
  if (id.empty()) return false;
  ComPtr<IHTMLElement> element = ElementById(document, id);
  if (!element) return false;
  ComPtr<IHTMLInputElement> input;
  // A matching ID on an element that is not an input fails here, which lets SetInputValue try the
  // name instead.
  if (FAILED(element.As(&input)) || !input) return false;
  return SUCCEEDED(input->put_value(Wide(value)));
}

bool SetInputValueByName(IHTMLDocument3* document, const std::string& name,
                         const std::string& value) {
  if (name.empty()) return false;
  // Only the first matching input is filled, whatever its put_value says.
  bool filled = false;
  ForEachNamed<IHTMLInputElement>(document, name, [&](IDispatch*, IHTMLInputElement* input) {
    // The visitor returns true either way, so a failed put_value on the first match is not retried
    // on later matches.
    filled = SUCCEEDED(input->put_value(Wide(value)));
    return true;
  });
  return filled;
}

bool SetInputValue(IHTMLDocument3* document, const std::string& id, const std::string& name,
                   const std::string& value) {
  // The search by name runs only when the search by ID gave false, for example when the ID is
  // empty.
  return SetInputValueById(document, id, value) || SetInputValueByName(document, name, value);
}

bool ClickById(IHTMLDocument3* document, const std::string& id) {
  ComPtr<IHTMLElement> element = ElementById(document, id);
  // A missing element or a failed click gives false, which lets Click fall back to the name.
  return element && SUCCEEDED(element->click());
}

bool ClickByName(IHTMLDocument3* document, const std::string& name) {
  // Only input buttons are found by name.
  return ForEachNamed<IHTMLInputButtonElement>(
      document, name, [](IDispatch* item, IHTMLInputButtonElement*) {
        ComPtr<IHTMLElement> element;
        // A named button that does not answer IHTMLElement is skipped, and the search goes on.
        if (FAILED(item->QueryInterface(IID_IHTMLElement, element.PutVoid())) || !element) {
          return false;
        }
        return SUCCEEDED(element->click());
      });
}

bool Click(IHTMLDocument3* document, const std::string& name, const std::string& id) {
  return ClickById(document, id) || ClickByName(document, name);
}

bool SubmitFormById(IHTMLDocument3* document, const std::string& id) {
  ComPtr<IHTMLElement> element = ElementById(document, id);
  if (!element) return false;
  ComPtr<IHTMLFormElement> form;
  // Only a form element counts. Any other element with this ID gives false, so SubmitForm then
  // tries the name.
  if (FAILED(element.As(&form)) || !form) return false;
  return SUCCEEDED(form->submit());
}

bool SubmitFormByName(IHTMLDocument3* document, const std::string& name) {
  // A match whose submit fails does not end the search.
  return ForEachNamed<IHTMLFormElement>(
      document, name, [](IDispatch*, IHTMLFormElement* form) { return SUCCEEDED(form->submit()); });
}

bool SubmitForm(IHTMLDocument3* document, const std::string& name, const std::string& id) {
  return SubmitFormById(document, id) || SubmitFormByName(document, name);
}

bool AppendHiddenInput(IHTMLDocument3* document, const std::string& id, const std::string& name,
                       const std::string& value) {
  // All four must be non-empty. For example, an empty value appends nothing and returns false.
  if (document == nullptr || id.empty() || name.empty() || value.empty()) return false;
  ComPtr<IHTMLDocument2> document2;
  if (FAILED(document->QueryInterface(IID_IHTMLDocument2, document2.PutVoid())) || !document2) {
    return false;
  }
  ComPtr<IHTMLElement> element;
  // The input is created detached and fully set up before it is attached to the body.
  if (FAILED(document2->createElement(u"INPUT", element.Put())) || !element) return false;
  ComPtr<IHTMLInputElement> input;
  if (FAILED(element.As(&input)) || !input) return false;
  if (FAILED(input->put_id(Wide(id)))) return false;
  if (FAILED(input->put_type(u"hidden"))) return false;
  input->put_name(Wide(name));  // its result is not looked at
  if (FAILED(input->put_value(Wide(value)))) return false;
  ComPtr<IHTMLElement> body;
  if (FAILED(document2->get_body(body.Put())) || !body) return false;
  ComPtr<IHTMLDOMNode> bodyNode;
  ComPtr<IHTMLDOMNode> inputNode;
  if (FAILED(body.As(&bodyNode)) || !bodyNode || FAILED(element.As(&inputNode)) || !inputNode) {
    return false;
  }
  ComPtr<IHTMLDOMNode> added;
  // Attaching to the body is the last step, so a failure at any earlier step leaves the document
  // without the input.
  return SUCCEEDED(bodyNode->appendChild(inputNode.Get(), added.Put()));
}

// ---- page-level fills -----------------------------------------------------

using Manager = relyingparty::CRelyingPartyManager;

bool CFormFiller::FillCredentialId(IHTMLDocument3* document, const std::string& url) {
  const std::string id = Get(manager_, url, &Manager::GetCredentialIDFormInputID);
  const std::string name = Get(manager_, url, &Manager::GetCredentialIDFormInputName);
  std::string credentialId = GetCredentialId(tab_);
  // The credential ID is written by ID or name, and the local copy is wiped whatever the outcome.
  const bool filled = SetInputValue(document, id, name, credentialId);
  Wipe(credentialId);
  return filled;
}

bool CFormFiller::FillRegistrationCode(IHTMLDocument3* document, const std::string& url) {
  const std::string id = Get(manager_, url, &Manager::GetRegistrationOTPInputID);
  const std::string name = Get(manager_, url, &Manager::GetRegistrationOTPInputName);
  // The previous code is wiped and the flag is reset first. Even an early return below therefore
  // leaves lastCode_ empty and codeUnavailable cleared.
  Wipe(*lastCode_);
  tab_->codeUnavailable = false;
  // No code is asked for without an input to take it, because each request moves the token's
  // counter.
  if (!HasInput(document, id, name)) return false;
  *lastCode_ = GetSecurityCode(tab_);
  // An unavailable code is signalled through tab_->codeUnavailable, which is set during
  // GetSecurityCode, rather than through the returned string.
  if (tab_->codeUnavailable) return false;
  return SetInputValue(document, id, name, *lastCode_);
}

bool CFormFiller::FillSecondCode(IHTMLDocument3* document, const std::string& url) {
  const std::string id = Get(manager_, url, &Manager::GetSecondOTPInputID);
  const std::string name = Get(manager_, url, &Manager::GetSecondOTPInputName);
  if (!HasInput(document, id, name)) return false;
  const BrowserTimings timings = Timings();
  // Each round sleeps first and then asks. With a step of 10 and a limit of 25 seconds, codes are
  // asked for at about 10, 20 and 30 seconds; if all three equal the first code, the third check
  // finds the deadline passed and the method returns false.
  const auto deadline = std::chrono::steady_clock::now() + timings.secondCodeLimit;
  std::string code;
  for (;;) {
    std::this_thread::sleep_for(timings.secondCodeStep);
    Wipe(code);
    code = GetSecurityCode(tab_);
    if (tab_->codeUnavailable) return false;
    // The first code that differs from the one stored in lastCode_ is taken as the second code.
    if (code != *lastCode_) break;
    // The same code again (a time step not yet over, or no code at all):
    // wait for the next step, but not for ever.
    if (std::chrono::steady_clock::now() >= deadline) {
      Wipe(code);
      return false;
    }
  }
  const bool filled = SetInputValue(document, id, name, code);
  // The local copy is wiped after the write, whether or not the write succeeded.
  Wipe(code);
  return filled;
}

bool CFormFiller::SubmitRegistration(IHTMLDocument3* document, const std::string& url) {
  const std::string submitName = Get(manager_, url, &Manager::GetRegistrationSubmitName);
  const std::string submitId = Get(manager_, url, &Manager::GetRegistrationSubmitID);
  // Clicking the submit button comes first. The form itself is submitted only when no button is
  // found or clicking it fails.
  if (Click(document, submitName, submitId)) return true;
  // The registration form is given by name only.
  return SubmitForm(document, Get(manager_, url, &Manager::GetRegistrationFormName), "");
}

bool CFormFiller::FillCodePage(IHTMLDocument3* document, const std::string& url) {
  tab_->codeUnavailable = false;
  std::string refreshed = GetCredentialId(tab_);  // only to refresh credentialPresent
  Wipe(refreshed);
  const std::string id = Get(manager_, url, &Manager::GetOTPInputID);
  const std::string name = Get(manager_, url, &Manager::GetOTPInputName);
  // As with the registration code, no code is requested unless there is an input to receive it.
  if (!HasInput(document, id, name)) return false;
  std::string code = GetSecurityCode(tab_);
  // The pending code is cleared straight after fetching and before the availability check, so it
  // is dropped even when no code came.
  ClearPendingSecurityCode();
  if (tab_->codeUnavailable) return false;
  const bool filled = SetInputValue(document, id, name, code);
  Wipe(code);
  return filled;
}

bool CFormFiller::SubmitCodePage(IHTMLDocument3* document, const std::string& url) {
  if (Click(document, Get(manager_, url, &Manager::GetSubmitName),
            Get(manager_, url, &Manager::GetSubmitID))) {
    return true;
  }
  // Falls back to submitting the code form, by ID first and then by name, when no submit control
  // could be clicked.
  return SubmitForm(document, Get(manager_, url, &Manager::GetOTPFormName),
                    Get(manager_, url, &Manager::GetOTPFormID));
}

bool CFormFiller::ProbeOfferField(IHTMLDocument3* document, const std::string& url) {
  const std::string name = Get(manager_, url, &Manager::GetPasswordInputName);
  // The password input's name is used as both ID and name. Writing an empty value tells whether
  // such an input exists and blanks it as a side effect.
  return SetInputValue(document, name, name, "");
}

bool AddDeviceIdField(relyingparty::CRelyingPartyManager* idManager, IHTMLDocument3* document,
                      const std::string& url) {
  std::string domain;
  std::string inputName;  // the record's IDInput is read but not used
  std::string inputId;
  if (idManager != nullptr) {
    // The getters' results are not checked, so a failed lookup leaves that string as it was,
    // empty.
    idManager->GetIdDomain(url, &domain);
    idManager->GetIDInputName(url, &inputName);
    idManager->GetIDInputID(url, &inputId);
  }
  // A zero-filled buffer of 1024 bytes; the identifier is read back from it as a C string.
  std::vector<char> buffer(1024, '\0');
  // When computing the identifier fails, the fixed dummy identifier is sent instead.
  std::string identifier = kDummyDeviceId;
  if (deviceid::ComputeDeviceIdentifier(domain.c_str(), buffer.data(), buffer.size())) {
    identifier = buffer.data();
  }
  // The identifier goes into a new hidden input with the add-on's fixed ID and name, appended to
  // the page body.
  return AppendHiddenInput(document, kDeviceIdInputId, kDeviceIdInputName, identifier);
}

}  // namespace xel::browser
