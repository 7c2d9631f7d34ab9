/*
 * Converts a relying-party list to and from ordered JSON, and reads list files as the add-on
 * would, reporting problems instead of stopping. Output walks the two record maps through
 * RecordToJson and IdRecordToJson. Input goes through Fields, which looks up named members, checks
 * their types and records each name asked for; its Done method rejects any other member. Every
 * parse error is a std::runtime_error caught once in ListFromJson. File reading takes bytes from
 * ReadInput, tells plain from sealed by a fixed header, unseals when needed and hands plain bytes
 * to ParseListBytesForTool.
 */
#include "json_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "crypto/winaes.h"
#include "input.h"
#include "platform/text.h"
#include "relyingparty/list_file.h"
#include "relyingparty/list_format.h"
#include "relyingparty/sealed_list_file.h"

namespace xelctl {

namespace {

using json = nlohmann::ordered_json;
using namespace xel::relyingparty;

// An element reference as {"Name", "ID"}. Fields::Element reads the same two keys back.
json Element(const FormElementRef& e) { return {{"Name", e.Name}, {"ID", e.ID}}; }

// Keys are written in a fixed order, which ordered_json keeps, and RecordFromJson reads back the
// same names.
json RecordToJson(const XELRelyingParty& rp) {
  const LoginPageInfo& l = rp.LoginPage;
  const XELCredentialRegistrationPage& r = rp.RegistrationPage;
  json login = {{"AuxFlag", l.AuxFlag},
                {"AutoFillCode", l.AutoFillCode},
                {"OTPInput", Element(l.OTPInput)},
                {"OTPForm", Element(l.OTPForm)},
                {"PasswordForm", Element(l.PasswordForm)},
                {"PasswordInput", Element(l.PasswordInput)},
                {"Submit", Element(l.Submit)},
                {"LoginPageURLs", l.LoginPageURLs},
                {"CodePageURLs", l.CodePageURLs}};
  json reg = {{"AutoFillRegistration", r.AutoFillRegistration},
              {"NumberOfOTPRequired", r.NumberOfOTPRequired},
              {"RegistrationURL", r.RegistrationURL},
              {"Form", r.Form},
              {"CredentialIDFormInput", Element(r.CredentialIDFormInput)},
              {"OTPInput", Element(r.OTPInput)},
              {"SecondOTPInput", Element(r.SecondOTPInput)},
              {"Submit", Element(r.Submit)}};
  return {{"Registered", rp.Registered},
          {"NeverOffer", rp.NeverOffer},
          {"Domain", rp.Domain},
          {"Organization", rp.Organization},
          {"LoginPageInfo", std::move(login)},
          {"XELCredentialRegistrationPage", std::move(reg)}};
}

json IdRecordToJson(const XELIDRelyingParty& id) {
  return {{"Domain", id.Domain},
          {"Organization", id.Organization},
          {"XELIDForm", Element(id.XELIDForm)},
          {"IDInput", Element(id.IDInput)},
          {"IdPageURLs", id.IdPageURLs}};
}

// Reads the fields of one JSON object by name; any field it was not asked
// for is reported as unknown when the object is done.
class Fields {
 public:
  // Throws on a non-object, so every later lookup can use find. Each read method leaves its target
  // unchanged when the field is absent, which is how missing fields keep their defaults.
  Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) throw std::runtime_error(where_ + ": expected an object");
  }

