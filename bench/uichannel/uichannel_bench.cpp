// The UI channel's two exchanges, each beside the same exchange made
// directly with sd-bus:
//
//   Broadcast  one message to a listening process, which acknowledges it on
//              a pipe (the add-on only sends and its peer only listens)
//   RpcCall    one procedure call answered by the server (a method call and
//              its reply)
//
// Runs under a private session bus of its own when none is given, with the
// registry in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "uichannel/addon_client.h"
#include "uichannel/addon_interface.h"
#include "uichannel/window_messages.h"

namespace {

namespace ui = xel::uichannel;
namespace platform = xel::platform;

constexpr const char* kDirectPath = "/com/korvane/XELAccess/Bench";
constexpr const char* kDirectInterface = "com.korvane.XELAccess.Bench1";
constexpr const char* kDirectServer = "com.korvane.XELAccess.BenchServer";

std::string g_self;

// ---- the echoing process -----------------------------------------------------------

// Acknowledges each XEL_AUTH_MSG on the pipe at descriptor 3 (the add-on
// only sends; its peer only listens, so the answer does not go by the bus).
void Acknowledge(std::int32_t wParam) { (void)!write(3, &wParam, sizeof wParam); }

int EchoPlatform() {
  ui::RegisterMessageNames();
  platform::WindowMessageReceiver receiver;
  if (receiver.Open() != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    platform::WindowMessage m;
    if (receiver.Receive(-1, &m) != 0) return 1;
    if (m.identifier == ui::XEL_CLOSE_MSG) return 0;
    if (m.identifier == ui::XEL_AUTH_MSG) Acknowledge(m.wParam);
  }
}

struct DirectEcho {
  bool quit = false;
};

int OnDirectPing(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::uint32_t id;
  const char* name;
  std::int32_t w, l;
  std::uint32_t pid;
  if (sd_bus_message_read(m, "usiiu", &id, &name, &w, &l, &pid) < 0) return 0;
  if (w < 0) {
    static_cast<DirectEcho*>(userdata)->quit = true;
    return 0;
  }
  Acknowledge(w);
  return 0;
}

// The same answer made with sd-bus alone.
int EchoDirect() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  DirectEcho echo;
  sd_bus_match_signal(bus, nullptr, nullptr, kDirectPath, kDirectInterface, "Ping", OnDirectPing,
                      &echo);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!echo.quit) {
    if (sd_bus_process(bus, nullptr) > 0) continue;
    sd_bus_wait(bus, UINT64_MAX);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}

// Starts this program as the listening process and waits until it listens.
class Echo {
 public:
  explicit Echo(const char* mode) {
    int out[2];
    int ack[2];
    if (pipe(out) != 0 || pipe(ack) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(ack[1], 3);
      close(out[0]);
      close(ack[0]);
      execl(g_self.c_str(), g_self.c_str(), "--echo", mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(ack[1]);
    ack_ = ack[0];
    char line[16] = {};
    ssize_t n = read(out[0], line, sizeof line - 1);
    (void)n;
    close(out[0]);
  }
  // Waits for the listener's acknowledgement of message `n`.
  bool Acknowledged(std::int32_t n) {
    std::int32_t got = 0;
    while (read(ack_, &got, sizeof got) == sizeof got) {
      if (got == n) return true;
    }
    return false;
  }
  ~Echo() {
    if (ack_ >= 0) close(ack_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int ack_ = -1;
};

// ---- broadcasts ----------------------------------------------------------------------

void BM_Broadcast_UiChannel(benchmark::State& state) {
  ui::RegisterMessageNames();
  Echo echo("platform");
  std::int32_t n = 0;
  for (auto _ : state) {
    ++n;
    if (platform::BroadcastSystemMessageW(0x32, nullptr, ui::XEL_AUTH_MSG,
                                          static_cast<platform::WPARAM>(n), 0) < 0 ||
        !echo.Acknowledged(n)) {
      state.SkipWithError("not received");
      return;
    }
  }
  platform::BroadcastSystemMessageW(0x32, nullptr, ui::XEL_CLOSE_MSG, 0, 0);
}

void BM_Broadcast_DirectSdBus(benchmark::State& state) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("no session bus");
    return;
  }
  Echo echo("direct");
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  std::int32_t n = 0;
  for (auto _ : state) {
    ++n;
    if (sd_bus_emit_signal(bus, kDirectPath, kDirectInterface, "Ping", "usiiu", 0xC007u,
                           "XEL_AUTH_MSG", n, 0, pid) < 0 ||
        sd_bus_flush(bus) < 0 || !echo.Acknowledged(n)) {
      state.SkipWithError("not received");
      return;
    }
  }
  sd_bus_emit_signal(bus, kDirectPath, kDirectInterface, "Ping", "usiiu", 0u, "", -1, 0, pid);
  sd_bus_flush_close_unref(bus);
}

// ---- RPC calls ---------------------------------------------------------------------------

class NoOpHandler : public ui::AddonInterfaceHandler {
 public:
  void NavigateToRegistration(std::int32_t) override {}
  void OnOfferAnswer(char, std::int32_t) override {}
  void OnSecurityCode(std::span<const std::uint8_t>) override {}
};

void BM_RpcCall_UiChannel(benchmark::State& state) {
  static const bool started = [] {
    ui::SetAddonInterfaceHandler(std::make_shared<NoOpHandler>());
    std::int32_t n = 1000;
    while (!ui::StartRpcServer(n)) ++n;
    return n == 1000;
  }();
  if (!started) {
    state.SkipWithError("endpoint 1000 is taken");
    return;
  }
  ui::AddonInterfaceClient client(1000);
  std::int32_t cookie = 0;
  for (auto _ : state) {
    if (client.NavigateToRegistration(++cookie) != platform::RPC_S_OK) {
      state.SkipWithError("call failed");
      return;
    }
  }
}

int OnDirectCall(sd_bus_message* m, void*, sd_bus_error*) {
  std::int32_t cookie = 0;
  if (sd_bus_message_read(m, "i", &cookie) < 0) return 0;
  return sd_bus_reply_method_return(m, nullptr);
}

// A server thread with its own connection that answers at once.
class DirectServer {
 public:
  DirectServer() {
    sd_bus_open_user(&bus_);
    sd_bus_add_object(bus_, nullptr, kDirectPath, OnDirectCall, nullptr);
    sd_bus_request_name(bus_, kDirectServer, 0);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 100'000);
      }
    });
  }
  ~DirectServer() {
    stop_.store(true);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RpcCall_DirectSdBus(benchmark::State& state) {
  DirectServer server;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("no session bus");
    return;
  }
  std::int32_t cookie = 0;
  for (auto _ : state) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kDirectServer, kDirectPath, kDirectInterface,
                           "NavigateToRegistration", &error, &reply, "i", ++cookie) < 0) {
      state.SkipWithError("call failed");
      return;
    }
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
}

BENCHMARK(BM_Broadcast_UiChannel)->UseRealTime();
BENCHMARK(BM_Broadcast_DirectSdBus)->UseRealTime();
BENCHMARK(BM_RpcCall_UiChannel)->UseRealTime();
BENCHMARK(BM_RpcCall_DirectSdBus)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) {
    return std::strcmp(argv[2], "direct") == 0 ? EchoDirect() : EchoPlatform();
  }
  if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    // A private session bus for the run.
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                               g_self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  // The atom table goes to a registry of the run's own.
  char folder[] = "/tmp/uichannel_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("XDG_CONFIG_HOME", folder, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
