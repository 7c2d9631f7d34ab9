// The add-on's event reporter: one event source "XEL Access" for the whole
// process, opened at load and closed at unload, through which the browser
// side reports its errors (type 1) and warnings (type 2).
#pragma once

#include <mutex>

#include "platform/eventlog.h"

namespace xel::log {

class CAddOnEventReporter {
 public:
  CAddOnEventReporter() = default;
  CAddOnEventReporter(const CAddOnEventReporter&) = delete;
  CAddOnEventReporter& operator=(const CAddOnEventReporter&) = delete;
  ~CAddOnEventReporter();

  // Registers the source; true when it is open (again, or already).
  bool Open();
  // Deregisters the source; reports are dropped afterwards until Open.
  void Close();
  // One event with event ID 0x20000001, category 0 and `text` as its one
  // string. False when the source is not open or the report failed (the
  // last error says why).
  bool Report(platform::WORD type, const char16_t* text);

 private:
  std::mutex mutex_;
  platform::HANDLE source_ = nullptr;
};

// The process-wide reporter, opened on first use.
CAddOnEventReporter& AddOnEventReporter();

}  // namespace xel::log
