// The registrar: runs a module's registration scripts in register or removal
// mode. A script names root keys and, nested in braces, the keys beneath
// them with their values:
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove '%CLSID%' = s 'My Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//               'Programmable'
//           }
//       }
//   }
//   HKLM { NoRemove SOFTWARE { Example { val Count = d '1' } } }
//
// Tokens are separated by white space. A name is a bare word or a text in
// single quotes ('' stands for one quote). "= s 'text'" gives a key its
// default text value, "= d 'number'" a DWORD (decimal or 0x hex); "val NAME
// = ..." sets a named value. %NAME% inside a name or a value is replaced by
// the value given with AddReplacement (%% is one percent sign); the
// replacement is taken as it stands. Key names may not contain a backslash.
//
// Registering creates every key and sets every value; a ForceRemove key is
// first deleted with everything beneath it. Removal deletes ForceRemove keys
// whole, deletes the named values listed and every other key that has no sub-key
// left once its own listed sub-keys are gone, and keeps NoRemove keys (only
// what is listed beneath them goes); keys that are absent are skipped.
//
// Roots: HKCR / HKEY_CLASSES_ROOT, HKLM / HKEY_LOCAL_MACHINE, HKCU /
// HKEY_CURRENT_USER. HKCR is the machine's classes key
// (HKLM\SOFTWARE\Classes), or the user's (HKCU\Software\Classes) when
// per-user registration is in force.
//
// The whole script is parsed before anything is written: a script that does
// not parse fails with DISP_E_EXCEPTION and changes nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace xel::platform {

class Registrar {
 public:
  // Adds or replaces a replacement (names compare case-insensitively).
  void AddReplacement(std::u16string_view name, std::u16string_view value);
  void ClearReplacements() { replacements_.clear(); }
  void SetPerUser(bool perUser) { perUser_ = perUser; }

  // The first failing step's HRESULT (registration stops there; removal goes
  // on with the rest and reports the first failure), or S_OK.
  HRESULT ResourceRegister(std::u16string_view script) { return Run(script, true); }
  HRESULT ResourceUnregister(std::u16string_view script) { return Run(script, false); }

  // What went wrong in the last run, for diagnostics ("" after success).
  const std::string& LastError() const { return lastError_; }

 private:
  HRESULT Run(std::u16string_view script, bool registering);
  std::map<std::u16string, std::u16string> replacements_;  // keyed by upper-case name
  bool perUser_ = false;
  std::string lastError_;
};

}  // namespace xel::platform
