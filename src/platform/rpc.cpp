/*
 * Maps a Win32-style RPC server and client onto D-Bus method calls over the user's session bus,
 * through sd-bus. On the server side, the first endpoint opens one connection and starts a
 * detached dispatch thread. That thread runs commands queued by Run and processes incoming
 * messages. A filter hands each method call on a registered interface's object path to a pool of
 * detached RPC threads, and those threads send the empty reply under busMutex_. Calls that arrive
 * before RpcServerListen are refused with the not-listening error. On the client side, each
 * binding opens its own user-bus connection in the calling process, sends synchronous calls, and
 * turns D-Bus error names into RPC_STATUS values.
 */
#include "platform/rpc.h"

#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace xel::platform {

namespace {

constexpr const char* kBusNamePrefix = "com.korvane.XELAccess.";
constexpr const char* kObjectPathPrefix = "/com/korvane/XELAccess/Rpc/I";
constexpr const char* kNotListening = "com.korvane.XELAccess.Rpc.Error.NotListening";
// Upper bound of the RPC thread pool; Listen clamps the requested count into 1..32.
constexpr unsigned kMaxRpcThreads = 32;
// When callers_ reaches this size it is emptied whole, and later callers are asked for again.
constexpr std::size_t kMaxCachedCallers = 256;
// Thirty seconds, in the microseconds that sd_bus_call takes.
constexpr std::uint64_t kDefaultCallTimeoutUs = 30'000'000;

// ASCII-only folding, used for the endpoint prefix and the hex digits of a uuid.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The only characters accepted in one element of an endpoint; any other character rejects the
// whole endpoint.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The D-Bus signature of a procedure's parameters.
std::string Signature(const RpcProcedure& procedure) {
  std::string signature;
  for (const RpcParameter& p : procedure.parameters) {
    // Long maps to "i", Char to "y", and any other type to "ay". For example, (Long, Char, array)
    // gives "iyay".
    signature += p.type == RpcType::Long ? "i" : p.type == RpcType::Char ? "y" : "ay";
  }
  return signature;
}

void Wake(int fd) {
  // Adds one to the eventfd counter so that a poll on wake_ returns.
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  // One read returns the whole eventfd count and resets it to zero, so any number of Wake calls is
  // cleared at once. Because the descriptor is non-blocking, an empty counter does not block.
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// One call on its way from the dispatch thread to an RPC thread. The message
// is touched only under the connection's mutex.
struct PendingCall {
  // Holds a reference taken in Handle, which Work releases after replying.
  sd_bus_message* message = nullptr;
  RpcServerRoutine routine = nullptr;
  std::vector<RpcArgument> arguments;
  // The byte views in `arguments` point into these vectors, so the PendingCall must stay alive
  // until the routine returns.
  std::vector<std::vector<std::uint8_t>> storage;  // the bytes the arguments point into
};

// The process's RPC server: its bus connection, the dispatch thread that owns
// it, the registered interfaces and the pool of RPC threads.
class Server {
 public:
  // A first result of 1 means this connection now owns the name. If another connection owns it,
  // the result is -EEXIST; if this one already does, it is -EALREADY. Both map to a duplicate
  // endpoint.
  RPC_STATUS UseEndpoint(const std::string& busName) {
    if (RPC_STATUS status = Start(); status != RPC_S_OK) return status;
    // Goes through Run because only the dispatch thread, or the holder of busMutex_, touches the
    // connection.
    const int r = Run([&](sd_bus* bus) { return sd_bus_request_name(bus, busName.c_str(), 0); });
    if (r == -EEXIST || r == -EALREADY) return RPC_S_DUPLICATE_ENDPOINT;
    // Flags 0 never queue; a reply of "queued" would still be no endpoint.
    if (r <= 0) return RPC_S_CANT_CREATE_ENDPOINT;
    return RPC_S_OK;
  }

  // Keyed by object path, so registering the same uuid and version twice is refused. The stored
  // pointer is never removed, so the interface must stay valid for the life of the process.
  RPC_STATUS Register(const RpcInterface* rpcInterface) {
    std::lock_guard lock(mutex_);
    const std::string path = RpcInterfaceObjectPath(*rpcInterface);
    if (interfaces_.count(path)) return RPC_S_ALREADY_REGISTERED;
    interfaces_.emplace(path, rpcInterface);
    return RPC_S_OK;
  }

  RPC_STATUS Listen(unsigned minThreads, unsigned maxCalls) {
    std::lock_guard lock(mutex_);
    if (listening_) return RPC_S_ALREADY_LISTENING;
    // For example, Listen(1, 10) gives 10, Listen(0, 0) gives 1, and Listen(4, 100) gives 32. The
    // value is atomic because Enqueue reads it under poolMutex_, not mutex_.
    maxThreads_.store(std::clamp(std::max(maxCalls, minThreads), 1u, kMaxRpcThreads));
    listening_ = true;
    return RPC_S_OK;
  }

 private:
  // Opens the connection and starts the dispatch thread, once.
  RPC_STATUS Start() {
    // A mutex separate from mutex_, so that concurrent first endpoints open only one connection.
    std::lock_guard lock(startMutex_);
    if (started_) return RPC_S_OK;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    const char* unique = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
    // The filter sees every message before sd-bus's own object dispatch. Handle returning 0 lets
    // that dispatch go on.
    if (r >= 0) r = sd_bus_add_filter(bus, nullptr, &Server::OnMessage, this);
    if (r < 0) {
      if (bus) sd_bus_unref(bus);
      return RPC_S_CANT_CREATE_ENDPOINT;
    }
    // Non-blocking so that Drain never waits.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      sd_bus_unref(bus);
      return RPC_S_CANT_CREATE_ENDPOINT;
    }
    // Set before the thread starts, because Dispatch reads bus_ without a lock.
    bus_ = bus;
    // The server stays until the process ends, as the RPC runtime's does.
    std::thread(&Server::Dispatch, this).detach();
    started_ = true;
    return RPC_S_OK;
  }

  // Runs `work` on the dispatch thread and returns its result.
  int Run(std::function<int(sd_bus*)> work) {
    // Kept in a shared_ptr because std::function needs a copyable callable. get() below blocks
    // until the dispatch thread, or Broken, has run it.
    auto task = std::make_shared<std::packaged_task<int(sd_bus*)>>(std::move(work));
    std::future<int> result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back([task](sd_bus* bus) { (*task)(bus); });
    }
    // Wakes the dispatch thread after queuing, so a thread blocked in poll sees the command.
    Wake(wake_);
    return result.get();
  }

