/*
 * Carries registered window messages between processes over the D-Bus session bus.
 * RegisterWindowMessageW turns a name into an identifier with RegAddAtom and caches it per user
 * hive, with ASCII letters folded. BroadcastSystemMessageW queues the message straight onto every
 * open receiver in this process unless BSF_IGNORECURRENTTASK is set. It then emits a signal
 * through one connection shared by all threads. Each WindowMessageReceiver needs a successful
 * Open, which gives it its own connection and a match on that signal. Receive returns queued local
 * messages first, then remote ones decoded by OnSignal. Otherwise it polls the bus descriptor
 * together with an eventfd written by Interrupt and by local broadcasts.
 */
#include "platform/desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::platform {

namespace {

constexpr const char* kPath = "/com/korvane/XELAccess/Desktop";
constexpr const char* kInterface = "com.korvane.XELAccess.Desktop1";
constexpr const char* kMember = "WindowMessage";
constexpr const char* kMatch =
    "type='signal',path='/com/korvane/XELAccess/Desktop',"
    "interface='com.korvane.XELAccess.Desktop1',member='WindowMessage'";
// Limit in UTF-16 units, applied both when a name is registered and when one is received.
constexpr std::size_t kMaxNameUnits = 255;

// Only A to Z are lowered, so "MyMsg" and "MYMSG" share one cache entry while other letters keep
// their case. An empty result means the name was empty or failed conversion.
std::string FoldAscii(std::u16string_view name) {
  std::string out;
  if (!Utf16ToUtf8(name, &out)) return {};
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The identifiers this process has registered, both ways. The atom table is
// read once per name and process; identifiers never change once handed out.
struct NameCache {
  // Guards all three fields below.
  std::mutex mutex;
  // When UserHivePath differs from this, both maps are discarded before use.
  std::string hive;                          // the user hive the identifiers came from
  std::map<std::string, UINT> byName;        // folded name -> identifier
  std::map<UINT, std::u16string> byMessage;  // identifier -> name as registered here
};

NameCache& Names() {
  static NameCache* cache = new NameCache;
  return *cache;
}

// Where the session bus is: a change (tests move it) or a fork opens a new
// connection.
std::string SessionBusKey() {
  // The process id and the two variables joined by newlines. An unset variable and an empty one
  // give the same key.
  std::string key = std::to_string(::getpid());
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    key += '\n';
    if (value) key += value;
  }
  return key;
}

// The sending connection, shared by every thread of the process.
class Broadcaster {
 public:
  long Send(UINT message, const std::string& name, std::int32_t wParam, std::int32_t lParam) {
    std::lock_guard lock(mutex_);
    const std::string key = SessionBusKey();
    // A moved bus or a fork changes the key, and the old connection is dropped before a new one is
    // opened.
    if (bus_ != nullptr && key != key_) Drop();
    if (bus_ == nullptr) {
      key_ = key;
      sd_bus* bus = nullptr;
      int r = sd_bus_open_user(&bus);
      // A connection that never completes its greeting is no bus either.
      const char* unique = nullptr;
      if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
      if (r < 0) {
        if (bus) sd_bus_unref(bus);
        NoteNoBus(r);
        SetLastError(ERROR_NOT_CONNECTED);
        return -1;
      }
      bus_ = bus;
      // Remembered so Drop can tell whether this process opened the connection or inherited it
      // across fork.
      pid_ = ::getpid();
    }
    // Identifier, name, wParam, lParam and sender process id. OnSignal reads exactly this "usiiu"
    // signature and ignores any other.
    int r = sd_bus_emit_signal(bus_, kPath, kInterface, kMember, "usiiu", message, name.c_str(),
                               wParam, lParam, static_cast<std::uint32_t>(pid_));
    if (r >= 0) r = sd_bus_flush(bus_);
    // Nothing is dispatched on this connection, and the bus sends it little
    // (the notices about its own name, right after connecting): that is read
    // and dropped now and then so it never piles up.
    if (r >= 0 && sent_++ % 64 == 0) {
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
    }
    // Any failure discards the connection, so the next Send reconnects.
    if (r < 0) {
      Drop();
      NoteNoBus(r);
      SetLastError(ERROR_NOT_CONNECTED);
      return -1;
    }
    return 1;
  }

