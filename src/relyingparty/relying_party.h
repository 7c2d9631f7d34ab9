// The records of participating sites (relying parties) and of the sites that
// receive the device identifier, and the list that one list file holds.
//
// All text is 8-bit and compared byte by byte, case-sensitively; nothing in
// the list is converted between encodings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xel::relyingparty {

// Locates one page element. The browser side looks it up by ID first and,
// when that finds nothing, by Name.
struct FormElementRef {
  std::string Name;
  std::string ID;

  bool operator==(const FormElementRef&) const = default;
};

// The sign-in (security-code) pages of a site.
struct LoginPageInfo {
  bool AutoFillCode = true;                // false: the code page is only announced, not filled
  bool AuxFlag = false;                    // carried through load and save, not interpreted
  FormElementRef OTPInput;                 // receives the security code
  FormElementRef OTPForm;                  // submitted when no Submit element is found
  FormElementRef PasswordForm;             // carried, not used
  FormElementRef PasswordInput;            // only its Name is used
  FormElementRef Submit;                   // clicked to submit the code
  std::vector<std::string> LoginPageURLs;  // pages where registration is offered
  std::vector<std::string> CodePageURLs;   // pages where the security code is filled

  bool operator==(const LoginPageInfo&) const = default;
};

// The site's credential registration page.
struct XELCredentialRegistrationPage {
  bool AutoFillRegistration = true;      // false: reaching the page marks the site registered
  std::int32_t NumberOfOTPRequired = 0;  // 2 or more: a second code goes into SecondOTPInput
  std::string RegistrationURL;           // template, adapted to the current page
  std::string Form;                      // form name, looked up with an empty ID
  FormElementRef CredentialIDFormInput;
  FormElementRef OTPInput;
  FormElementRef SecondOTPInput;
  FormElementRef Submit;

  bool operator==(const XELCredentialRegistrationPage&) const = default;
};

// One participating site. RegistrationFilled and OfferDismissed live only in
// memory; the other fields are saved.
struct XELRelyingParty {
  bool Registered = false;
  bool RegistrationFilled = false;
  bool OfferDismissed = false;
  bool NeverOffer = false;
  std::string Domain;  // host name or parent domain; the key of the list
  std::string Organization;
  LoginPageInfo LoginPage;
  XELCredentialRegistrationPage RegistrationPage;

  bool operator==(const XELRelyingParty&) const = default;
};

// One site of the ID list. Of the relying-party fields an ID site has only
// Domain and Organization (the only ones the ID list uses and saves), so an
// ID record carries no unused login and registration blocks: a long ID list
// costs memory in proportion to what its file holds.
struct XELIDRelyingParty {
  std::string Domain;  // host name or parent domain; the key of the list
  std::string Organization;
  FormElementRef XELIDForm;  // carried, not used
  FormElementRef IDInput;
  std::vector<std::string> IdPageURLs;  // pages that receive the device identifier

  bool operator==(const XELIDRelyingParty&) const = default;
};

// One list file's content. Both maps are keyed by Domain in byte order; a
// record with an empty Domain never enters a map.
struct XELRelyingPartyList {
  std::string Version;
  std::string LastUpdateTime;
  std::map<std::string, XELRelyingParty> RelyingParties;
  std::map<std::string, XELIDRelyingParty> IdRelyingParties;

  bool operator==(const XELRelyingPartyList&) const = default;
};

}  // namespace xel::relyingparty
