/*
 * Maps the Win32 event-log calls onto a replaceable sink. RegisterEventSourceW checks its
 * arguments, asks the sink to register the name, then stores the name under a fresh numeric handle
 * in a locked table. ReportEventW turns the handle back into the name, copies the strings and raw
 * data into an EventRecord, and passes it to the sink. DeregisterEventSource removes the table
 * entry and then tells the sink. Each call reads the sink from an atomic pointer and uses a syslog
 * sink that lives for the whole process when none is installed; any sink result other than
 * ERROR_SUCCESS becomes the last error of a failed call.
 */
#include "platform/eventlog.h"

#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "platform/text.h"

namespace xel::platform {

namespace {

// Any type not listed here, including EVENTLOG_SUCCESS and EVENTLOG_INFORMATION_TYPE, becomes
// LOG_INFO.
int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

// syslog keeps the ident pointer given to openlog, so every ident stays
// alive until the process ends; there are only a handful of sources.
class SyslogSink : public EventSink {
 public:
  DWORD Register(const std::u16string&) override { return ERROR_SUCCESS; }
  DWORD Deregister(const std::u16string&) override { return ERROR_SUCCESS; }
  DWORD Report(const EventRecord& event) override {
    std::string text;
    char id[32];
    // For eventId 1000 the text starts "event 0x000003E8:", and each insertion string follows
    // after a space; category and raw data are not written.
    std::snprintf(id, sizeof id, "event 0x%08X:", static_cast<unsigned>(event.eventId));
    text = id;
    for (const auto& s : event.strings) {
      text += ' ';
      text += Narrow(s);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The set keeps each source name once, so the pointer handed to openlog stays valid; openlog
    // and syslog run under one lock so another thread cannot change the ident between them.
    const std::string& ident = *idents_.insert(Narrow(event.source)).first;
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    // The text is data, never a format.
    ::syslog(Priority(event.type), "%s", text.c_str());
    return ERROR_SUCCESS;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> idents_;
};

SyslogSink& DefaultSink() {
  // Never deleted, so no static destructor runs for it at exit.
  static SyslogSink* sink = new SyslogSink();  // lives until the process ends
  return *sink;
}

// Null selects DefaultSink; SetEventSink swaps the pointer atomically.
std::atomic<EventSink*> g_sink{nullptr};

EventSink& Sink() {
  EventSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : DefaultSink();
}

// Open sources by handle value. Handles are numbers that are never reused,
// so a closed or made-up handle is recognised instead of dereferenced.
struct Sources {
  std::mutex mutex;
  std::map<std::uintptr_t, std::u16string> open;
  // Starts at 1 and only grows, so no handle is null, which is the failure value of
  // RegisterEventSourceW.
  std::uintptr_t next = 1;
};

Sources& Table() {
  static Sources* table = new Sources();
  return *table;
}

// Copies the name under the lock, so the caller keeps it even if another thread deregisters the
// handle meanwhile.
bool Lookup(HANDLE handle, std::u16string* source) {
  Sources& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.open.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.open.end()) return false;
  *source = it->second;
  return true;
}

}  // namespace

EventSink* SetEventSink(EventSink* sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

HANDLE RegisterEventSourceW(const char16_t* serverName, const char16_t* sourceName) {
  if (serverName != nullptr && *serverName != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (sourceName == nullptr || *sourceName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string source(sourceName);
  // The sink is asked before a handle is assigned, so a refused registration leaves no entry in
  // the table.
  if (DWORD error = Sink().Register(source); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  Sources& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::uintptr_t id = table.next++;
  table.open.emplace(id, std::move(source));
  return reinterpret_cast<HANDLE>(id);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, const void* userSid,
                  WORD numStrings, DWORD dataSize, const char16_t** strings, const void* rawData) {
  EventRecord event;
  if (!Lookup(eventLog, &event.source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // This check runs after the handle lookup, so a bad handle together with bad parameters reports
  // ERROR_INVALID_HANDLE.
  if (userSid != nullptr || (numStrings != 0 && strings == nullptr) ||
      (dataSize != 0 && rawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  event.type = type;
  event.category = category;
  event.eventId = eventId;
  // A null entry in the array fails the whole call, and nothing reaches the sink.
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    event.strings.emplace_back(strings[i]);
  }
  if (dataSize != 0) {
    const auto* bytes = static_cast<const BYTE*>(rawData);
    event.data.assign(bytes, bytes + dataSize);
  }
  if (DWORD error = Sink().Report(event); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  std::u16string source;
  {
    Sources& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.open.find(reinterpret_cast<std::uintptr_t>(eventLog));
    if (it == table.open.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The entry is removed before the sink is told, so even when Deregister fails the handle is
    // closed and a second call gives ERROR_INVALID_HANDLE.
    source = std::move(it->second);
    table.open.erase(it);
  }
  if (DWORD error = Sink().Deregister(source); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

DWORD MemoryEventSink::Register(const std::u16string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The error stays set until it is reset with 0, and a refused call is not counted.
  if (failRegister_ != 0) return failRegister_;
  ++registered_;
  return ERROR_SUCCESS;
}

DWORD MemoryEventSink::Report(const EventRecord& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failReport_ != 0) return failReport_;
  events_.push_back(event);
  return ERROR_SUCCESS;
}

DWORD MemoryEventSink::Deregister(const std::u16string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failDeregister_ != 0) return failDeregister_;
  ++deregistered_;
  return ERROR_SUCCESS;
}

void MemoryEventSink::FailRegister(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failRegister_ = error;
}

void MemoryEventSink::FailReport(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failReport_ = error;
}

void MemoryEventSink::FailDeregister(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failDeregister_ = error;
}

// Returns a copy taken under the lock, so later reports do not change what the caller holds.
std::vector<EventRecord> MemoryEventSink::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int MemoryEventSink::Registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

int MemoryEventSink::Deregistered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deregistered_;
}

}  // namespace xel::platform