 private:
  void Drop() {
    // A connection must not be closed across fork: the child abandons it.
    if (pid_ == ::getpid()) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  void NoteNoBus(int error) {
    // The missing bus is reported once for the life of the broadcaster, however often sending
    // fails.
    if (noted_) return;
    noted_ = true;
    std::string text = "BroadcastSystemMessageW: no session bus (" +
                       std::string(std::strerror(-error)) +
                       "); window messages are not broadcast.\n";
    OutputDebugStringA(text.c_str());
  }

  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  pid_t pid_ = 0;
  std::string key_;
  bool noted_ = false;
  unsigned sent_ = 0;
};

Broadcaster& GetBroadcaster() {
  static Broadcaster* broadcaster = new Broadcaster;  // used until the process ends
  return *broadcaster;
}

std::uint64_t NowMicroseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock, so Receive deadlines ignore changes to the wall clock.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// ---- receiver state -------------------------------------------------------------

struct WindowMessageReceiver::State {
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  int wake = -1;  // eventfd: Interrupt and messages from this process
  std::atomic<bool> interrupted{false};
  std::mutex mutex;  // guards `local`
  std::deque<WindowMessage> local;
  std::deque<WindowMessage> remote;  // filled on the receiving thread only
};

namespace {

// The receivers of this process, for broadcasts that include the sender.
std::mutex& ReceiversMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Filled by Open and emptied by the destructor. Both, and every broadcast, hold ReceiversMutex, so
// a broadcast never reaches a State being destroyed.
std::set<WindowMessageReceiver::State*>& Receivers() {
  static auto* receivers = new std::set<WindowMessageReceiver::State*>;
  return *receivers;
}

// Adds 1 to the eventfd counter. The descriptor is non-blocking and a failed write is ignored.
void Wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Runs inside sd_bus_process on the thread calling Receive, which is why `remote` takes no lock.
// Messages with another signature, unreadable fields, this process's id or a failed decode are
// dropped.
int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<WindowMessageReceiver::State*>(userdata);
  std::uint32_t identifier = 0;
  const char* name = nullptr;
  std::int32_t wParam = 0;
  std::int32_t lParam = 0;
  std::uint32_t pid = 0;
  if (!sd_bus_message_has_signature(m, "usiiu")) return 0;
  if (sd_bus_message_read(m, "usiiu", &identifier, &name, &wParam, &lParam, &pid) < 0) return 0;
  // The current task is excluded: its own broadcasts never come back.
  if (pid == static_cast<std::uint32_t>(::getpid())) return 0;
  WindowMessage message;
  if (!DecodeWindowMessage(identifier, name ? name : "", wParam, lParam, pid, &message)) return 0;
  // The unique bus name is kept so BusNameProcessId can later ask the bus who sent the message.
  if (const char* sender = sd_bus_message_get_sender(m)) message.senderBusName = sender;
  state->remote.push_back(std::move(message));
  return 0;
}

}  // namespace

bool DecodeWindowMessage(std::uint32_t identifier, std::string_view nameUtf8, std::int32_t wParam,
                         std::int32_t lParam, std::uint32_t senderProcessId,
                         WindowMessage* message) {
  // A zero identifier or sender id is rejected. The name must also convert from UTF-8, stay within
  // 255 units and contain no NUL.
  if (identifier == 0 || senderProcessId == 0) return false;
  std::u16string name;
  if (!Utf8ToUtf16(nameUtf8, &name) || name.size() > kMaxNameUnits) return false;
  if (name.find(u'\0') != std::u16string::npos) return false;
  message->identifier = identifier;
  message->name = std::move(name);
  message->wParam = wParam;
  message->lParam = lParam;
  message->senderProcessId = senderProcessId;
  return true;
}

UINT RegisterWindowMessageW(const char16_t* name) {
  if (name == nullptr || *name == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view view(name);
  if (view.size() > kMaxNameUnits) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An empty fold here means the name is not valid UTF-16, which is reported like any other
  // invalid parameter.
  const std::string folded = FoldAscii(view);
  if (folded.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  NameCache& cache = Names();
  const std::string hive = UserHivePath();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.hive != hive) {
      // Another user hive (tests move it): its table decides afresh.
      cache.byName.clear();
      cache.byMessage.clear();
      cache.hive = hive;
    }
    auto it = cache.byName.find(folded);
    if (it != cache.byName.end()) return it->second;
  }
  // The atom is added outside the lock. If two threads race on a new name, emplace keeps whichever
  // entry came first.
  DWORD id = 0;
  const LSTATUS rc = RegAddAtom(view, &id);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return 0;
  }
  std::lock_guard lock(cache.mutex);
  // The hive moved while the atom was added, so the identifier is returned but not cached for the
  // new hive.
  if (cache.hive != hive) return id;
  cache.byName.emplace(folded, id);
  cache.byMessage.emplace(id, std::u16string(view));
  return id;
}

