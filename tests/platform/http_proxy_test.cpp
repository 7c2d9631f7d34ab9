// The bypass list of the proxy variables, read by the rules libcurl applies
// to it, so that what the product says about a request and where libcurl
// sends it agree: names and their subdomains, addresses and networks, and
// lists that are malformed or hostile.
#include <gtest/gtest.h>

#include <string>

#include "platform/http.h"

namespace xel::platform {
namespace {

TEST(ProxyBypass, CoversNamesAddressesAndNetworksAsLibcurlDoes) {
  struct Case {
    const char* list;
    const char* host;
    bool covered;
  } cases[] = {
      // Names: the name itself and its subdomains, ignoring case and a
      // leading or trailing dot; never a name that merely ends alike.
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "nonexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"EXAMPLE.com.", "Www.Example.COM", true},
      {"example.com", "example.com.", true},
      {"www.example.com", "example.com", false},
      {"example.com", "example.co", false},
      // Lists: commas and blanks separate; empty entries are skipped.
      {"a.test,example.com", "example.com", true},
      {"a.test example.com", "example.com", true},
      {" ,, a.test ,\texample.com, ", "example.com", true},
      {"a.test,b.test", "example.com", false},
      {"", "example.com", false},
      {",", "example.com", false},
      {".", "example.com", false},
      // "*" alone covers all; inside a list it is no wildcard.
      {"*", "anything.test", true},
      {"*", "127.0.0.1", true},
      {"a.test,*", "anything.test", false},
      {"*.example.com", "www.example.com", false},
      // Addresses, with or without a network size.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.77", false},
      {"127.0.0.1/33", "127.0.0.1", false},
      {"127.0.0.0/99999999999999999999", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "::1", false},
      // Names that only look like addresses, and hostile lengths.
      {"127.0.0.1.nip.test", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyBypassCovers(c.list, c.host), c.covered)
        << "'" << c.list << "' for '" << c.host << "'";
  }
  EXPECT_FALSE(ProxyBypassCovers("example.com", ""));
  EXPECT_FALSE(ProxyBypassCovers(std::string(100000, 'a') + ".com", "example.com"));
  EXPECT_TRUE(ProxyBypassCovers(std::string(100000, ',') + "example.com", "example.com"));
  EXPECT_FALSE(ProxyBypassCovers(std::string(1000, '1') + "/8", "127.0.0.1"));
}

}  // namespace
}  // namespace xel::platform