  void Dispatch() {
    // busMutex_ is held whenever this thread uses bus_ and is released only around poll.
    std::unique_lock busLock(busMutex_);
    for (;;) {
      std::deque<std::function<void(sd_bus*)>> commands;
      {
        std::lock_guard lock(mutex_);
        // Swapped out so the commands run without mutex_ held, leaving Register, Listen, Run and
        // Handle free to take it.
        commands.swap(commands_);
      }
      for (auto& command : commands) command(bus_);
      // A positive result means a message was handled and more may be waiting, so the loop goes
      // round again without polling. Zero means nothing is left.
      const int r = sd_bus_process(bus_, nullptr);
      if (r > 0) continue;
      if (r < 0) {
        // The bus went away: nothing can be served any more. Commands still
        // get their answer.
        busLock.unlock();
        Broken();
        return;
      }
      std::uint64_t until = 0;
      int waitMs = -1;
      // The deadline is absolute CLOCK_MONOTONIC microseconds, and UINT64_MAX means none. For
      // example, a deadline 1500 µs away gives (1500+999)/1000 = 2 ms. Rounding up keeps poll from
      // returning early and spinning; the cap keeps the value within int.
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
                                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
        waitMs = until > now ? static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000,
                                                                         1u << 30))
                             : 0;
      }
      // Waits for whatever events sd-bus needs on its socket, and for commands on wake_.
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_, POLLIN, 0}};
      // RPC threads send their replies while this thread waits.
      busLock.unlock();
      // A timeout or a poll error simply loops back to sd_bus_process.
      if (::poll(fds, 2, waitMs) > 0 && (fds[1].revents & POLLIN)) Drain(wake_);
      busLock.lock();
    }
  }

  // After the connection is lost every command fails; the thread keeps
  // answering them so that no caller waits for ever.
  void Broken() {
    for (;;) {
      std::deque<std::function<void(sd_bus*)>> commands;
      {
        std::unique_lock lock(mutex_);
        commands.swap(commands_);
      }
      // Each command receives a null connection from here on.
      for (auto& command : commands) command(nullptr);
      pollfd fd{wake_, POLLIN, 0};
      if (::poll(&fd, 1, -1) > 0) Drain(wake_);
    }
  }

  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return static_cast<Server*>(userdata)->Handle(m, error);
  }

  // Filters every incoming message; takes the method calls of registered
  // interfaces and leaves the rest to sd-bus (which answers unknown objects).
  int Handle(sd_bus_message* m, sd_bus_error* error) {
    // Returning 0 means "not handled", and sd-bus carries on with its own dispatch.
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const char* path = sd_bus_message_get_path(m);
    if (path == nullptr) return 0;
    const RpcInterface* rpcInterface = nullptr;
    bool listening = false;
    {
      std::lock_guard lock(mutex_);
      auto it = interfaces_.find(path);
      if (it == interfaces_.end()) return 0;
      rpcInterface = it->second;
      listening = listening_;
    }
    const char* interfaceName = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    // Peer calls on a registered path are left to sd-bus.
    if (interfaceName != nullptr && std::strcmp(interfaceName, "org.freedesktop.DBus.Peer") == 0) {
      return 0;  // Ping and GetMachineId: sd-bus answers
    }
    // A call that carries no interface name is rejected as well.
    if (interfaceName == nullptr || std::strcmp(interfaceName, rpcInterface->busInterface) != 0) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface '%s'.",
                               interfaceName ? interfaceName : "");
    }
    const RpcProcedure* procedure = nullptr;
    // The loop does not stop at a match, so if method names repeat, the later entry wins. An entry
    // with no routine counts as unknown.
    for (const RpcProcedure& p : rpcInterface->procedures) {
      if (member != nullptr && std::strcmp(p.method, member) == 0) procedure = &p;
    }
    if (procedure == nullptr || procedure->routine == nullptr) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method '%s'.",
                               member ? member : "");
    }
    // Interface and method are checked before the caller, so an unknown method from another user
    // gets UnknownMethod, not AccessDenied.
    if (!CallerAllowed(sd_bus_message_get_bus(m), sd_bus_message_get_sender(m))) {
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                              "Only processes of the same user may call.");
    }
    // A negative result with `error` filled makes sd-bus reply with that error name.
    if (!listening) return sd_bus_error_set(error, kNotListening, "The server is not listening.");
    auto call = std::make_unique<PendingCall>();
    if (!Unmarshal(m, *procedure, call.get())) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                              "The arguments do not match the procedure's format.");
    }
    // The reference keeps the message alive after this callback returns; the reply is sent later
    // by an RPC thread.
    call->message = sd_bus_message_ref(m);
    call->routine = procedure->routine;
    Enqueue(std::move(call));
    return 1;
  }

  static bool Unmarshal(sd_bus_message* m, const RpcProcedure& procedure, PendingCall* call) {
    const std::string signature = Signature(procedure);
    // Checking the whole signature first guarantees that the reads below meet the expected types.
    if (!sd_bus_message_has_signature(m, signature.c_str())) return false;
    call->storage.reserve(procedure.parameters.size());
    for (const RpcParameter& p : procedure.parameters) {
      RpcArgument argument;
      if (p.type == RpcType::Long) {
        std::int32_t value = 0;
        if (sd_bus_message_read_basic(m, 'i', &value) < 0) return false;
        argument.value = value;
      } else if (p.type == RpcType::Char) {
        std::uint8_t value = 0;
        if (sd_bus_message_read_basic(m, 'y', &value) < 0) return false;
        argument.value = static_cast<std::int32_t>(value);
      } else {
        const void* data = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
        // A fixed array arrives whole or not at all.
        if (size != p.size) return false;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        call->storage.emplace_back(bytes, bytes + size);
        // The reserve above holds one slot per parameter, so emplace_back never reallocates and
        // earlier views stay valid.
        argument.bytes = call->storage.back();
      }
      call->arguments.push_back(argument);
    }
    return true;
  }

  // Whether the caller runs as this process's user. The answer is kept per
  // connection: a unique name is never given to another connection.
  bool CallerAllowed(sd_bus* bus, const char* sender) {
    // A message without a sender is refused.
    if (sender == nullptr) return false;
    auto it = callers_.find(sender);
    if (it != callers_.end()) return it->second;
    bool allowed = false;
    sd_bus_creds* creds = nullptr;
    // The effective uid is preferred, with the real uid as fallback. If the lookup fails, the
    // result is false, and that false is cached too.
    if (sd_bus_get_name_creds(bus, sender, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID, &creds) >= 0) {
      uid_t uid = 0;
      if (sd_bus_creds_get_euid(creds, &uid) >= 0 || sd_bus_creds_get_uid(creds, &uid) >= 0) {
        allowed = uid == ::geteuid();
      }
      sd_bus_creds_unref(creds);
    }
    if (callers_.size() >= kMaxCachedCallers) callers_.clear();
    callers_.emplace(sender, allowed);
    return allowed;
  }

  void Enqueue(std::unique_ptr<PendingCall> call) {
    std::lock_guard lock(poolMutex_);
    pending_.push_back(std::move(call));
    // A new RPC thread when every idle one already has a call waiting.
    if (pending_.size() > idle_ && threads_ < maxThreads_.load()) {
      ++threads_;
      ++idle_;
      std::thread(&Server::Work, this).detach();
    }
    poolReady_.notify_one();
  }

  // An RPC thread: runs calls one after another for the process's lifetime.
  void Work() {
    for (;;) {
      std::unique_ptr<PendingCall> call;
      {
        std::unique_lock lock(poolMutex_);
        // Taking a call makes this thread busy until the reply is sent.
        poolReady_.wait(lock, [&] { return !pending_.empty(); });
        call = std::move(pending_.front());
        pending_.pop_front();
        --idle_;
      }
      try {
        // The routine's outcome is not sent back; every call that reaches here gets the same empty
        // reply.
        call->routine(call->arguments);
      } catch (...) {
        // A procedure has no way to report a failure; the call completes.
      }
      {
        // The reply goes out from this thread, on the connection the call
        // came in on, while the dispatch thread waits or is held back.
        std::lock_guard busLock(busMutex_);
        sd_bus_reply_method_return(call->message, nullptr);
        // Flushing here sends the reply at once, because the dispatch thread may already be
        // blocked in poll without asking for POLLOUT.
        sd_bus_flush(bus_);
        sd_bus_message_unref(call->message);
      }
      std::lock_guard lock(poolMutex_);
      ++idle_;
    }
  }

  std::mutex startMutex_;
  bool started_ = false;
  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  // Held by whoever uses the connection: the dispatch thread, except while
  // it waits, and an RPC thread sending its reply.
  std::mutex busMutex_;

  std::mutex mutex_;  // guards what follows
  std::map<std::string, const RpcInterface*> interfaces_;
  bool listening_ = false;
  std::deque<std::function<void(sd_bus*)>> commands_;

  // Used only from Handle, which runs on the dispatch thread inside sd_bus_process, so no lock
  // guards it.
  std::map<std::string, bool> callers_;  // dispatch thread only

  std::mutex poolMutex_;  // guards the pool
  std::condition_variable poolReady_;
  std::deque<std::unique_ptr<PendingCall>> pending_;
  std::atomic<unsigned> maxThreads_{1};
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

