// The event log (RegisterEventSourceW, ReportEventW, DeregisterEventSource),
// reported through syslog(3): the source name is the ident, and the event
// types error, warning and information become LOG_ERR, LOG_WARNING and
// LOG_INFO (the audit types map to LOG_NOTICE).
//
// Every report goes through a sink. The default sink is syslog; tests install
// a MemoryEventSink to read the reports, or to make one of the three calls
// fail with a chosen error so that callers' GetLastError paths run.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace xel::platform {

using HANDLE = void*;

// Event types.
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Opens an event source on the local machine. `serverName` must be null or
// empty (remote machines are not reachable: ERROR_NOT_SUPPORTED). Null on
// failure, with the last error set.
HANDLE RegisterEventSourceW(const char16_t* serverName, const char16_t* sourceName);

// Reports one event with `numStrings` insertion strings. `userSid` is not
// supported and must be null; raw data is accepted and passed to the sink.
// FALSE on failure, with the last error set (ERROR_INVALID_HANDLE for a
// handle that is not open, ERROR_INVALID_PARAMETER for missing strings).
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, const void* userSid,
                  WORD numStrings, DWORD dataSize, const char16_t** strings, const void* rawData);

// Closes an event source. FALSE with ERROR_INVALID_HANDLE when not open.
BOOL DeregisterEventSource(HANDLE eventLog);

// One reported event as a sink sees it.
struct EventRecord {
  std::u16string source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::u16string> strings;
  std::vector<BYTE> data;
};

// Where events go. Each call returns ERROR_SUCCESS or the system error that
// the corresponding Win32 call then reports through GetLastError.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual DWORD Register(const std::u16string& source) = 0;
  virtual DWORD Report(const EventRecord& event) = 0;
  virtual DWORD Deregister(const std::u16string& source) = 0;
};

// Installs `sink` (borrowed; it must outlive its installation) and returns
// the previous one. Null restores the syslog sink.
EventSink* SetEventSink(EventSink* sink);

// A sink that keeps the reports in memory, for tests.
class MemoryEventSink : public EventSink {
 public:
  DWORD Register(const std::u16string& source) override;
  DWORD Report(const EventRecord& event) override;
  DWORD Deregister(const std::u16string& source) override;

  // Makes the next calls of one kind fail with `error` (0 lets them succeed).
  void FailRegister(DWORD error);
  void FailReport(DWORD error);
  void FailDeregister(DWORD error);

  std::vector<EventRecord> Events() const;
  int Registered() const;    // sources registered so far
  int Deregistered() const;  // sources deregistered so far

 private:
  mutable std::mutex mutex_;
  std::vector<EventRecord> events_;
  DWORD failRegister_ = 0;
  DWORD failReport_ = 0;
  DWORD failDeregister_ = 0;
  int registered_ = 0;
  int deregistered_ = 0;
};

// Installs a sink for the lifetime of the object and restores the previous one.
class ScopedEventSink {
 public:
  explicit ScopedEventSink(EventSink* sink) : previous_(SetEventSink(sink)) {}
  ~ScopedEventSink() { SetEventSink(previous_); }
  ScopedEventSink(const ScopedEventSink&) = delete;
  ScopedEventSink& operator=(const ScopedEventSink&) = delete;

 private:
  EventSink* previous_;
};

}  // namespace xel::platform
