// The service's HTTP front with whatever bytes a client sends: each input
// goes to a real server on 127.0.0.1 over a connection of its own, which is
// then half-closed; the server must answer or close, never hang, and never
// touch memory it should not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "http_server.h"

namespace {

struct Front {
  Front() : server(Limits()) {
    server.Route("POST", "/echo",
                 [](const xelprov::HttpRequest& request, xelprov::HttpResponse* response) {
                   response->body = request.body + request.Param("token") + request.Header("x-a");
                 });
    server.Route("GET", "/health",
                 [](const xelprov::HttpRequest&, xelprov::HttpResponse* r) { r->body = "ok\n"; });
    std::string error;
    port = server.Listen("127.0.0.1", 0, &error);
    if (port <= 0) std::abort();
    thread = std::thread([this] { server.Run(); });
  }
  static xelprov::HttpLimits Limits() {
    xelprov::HttpLimits limits;
    limits.workers = 2;
    limits.maxBody = 2048;
    limits.maxHeaderBytes = 1024;
    limits.maxRequestLine = 512;
    // Inputs come from loopback addresses that repeat: the cap of one
    // address would turn inputs whose connections are still draining into
    // refusals.
    limits.maxPerAddress = limits.maxConnections;
    return limits;
  }
  xelprov::HttpServer server;
  int port = 0;
  std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Serves for the whole run (never destroyed: its thread runs on).
  static Front* front = new Front;
  // Each input comes from a loopback address of its own, in turn over
  // 127.1.1.1 to 127.1.250.250: the server closes first, and its closed
  // connections wait a minute in TIME_WAIT, so at thousands of inputs a
  // second one client address would run out of ports and connect would fail
  // for want of one, through no fault of the server.
  static std::uint32_t turn = 0;
  const std::uint32_t k = turn++ % (250 * 250);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((1 + k / 250) << 8) | (1 + k % 250));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(front->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // With the server's queue of new connections full, the handshake waits
    // for the next try, and libFuzzer's SIGALRM interrupts that wait: the
    // connection goes on being made, and is waited for here.
    if (errno != EINTR) std::abort();
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 30000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) std::abort();
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) std::abort();
  }
  (void)::send(fd, data, size, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Everything the server sends, until it closes; a server that neither
  // answers nor closes within the time limits is a finding.
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30000);
    // libFuzzer's time-out check interrupts the wait with SIGALRM every
    // second: an interrupted wait is no finding, only an elapsed one is.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