Server& GetServer() {
  // Never deleted, so the detached threads can keep using it until the process exits.
  static Server* server = new Server;  // lives until the process ends
  return *server;
}

// Turns D-Bus error names into RPC_STATUS values. Because auto-start is off, a name with no owner
// gives SERVICE_UNKNOWN or NAME_HAS_NO_OWNER and maps to server unavailable. The server's
// not-listening error maps to too busy, and anything unmatched maps to call failed.
RPC_STATUS MapCallError(int r, const sd_bus_error& error) {
  const char* name = error.name;
  auto is = [name](const char* candidate) { return name && std::strcmp(name, candidate) == 0; };
  if (is(SD_BUS_ERROR_SERVICE_UNKNOWN) || is(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return RPC_S_SERVER_UNAVAILABLE;
  }
  if (is(SD_BUS_ERROR_NO_REPLY) || is(SD_BUS_ERROR_TIMEOUT) ||
      r == -ETIMEDOUT) {
    return RPC_S_TIMEOUT;
  }
  if (is(SD_BUS_ERROR_UNKNOWN_OBJECT) || is(SD_BUS_ERROR_UNKNOWN_INTERFACE)) {
    return RPC_S_UNKNOWN_IF;
  }
  if (is(SD_BUS_ERROR_UNKNOWN_METHOD)) return RPC_S_PROCNUM_OUT_OF_RANGE;
  if (is(SD_BUS_ERROR_INVALID_ARGS)) return RPC_X_BAD_STUB_DATA;
  if (is(SD_BUS_ERROR_ACCESS_DENIED)) return RPC_S_ACCESS_DENIED;
  if (is(kNotListening)) return RPC_S_SERVER_TOO_BUSY;
  return RPC_S_CALL_FAILED;
}

}  // namespace

