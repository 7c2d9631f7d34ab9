/*
 * Prepares the add-on for browser tests and watches log files. RegisterAddOn saves the user's bank
 * list and ID list, then runs the xelctl program to add the sample token and register the module.
 * Each ASSERT returns from RegisterAddOn on failure, so the later steps are skipped.
 * WaitForLogLines polls CountLogLines until the count is reached.
 */
#include "code_page_server.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "hermetic.h"
#include "relyingparty/list_file.h"
#include "relyingparty/relying_party.h"
#include "relyingparty/sealed_list_file.h"

namespace xel::test {

void RegisterAddOn(int port, const std::string& bank) {
  const std::string xelctl = XELCTL_PROGRAM;
  relyingparty::XELRelyingPartyList list;
  list.Version = "test";
  relyingparty::XELRelyingParty site;
  // The domain keeps the port, e.g. "example-bank.test:8123", so the entry matches only this
  // test's server.
  site.Domain = "example-bank.test:" + std::to_string(port);
  site.Registered = true;
  site.LoginPage.OTPInput = {"securityCode", "otp-code"};
  site.LoginPage.OTPForm = {"codeForm", ""};
  site.LoginPage.Submit = {"", "otp-submit"};
  site.LoginPage.CodePageURLs = {bank + "/en/verify"};
  list.RelyingParties[site.Domain] = site;
  ASSERT_TRUE(relyingparty::SaveListFile(relyingparty::ListFilePath("Xel.xwl"), list));
  relyingparty::XELRelyingPartyList ids;
  ids.Version = "test";
  relyingparty::XELIDRelyingParty shop;
  shop.Domain = "example-shop.test:" + std::to_string(port);
  shop.IdPageURLs = {"http://www.example-shop.test:" + std::to_string(port) + "/page"};
  ids.IdRelyingParties[shop.Domain] = shop;
  ASSERT_TRUE(relyingparty::SaveListFile(relyingparty::ListFilePath("Xid.xwl"), ids));
  // The program path is wrapped in single quotes for the shell, and a nonzero exit status fails
  // the test.
  ASSERT_EQ(std::system(("'" + xelctl +
                         "' token add '" XEL_EXAMPLES_DIR
                         "/sample-token.xml' --activation 4721-9034-5518 >/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(
      std::system(
          ("'" + xelctl + "' module register --user '" XEL_MODULE_PATH "' >/dev/null").c_str()),
      0);
}

int CountLogLines(const std::filesystem::path& log, const std::string& text) {
  const std::string lines = ReadFile(log);
  int n = 0;
  // Each search restarts one character past the last hit, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
  return n;
}

bool WaitForLogLines(const std::filesystem::path& log, const std::string& text, int count) {
  // Polls up to 300 times, 100 ms apart, so it waits about 30 s in all.
  for (int i = 0; i < 300; ++i) {
    if (CountLogLines(log, text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the log never had " << count << " line(s) with \"" << text << "\":\n"
                << ReadFile(log);
  return false;
}

}  // namespace xel::test
