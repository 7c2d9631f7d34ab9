// What the service's tests send it: the product's own acquire request
// (read back with the product's reader), and plain POSTs.
#pragma once

#include <cstdint>
#include <string>

#include "local_servers.h"

namespace xel::test {

struct ServiceAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string retryAfter;  // the Retry-After header; empty when none
};

// A POST to the service, with a generous hang guard.
ServiceAnswer PostToService(const ServiceProcess& service, const std::string& path,
                            const std::string& body, const std::string& type = "text/xml");
// A relying party's key for the service's database ("rp add" once per
// database, then the same key).
std::string RelyingPartyKey(const ServiceProcess& service);
// POST /verify with the form fields token and code, and the relying-party
// key (none when `key` is given empty).
ServiceAnswer PostVerify(const ServiceProcess& service, const std::string& tokenId,
                         const std::string& code);
ServiceAnswer PostVerifyWithKey(const ServiceProcess& service, const std::string& tokenId,
                                const std::string& code, const std::string& key);

// A token acquired with the product's request and reader: its ID and raw
// secret; an empty ID when the service refused (or, with
// `mayGoUnanswered`, did not answer at all).
struct IssuedToken {
  std::string id;
  std::string secret;
};
IssuedToken AcquireFromService(const ServiceProcess& service, const std::u16string& code,
                               std::uint32_t otpType, bool mayGoUnanswered = false);

// A /verify without a known relying-party key is refused (401) before
// anything of the token is checked or counted, whatever else it carries;
// with the key, answers as ever; a key removed by another process is
// refused by the running service at once. Uses `token`'s first code and
// removes the service's relying party.
void ExpectKeyCheckedBeforeTheToken(const ServiceProcess& service, const IssuedToken& token);

}  // namespace xel::test