std::string RpcStatusText(RPC_STATUS status) {
  switch (status) {
    case RPC_S_OK:
      return "success";
    case RPC_S_INVALID_BINDING:
      return "the binding handle is invalid";
    case RPC_S_PROTSEQ_NOT_SUPPORTED:
      return "the protocol sequence is not supported";
    case RPC_S_INVALID_ENDPOINT_FORMAT:
      return "the endpoint name is not valid";
    case RPC_S_ALREADY_REGISTERED:
      return "the interface is already registered";
    case RPC_S_ALREADY_LISTENING:
      return "the server is already listening";
    case RPC_S_UNKNOWN_IF:
      return "the endpoint does not offer this interface";
    case RPC_S_CANT_CREATE_ENDPOINT:
      return "the endpoint cannot be created";
    case RPC_S_SERVER_UNAVAILABLE:
      return "nobody serves this endpoint";
    case RPC_S_SERVER_TOO_BUSY:
      return "the server is not listening yet";
    case RPC_S_CALL_FAILED:
      return "the call failed";
    case RPC_S_DUPLICATE_ENDPOINT:
      return "the endpoint is already in use";
    case RPC_S_PROCNUM_OUT_OF_RANGE:
      return "the procedure number is out of range";
    case RPC_X_BAD_STUB_DATA:
      return "the arguments do not fit the procedure";
    case RPC_S_ACCESS_DENIED:
      return "access denied: the server runs as another user";
    case RPC_S_TIMEOUT:
      return "no reply in time";
    case RPC_S_NO_SESSION_BUS:
      return "no session bus";
    default:
      return "RPC error " + std::to_string(status);
  }
}