// Empty for identifiers this process has not registered since the last hive change, including all
// broadcasts it only received.
std::u16string RegisteredMessageName(UINT message) {
  NameCache& cache = Names();
  std::lock_guard lock(cache.mutex);
  auto it = cache.byMessage.find(message);
  return it == cache.byMessage.end() ? std::u16string() : it->second;
}

long BroadcastSystemMessageW(DWORD flags, DWORD* recipients, UINT message, WPARAM wParam,
                             LPARAM lParam) {
  (void)recipients;
  if (message == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Only the low 32 bits of wParam and lParam travel, read as signed: 0xFFFFFFFF arrives as -1.
  const auto w = static_cast<std::int32_t>(static_cast<std::uint32_t>(wParam));
  const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(lParam));
  const std::u16string name = RegisteredMessageName(message);
  if ((flags & BSF_IGNORECURRENTTASK) == 0) {
    WindowMessage local;
    local.identifier = message;
    local.name = name;
    local.wParam = w;
    local.lParam = l;
    local.senderProcessId = static_cast<DWORD>(::getpid());
    std::lock_guard lock(ReceiversMutex());
    for (WindowMessageReceiver::State* state : Receivers()) {
      {
        std::lock_guard queueLock(state->mutex);
        state->local.push_back(local);
      }
      Wake(state->wake);
    }
  }
  std::string utf8;
  // A name that fails conversion is sent empty rather than stopping the broadcast.
  if (!Utf16ToUtf8(name, &utf8)) utf8.clear();
  return GetBroadcaster().Send(message, utf8, w, l);
}

// ---- receiver -------------------------------------------------------------------

WindowMessageReceiver::WindowMessageReceiver() : state_(std::make_unique<State>()) {
  // On failure `wake` stays -1, and Open then reports ERROR_NOT_ENOUGH_MEMORY.
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WindowMessageReceiver::~WindowMessageReceiver() {
  {
    std::lock_guard lock(ReceiversMutex());
    // Removed from the set first, so no broadcast can queue into a State while it is torn down.
    Receivers().erase(state_.get());
  }
  if (state_->match) sd_bus_slot_unref(state_->match);
  if (state_->bus) sd_bus_flush_close_unref(state_->bus);
  if (state_->wake >= 0) ::close(state_->wake);
}

DWORD WindowMessageReceiver::Open() {
  if (state_->bus != nullptr) return ERROR_SUCCESS;
  if (state_->wake < 0) return ERROR_NOT_ENOUGH_MEMORY;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  // The match is in place when AddMatch returns: later broadcasts arrive.
  if (r >= 0) r = sd_bus_add_match(bus, &state_->match, kMatch, OnSignal, state_.get());
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    state_->match = nullptr;
    return ERROR_NOT_CONNECTED;
  }
  state_->bus = bus;
  std::lock_guard lock(ReceiversMutex());
  // Added only after the match exists, so local broadcasts reach only receivers that are open.
  Receivers().insert(state_.get());
  return ERROR_SUCCESS;
}

