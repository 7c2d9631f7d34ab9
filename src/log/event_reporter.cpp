/*
 * Keeps one registered event source per reporter behind a mutex, so Open, Close and Report can be
 * called from any thread. Report fails and sets the last error while the source is closed.
 */
#include "log/event_reporter.h"

namespace xel::log {

using namespace xel::platform;

namespace {

constexpr char16_t kSource[] = u"XEL Access";
constexpr DWORD kEventId = 0x20000001u;

}  // namespace

CAddOnEventReporter::~CAddOnEventReporter() { Close(); }

bool CAddOnEventReporter::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_ == nullptr) source_ = RegisterEventSourceW(nullptr, kSource);
  return source_ != nullptr;
}

void CAddOnEventReporter::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_ != nullptr) DeregisterEventSource(source_);
  source_ = nullptr;
}

bool CAddOnEventReporter::Report(WORD type, const char16_t* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const char16_t* strings[] = {text};
  return ReportEventW(source_, type, 0, kEventId, nullptr, 1, 0, strings, nullptr) != FALSE;
}

CAddOnEventReporter& AddOnEventReporter() {
  static CAddOnEventReporter reporter;
  // Static initialisation runs Open once, on the first call only, so a reporter that is closed
  // later is not reopened here.
  static const bool opened = reporter.Open();
  (void)opened;
  return reporter;
}

}  // namespace xel::log