// Only the "\pipe\" prefix compares case-insensitively; each later element keeps its case and
// becomes one dot-separated element. For example, "\PIPE\Foo\1bar" becomes the prefix plus
// "Foo.E1bar". An empty element, as from a trailing "\" or "\\", rejects the endpoint. The result
// must fit in 255 characters.
std::string RpcEndpointBusName(std::string_view endpoint) {
  constexpr std::string_view kPipe = "\\pipe\\";
  if (endpoint.size() <= kPipe.size()) return {};
  for (std::size_t i = 0; i < kPipe.size(); ++i) {
    if (Lower(endpoint[i]) != kPipe[i]) return {};
  }
  std::string name = kBusNamePrefix;
  std::string_view rest = endpoint.substr(kPipe.size());
  for (;;) {
    const std::size_t end = rest.find('\\');
    const std::string_view part = rest.substr(0, end);
    if (part.empty()) return {};
    if (!std::all_of(part.begin(), part.end(), IsNameChar)) return {};
    // An element that starts with a digit or '-' gets an 'E' in front.
    if ((part[0] >= '0' && part[0] <= '9') || part[0] == '-') name += 'E';
    name += part;
    if (end == std::string_view::npos) break;
    name += '.';
    rest = rest.substr(end + 1);
  }
  return name.size() <= 255 ? name : std::string();
}