  void Bool(const char* name, bool* value) {
    if (const json* v = Find(name)) {
      if (!v->is_boolean()) throw Wrong(name, "true or false");
      *value = v->get<bool>();
    }
  }
  void Int(const char* name, std::int32_t* value) {
    if (const json* v = Find(name)) {
      if (!v->is_number_integer()) throw Wrong(name, "an integer");
      long long n = v->get<long long>();
      // Large unsigned values are caught first. 2147483648 fails this test, -2147483649 fails the
      // next one, and -5 passes and becomes -5.
      if (v->is_number_unsigned() &&
          v->get<unsigned long long>() >
              static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max())) {
        throw Wrong(name, "a 32-bit signed integer");
      }
      if (n < std::numeric_limits<std::int32_t>::min() ||
          n > std::numeric_limits<std::int32_t>::max()) {
        throw Wrong(name, "a 32-bit signed integer");
      }
      *value = static_cast<std::int32_t>(n);
    }
  }
  void String(const char* name, std::string* value) {
    if (const json* v = Find(name)) {
      if (!v->is_string()) throw Wrong(name, "a string");
      *value = v->get<std::string>();
    }
  }
  void Strings(const char* name, std::vector<std::string>* values) {
    if (const json* v = Find(name)) {
      if (!v->is_array()) throw Wrong(name, "an array of strings");
      // A present array replaces the default entirely, and [] gives an empty vector.
      values->clear();
      for (const json& s : *v) {
        if (!s.is_string()) throw Wrong(name, "an array of strings");
        values->push_back(s.get<std::string>());
      }
    }
  }
  void Element(const char* name, FormElementRef* element) {
    if (const json* v = Find(name)) {
      // The nested path reads like "list.RelyingParties[0].LoginPageInfo.OTPInput", so errors and
      // unknown fields name the exact spot.
      Fields f(*v, where_ + "." + name);
      f.String("Name", &element->Name);
      f.String("ID", &element->ID);
      f.Done();
    }
  }
  // Marks the name as asked for. The caller parses the returned member, or gets null when it is
  // absent.
  const json* Object(const char* name) { return Find(name); }
  std::string Where(const char* name) const { return where_ + "." + name; }

  // Fields that nobody asked for are typing mistakes, not data to drop silently.
  void Done() const {
    // Must run after every read, since seen_ fills only through Find. Calling it earlier would
    // reject fields still to be read.
    for (const auto& [key, value] : object_.items()) {
      if (!seen_.count(key)) throw std::runtime_error(where_ + ": unknown field \"" + key + "\"");
    }
  }

 private:
  const json* Find(const char* name) {
    // The name is recorded even when the field is absent, so the set holds exactly the names asked
    // for.
    seen_.insert(name);
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  std::runtime_error Wrong(const char* name, const char* expected) const {
    return std::runtime_error(where_ + "." + name + ": expected " + expected);
  }

  // A reference, so a Fields must not outlive the JSON it reads.
  const json& object_;
  std::string where_;
  std::set<std::string> seen_;
};

XELRelyingParty RecordFromJson(const json& j, const std::string& where) {
  XELRelyingParty rp;
  Fields f(j, where);
  f.Bool("Registered", &rp.Registered);
  f.Bool("NeverOffer", &rp.NeverOffer);
  f.String("Domain", &rp.Domain);
  f.String("Organization", &rp.Organization);
  // An absent section keeps the record's defaults. A present one is checked for unknown fields
  // before the outer object is.
  if (const json* login = f.Object("LoginPageInfo")) {
    LoginPageInfo& l = rp.LoginPage;
    Fields g(*login, f.Where("LoginPageInfo"));
    g.Bool("AuxFlag", &l.AuxFlag);
    g.Bool("AutoFillCode", &l.AutoFillCode);
    g.Element("OTPInput", &l.OTPInput);
    g.Element("OTPForm", &l.OTPForm);
    g.Element("PasswordForm", &l.PasswordForm);
    g.Element("PasswordInput", &l.PasswordInput);
    g.Element("Submit", &l.Submit);
    g.Strings("LoginPageURLs", &l.LoginPageURLs);
    g.Strings("CodePageURLs", &l.CodePageURLs);
    g.Done();
  }
  if (const json* reg = f.Object("XELCredentialRegistrationPage")) {
    XELCredentialRegistrationPage& r = rp.RegistrationPage;
    Fields g(*reg, f.Where("XELCredentialRegistrationPage"));
    g.Bool("AutoFillRegistration", &r.AutoFillRegistration);
    g.Int("NumberOfOTPRequired", &r.NumberOfOTPRequired);
    g.String("RegistrationURL", &r.RegistrationURL);
    g.String("Form", &r.Form);
    g.Element("CredentialIDFormInput", &r.CredentialIDFormInput);
    g.Element("OTPInput", &r.OTPInput);
    g.Element("SecondOTPInput", &r.SecondOTPInput);
    g.Element("Submit", &r.Submit);
    g.Done();
  }
  f.Done();
  return rp;
}