DWORD WindowMessageReceiver::BusNameProcessId(const std::string& busName) {
  // Local messages carry no sender bus name, so an empty name means this process. Otherwise the
  // bus is asked for the owner's pid, and 0 is returned when it cannot say.
  if (busName.empty()) return static_cast<DWORD>(::getpid());
  if (state_->bus == nullptr) return 0;
  sd_bus_creds* creds = nullptr;
  if (sd_bus_get_name_creds(state_->bus, busName.c_str(), SD_BUS_CREDS_PID, &creds) < 0) return 0;
  pid_t pid = 0;
  if (sd_bus_creds_get_pid(creds, &pid) < 0) pid = 0;
  sd_bus_creds_unref(creds);
  return pid > 0 ? static_cast<DWORD>(pid) : 0;
}

void WindowMessageReceiver::Interrupt() {
  // The flag makes the next Receive return ERROR_OPERATION_ABORTED exactly once. The wake makes a
  // Receive blocked in poll notice it.
  state_->interrupted.store(true);
  Wake(state_->wake);
}

DWORD WindowMessageReceiver::Receive(int timeoutMs, WindowMessage* message) {
  State& s = *state_;
  if (s.bus == nullptr) return ERROR_NOT_CONNECTED;
  // A negative timeout waits without end. For example, 250 ms sets the deadline to now plus 250000
  // µs.
  const std::uint64_t deadline =
      timeoutMs < 0 ? UINT64_MAX
                    : NowMicroseconds() + static_cast<std::uint64_t>(timeoutMs) * 1000u;
  for (;;) {
    // Checked in this order each pass: interrupt, local queue, remote queue, then bus processing.
    if (s.interrupted.exchange(false)) return ERROR_OPERATION_ABORTED;
    {
      std::lock_guard lock(s.mutex);
      if (!s.local.empty()) {
        *message = std::move(s.local.front());
        s.local.pop_front();
        return ERROR_SUCCESS;
      }
    }
    if (!s.remote.empty()) {
      *message = std::move(s.remote.front());
      s.remote.pop_front();
      return ERROR_SUCCESS;
    }
    // Each call handles at most one bus message and may run OnSignal. A positive result loops back
    // to the queues before any waiting.
    const int r = sd_bus_process(s.bus, nullptr);
    if (r < 0) return ERROR_NOT_CONNECTED;
    if (r > 0) continue;
    const std::uint64_t now = NowMicroseconds();
    if (now >= deadline) return WAIT_TIMEOUT;
    std::uint64_t until = deadline;
    std::uint64_t busTimeout = 0;
    // sd_bus_get_timeout gives an absolute monotonic time in microseconds, so an earlier bus
    // timeout shortens the wait.
    if (sd_bus_get_timeout(s.bus, &busTimeout) >= 0 && busTimeout < until) until = busTimeout;
    int waitMs = -1;
    if (until != UINT64_MAX) {
      const std::uint64_t left = until > now ? until - now : 0;
      // Rounded up so poll never wakes before the deadline: 1500 µs left waits 2 ms. The wait is
      // capped at 2^30 ms.
      waitMs = static_cast<int>(std::min<std::uint64_t>((left + 999) / 1000, 1u << 30));
    }
    const int events = sd_bus_get_events(s.bus);
    if (events < 0) return ERROR_NOT_CONNECTED;
    pollfd fds[2] = {{sd_bus_get_fd(s.bus), static_cast<short>(events), 0}, {s.wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, waitMs);
    // A signal interrupting poll just starts another pass.
    if (ready < 0 && errno != EINTR) return ERROR_NOT_CONNECTED;
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      // Reading resets the eventfd counter, so many wakes collapse into one and the next poll can
      // block again.
      std::uint64_t count = 0;
      (void)!::read(s.wake, &count, sizeof count);
    }
  }
}

}  // namespace xel::platform