// Only hex digits of the uuid are kept, lowercased; dashes and braces are dropped. For example,
// "12AB-cd" at version 1.0 gives the prefix plus "12abcd_1_0". A null uuid leaves only the version
// suffix.
std::string RpcInterfaceObjectPath(const RpcInterface& rpcInterface) {
  std::string path = kObjectPathPrefix;
  for (const char* c = rpcInterface.uuid; c && *c; ++c) {
    if ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')) path += *c;
    if (*c >= 'A' && *c <= 'F') path += Lower(*c);
  }
  path += "_" + std::to_string(rpcInterface.majorVersion) + "_" +
          std::to_string(rpcInterface.minorVersion);
  return path;
}

// Only "ncacn_np" is accepted. The second argument is ignored, and any security descriptor is
// refused.
RPC_STATUS RpcServerUseProtseqEpA(const char* protseq, unsigned, const char* endpoint,
                                  const void* securityDescriptor) {
  if (protseq == nullptr || std::strcmp(protseq, "ncacn_np") != 0) {
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  }
  if (securityDescriptor != nullptr) return RPC_S_CANT_CREATE_ENDPOINT;
  const std::string busName = endpoint ? RpcEndpointBusName(endpoint) : std::string();
  if (busName.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  return GetServer().UseEndpoint(busName);
}

RPC_STATUS RpcServerRegisterIf(const RpcInterface* rpcInterface, const void*, const void*) {
  if (rpcInterface == nullptr || rpcInterface->busInterface == nullptr) return RPC_S_UNKNOWN_IF;
  return GetServer().Register(rpcInterface);
}

RPC_STATUS RpcServerListen(unsigned minThreads, unsigned maxCalls, unsigned dontWait) {
  // Only the non-blocking form is supported.
  if (dontWait == 0) return RPC_S_CALL_FAILED;  // a blocking listen has no use here
  return GetServer().Listen(minThreads, maxCalls);
}

// ---- client ----------------------------------------------------------------------

struct RpcBinding {
  // Serialises calls on one binding and guards bus and timeoutUs.
  std::mutex mutex;
  std::string busName;
  sd_bus* bus = nullptr;
  // The process that opened `bus`. After a fork, a child drops the inherited connection without
  // closing it.
  pid_t pid = 0;
  std::uint64_t timeoutUs = kDefaultCallTimeoutUs;
};

RPC_STATUS RpcBindingCreateA(const char* protseq, const char* endpoint,
                             RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  *binding = nullptr;
  if (protseq == nullptr || std::strcmp(protseq, "ncacn_np") != 0) {
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  }
  std::string busName = endpoint ? RpcEndpointBusName(endpoint) : std::string();
  if (busName.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  *binding = new RpcBinding;
  (*binding)->busName = std::move(busName);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr || *binding == nullptr) return RPC_S_INVALID_BINDING;
  // Only the opening process closes the connection; any other process just forgets it.
  if ((*binding)->bus && (*binding)->pid == ::getpid()) sd_bus_flush_close_unref((*binding)->bus);
  delete *binding;
  *binding = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetCallTimeout(RPC_BINDING_HANDLE binding, unsigned milliseconds) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard lock(binding->mutex);
  // Zero is raised to 1 ms, because sd_bus_call would read 0 as its own default. For example, 250
  // ms becomes 250000 µs.
  binding->timeoutUs = static_cast<std::uint64_t>(std::max(milliseconds, 1u)) * 1000u;
  return RPC_S_OK;
}

RPC_STATUS RpcCall(RPC_BINDING_HANDLE binding, const RpcInterface& rpcInterface,
                   unsigned procedureNumber, std::span<const RpcArgument> arguments) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  // Number and argument count are checked before the binding's lock is taken.
  if (procedureNumber >= rpcInterface.procedures.size()) return RPC_S_PROCNUM_OUT_OF_RANGE;
  const RpcProcedure& procedure = rpcInterface.procedures[procedureNumber];
  if (arguments.size() != procedure.parameters.size()) return RPC_X_BAD_STUB_DATA;
  std::lock_guard lock(binding->mutex);
  if (binding->bus != nullptr && binding->pid != ::getpid()) binding->bus = nullptr;
  if (binding->bus == nullptr) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
      if (bus) sd_bus_unref(bus);
      return RPC_S_NO_SESSION_BUS;
    }
    binding->bus = bus;
    binding->pid = ::getpid();
  }
  const std::string path = RpcInterfaceObjectPath(rpcInterface);
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(binding->bus, &call, binding->busName.c_str(),
                                         path.c_str(), rpcInterface.busInterface,
                                         procedure.method);
  // With auto-start off, an unowned name fails at once instead of starting a service.
  if (r >= 0) r = sd_bus_message_set_auto_start(call, 0);
  for (std::size_t i = 0; r >= 0 && i < arguments.size(); ++i) {
    const RpcParameter& p = procedure.parameters[i];
    const RpcArgument& a = arguments[i];
    if (p.type == RpcType::Long) {
      r = sd_bus_message_append_basic(call, 'i', &a.value);
    } else if (p.type == RpcType::Char) {
      // Only the low byte is sent: a value of 300 goes out as 44.
      const auto c = static_cast<std::uint8_t>(a.value);
      r = sd_bus_message_append_basic(call, 'y', &c);
    } else {
      // A fixed array must have exactly its declared length; the half-built message is released.
      if (a.bytes.size() != p.size) {
        sd_bus_message_unref(call);
        return RPC_X_BAD_STUB_DATA;
      }
      r = sd_bus_message_append_array(call, 'y', a.bytes.data(), a.bytes.size());
    }
  }
  if (r < 0) {
    if (call) sd_bus_message_unref(call);
    return RPC_S_CALL_FAILED;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Blocks on this binding's own connection for up to timeoutUs.
  r = sd_bus_call(binding->bus, call, binding->timeoutUs, &error, &reply);
  sd_bus_message_unref(call);
  RPC_STATUS status = RPC_S_OK;
  if (r < 0) {
    status = MapCallError(r, error);
    // A D-Bus error reply fills `error`. A bare negative result other than a timeout means the
    // connection itself failed, while a timeout keeps the connection.
    if (!sd_bus_error_is_set(&error) && r != -ETIMEDOUT) {
      // The connection itself failed: the next call opens a new one.
      sd_bus_flush_close_unref(binding->bus);
      binding->bus = nullptr;
    }
  }
  sd_bus_error_free(&error);
  // The reply's content is not read; reaching here without an error is success.
  if (reply) sd_bus_message_unref(reply);
  return status;
}

}  // namespace xel::platform