XELIDRelyingParty IdRecordFromJson(const json& j, const std::string& where) {
  XELIDRelyingParty id;
  Fields f(j, where);
  f.String("Domain", &id.Domain);
  f.String("Organization", &id.Organization);
  f.Element("XELIDForm", &id.XELIDForm);
  f.Element("IDInput", &id.IDInput);
  f.Strings("IdPageURLs", &id.IdPageURLs);
  f.Done();
  return id;
}

// Reads one top-level array into a map keyed by Domain. A missing array leaves the map as it was,
// and a non-array throws. With two records whose Domain is "a.test", the one at [1] replaces the
// one at [0] and a warning names [1].
template <typename Record, typename FromJson>
void ReadRecords(Fields& top, const char* name, std::map<std::string, Record>* map,
                 FromJson fromJson, std::vector<std::string>* warnings) {
  const json* array = top.Object(name);
  if (array == nullptr) return;
  if (!array->is_array()) throw std::runtime_error(top.Where(name) + ": expected an array");
  for (std::size_t i = 0; i < array->size(); ++i) {
    std::string where = top.Where(name) + "[" + std::to_string(i) + "]";
    Record record = fromJson((*array)[i], where);
    if (record.Domain.empty()) {
      warnings->push_back(where + ": no Domain; the record is dropped");
      continue;
    }
    if (map->count(record.Domain)) {
      warnings->push_back(where + ": Domain \"" + record.Domain +
                          "\" appears again; the later record replaces the earlier one");
    }
    (*map)[record.Domain] = std::move(record);
  }
}

// The text is valid exactly when the UTF-16 conversion succeeds; the converted text is thrown
// away.
bool IsUtf8(const std::string& s) {
  std::u16string ignored;
  return xel::platform::Utf8ToUtf16(s, &ignored);
}

// Paths start with the caller's prefix. From the root "", a bad Domain in the first record is
// reported as ".RelyingParties[0].Domain". Only string values are checked, not object keys.
void CollectNonUtf8(const json& j, const std::string& where, std::vector<std::string>* out) {
  if (j.is_string()) {
    if (!IsUtf8(j.get_ref<const std::string&>())) out->push_back(where);
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) CollectNonUtf8(value, where + "." + key, out);
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      CollectNonUtf8(j[i], where + "[" + std::to_string(i) + "]", out);
    }
  }
}

}  // namespace

// Both record collections are std::maps keyed by Domain, so records come out in ascending key
// order.
json ListToJson(const XELRelyingPartyList& list) {
  json parties = json::array();
  for (const auto& [domain, rp] : list.RelyingParties) parties.push_back(RecordToJson(rp));
  json ids = json::array();
  for (const auto& [domain, id] : list.IdRelyingParties) ids.push_back(IdRecordToJson(id));
  return {{"Version", list.Version},
          {"LastUpdateTime", list.LastUpdateTime},
          {"RelyingParties", std::move(parties)},
          {"IdRelyingParties", std::move(ids)}};
}

std::string DumpJson(const json& value, int indent) {
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. ensure_ascii false
  // keeps other non-ASCII text as it is.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> NonUtf8Fields(const XELRelyingPartyList& list) {
  std::vector<std::string> out;
  // Builds the whole JSON form only to walk its strings.
  CollectNonUtf8(ListToJson(list), "", &out);
  return out;
}

