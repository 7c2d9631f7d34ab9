// What the browser hosts' tests with real Chromium share: the page server,
// and the add-on registered for the test's user with its bank in its list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "page_server.h"

namespace xel::test {

// The sample token's codes for its first counters (RFC 4226's test key).
inline const std::vector<std::string> kCodes = {"755224", "287082", "359152", "969429", "338314"};

// The registered bank (example-bank.test at `port`, code page
// `bank`/en/verify) in the user's list, a shop whose /page addresses
// (www.example-shop.test at `port`) are ID pages in the user's ID list, the
// sample token, and the add-on module registered for the user.
void RegisterAddOn(int port, const std::string& bank);

// Waits until the log file has `count` lines that contain `text`; adds a
// test failure that shows the log when it never does.
bool WaitForLogLines(const std::filesystem::path& log, const std::string& text, int count = 1);
// How many times `text` is in the log now.
int CountLogLines(const std::filesystem::path& log, const std::string& text);

}  // namespace xel::test
