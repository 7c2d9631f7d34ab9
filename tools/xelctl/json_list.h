// JSON form of a relying-party list and list-file reading with diagnostics,
// shared by the list commands.
//
//   { "Version": "", "LastUpdateTime": "",
//     "RelyingParties": [ { "Registered", "NeverOffer", "Domain", "Organization",
//                           "LoginPageInfo": {...}, "XELCredentialRegistrationPage": {...} } ],
//     "IdRelyingParties": [ { "Domain", "Organization", "XELIDForm", "IDInput",
//                             "IdPageURLs" } ] }
//
// Element references are {"Name": "", "ID": ""}; booleans are JSON booleans;
// a missing field takes its default.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "relyingparty/relying_party.h"

namespace xelctl {

// Records go out in map order. Text that is not UTF-8 is written with
// U+FFFD in place of the bad bytes and reported in `warnings`.
nlohmann::ordered_json ListToJson(const xel::relyingparty::XELRelyingPartyList& list);

// Serialises JSON for output, replacing invalid UTF-8 rather than failing.
std::string DumpJson(const nlohmann::ordered_json& value, int indent);

// Fills `list` from JSON. Unknown fields and wrong types are errors (false,
// with `error` naming the field). Records without a Domain are dropped and a
// later record replaces an earlier one with the same Domain, as loading a
// list file does; both are reported in `warnings`.
bool ListFromJson(const nlohmann::ordered_json& json, xel::relyingparty::XELRelyingPartyList* list,
                  std::string* error, std::vector<std::string>* warnings);

// Texts in the list that are not valid UTF-8 (for a warning before output).
std::vector<std::string> NonUtf8Fields(const xel::relyingparty::XELRelyingPartyList& list);

// ---- reading list files for the list commands ----
// Reads a list file, plain or sealed ("-" is standard input), as the product
// loads it; *sealed tells which it was.
// False with `error` when the file cannot be read at all; a malformed file
// is read as far as it goes and each problem is printed as a warning.
bool ReadListFileForTool(const std::string& path, xel::relyingparty::XELRelyingPartyList* list,
                         std::string* error, bool* sealed = nullptr);

// Parses plain list bytes as the add-on would, warning on stderr (under
// `name`) about a malformed or over-long list. Always true.
bool ParseListBytesForTool(const std::string& name, std::string_view bytes,
                           xel::relyingparty::XELRelyingPartyList* list);

// The most a list file may hold as the list commands read it: a sealed list
// of the largest size the add-on loads.
extern const std::size_t kMaxListInputBytes;

}  // namespace xelctl