bool ListFromJson(const json& j, XELRelyingPartyList* list, std::string* error,
                  std::vector<std::string>* warnings) {
  // The list is built in a local and moved into *list only on success, so a failure leaves *list
  // untouched. Warnings added before the failure stay.
  try {
    XELRelyingPartyList out;
    Fields top(j, "list");
    top.String("Version", &out.Version);
    top.String("LastUpdateTime", &out.LastUpdateTime);
    ReadRecords(top, "RelyingParties", &out.RelyingParties, RecordFromJson, warnings);
    ReadRecords(top, "IdRelyingParties", &out.IdRelyingParties, IdRecordFromJson, warnings);
    top.Done();
    *list = std::move(out);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

using xel::relyingparty::kMaxListFileBytes;
using xel::relyingparty::ListReadResult;
using xel::relyingparty::ListReadStatus;
using xel::relyingparty::ReadRelyingPartyList;
using xel::relyingparty::XELRelyingPartyList;

// A sealed file may exceed the largest plain list by the MAC size, so the read limit allows for
// it.
const std::size_t kMaxListInputBytes =
    xel::relyingparty::kMaxListFileBytes + xel::crypto::WinAESwithHMAC::kMacSize;

bool IsPlainList(std::string_view bytes) {
  // The length is given because the header holds NUL bytes. Input shorter than 14 bytes gives a
  // shorter substr and so never matches.
  static constexpr std::string_view kHeader("\x0a\x00\x00\x00XELVersion", 14);
  return bytes.substr(0, kHeader.size()) == kHeader;
}

bool ParseListBytesForTool(const std::string& name, std::string_view bytes,
                           XELRelyingPartyList* list) {
  // The list is filled as far as the bytes allow. `consumed` says how many bytes were used, so
  // trailing bytes are reported only for a complete list.
  ListReadResult result = ReadRelyingPartyList(bytes, list);
  if (result.status != ListReadStatus::Complete) {
    std::cerr << "xelctl: warning: " << name << ": " << ListReadStatusText(result.status)
              << "; it loads as " << list->RelyingParties.size() << " relying parties and "
              << list->IdRelyingParties.size() << " ID relying parties\n";
  } else if (result.consumed < bytes.size()) {
    std::cerr << "xelctl: warning: " << name << ": " << (bytes.size() - result.consumed)
              << " bytes after the end of the list are ignored\n";
  }
  return true;
}

bool ReadListFileForTool(const std::string& path, XELRelyingPartyList* list, std::string* error,
                         bool* sealed) {
  std::string bytes;
  if (!ReadInput(path, kMaxListInputBytes, &bytes, error)) return false;
  // *sealed is optional. It is reset here so that plain input or a failed unseal reports false.
  if (sealed) *sealed = false;
  // An oversized plain list is not parsed at all, so *list stays as the caller passed it. A sealed
  // input of up to kMaxListInputBytes goes on to be unsealed.
  if (IsPlainList(bytes) && bytes.size() > xel::relyingparty::kMaxListFileBytes) {
    std::cerr << "xelctl: warning: " << path << ": larger than "
              << xel::relyingparty::kMaxListFileBytes
              << " bytes; the add-on loads it as the empty list\n";
    return true;
  }
  if (!IsPlainList(bytes)) {
    std::string plain;
    if (xel::relyingparty::UnsealListBytes(bytes, &plain)) {
      if (sealed) *sealed = true;
      return ParseListBytesForTool(path, plain, list);
    }
    // Bytes that are neither plain nor unsealable are still parsed below, giving whatever
    // ReadRelyingPartyList loads from them. Empty input gets no extra warning.
    if (!bytes.empty()) {
      std::cerr << "xelctl: warning: " << path
                << ": neither a plain list nor a list sealed with the list-file key\n";
    }
  }
  return ParseListBytesForTool(path, bytes, list);
}

}  // namespace xelctl
