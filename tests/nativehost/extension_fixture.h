// What the extension's end-to-end tests share, whatever the browser: the
// page server with the registered bank's code page, the add-on registered
// for the test's user with that bank and the shop in its lists, the
// native host's log in the test's folder, and the addresses of the test's
// sites (every *.test name reaches the page server).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "code_page_server.h"
#include "hermetic.h"

namespace xel::test {

class ExtensionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAddOn(server_.Port(), Bank());
    log_ = TestRoot() / "native-host.log";
    // The browser hands its environment to the host it starts.
    ::setenv("XEL_NATIVE_HOST_LOG", log_.c_str(), 1);
  }
  // A browser's fixture ends its browser first, then calls this.
  void TearDown() override { ::unsetenv("XEL_NATIVE_HOST_LOG"); }

  std::string Site(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(server_.Port());
  }
  std::string Bank() const { return Site("www.example-bank.test"); }
  std::string Page(const std::string& html, const std::string& host) const {
    return Site(host) + "/page?html=" + Encode(html);
  }
  // Waits until the host's log has `count` lines that contain `text`.
  // The log shows addresses without their query: a test waiting for a page
  // names its path, ended by the line's end.
  bool Logged(const std::string& text, int count = 1) { return WaitForLogLines(log_, text, count); }
  // A page of the bank that asks for no code, shown by `show`, handled by
  // the add-on: a code page gets its code only in a tab that came from the
  // bank itself. `count` is how many times the page has been handled with
  // this load.
  void FromTheBank(const std::function<void(const std::string& url)>& show, int count) {
    show(Page("<p>password accepted</p>", "www.example-bank.test"));
    // (the log shows the page's address without its query)
    ASSERT_TRUE(Logged("page handled: " + Bank() + "/page\n", count));
  }
  // Asks `read` again until it answers something else than null or "".
  static nlohmann::json WaitForValue(const std::function<nlohmann::json()>& read) {
    nlohmann::json value;
    for (int i = 0; i < 300; ++i) {
      value = read();
      if (!value.is_null() && value != "") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return value;
  }

  PageServer server_;
  std::filesystem::path log_;
};

}  // namespace xel::test
