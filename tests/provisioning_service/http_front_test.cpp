// The service's HTTP front as an attacker or a crowd meets it: idle and
// slow connections beside real requests, more connections than it takes,
// and many clients verifying the same code at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hermetic.h"
#include "local_servers.h"
#include "provisioning/ServerRequestResponse.h"
#include "service_client.h"
#include "token_response.h"

namespace xel::test {
namespace {

using namespace std::chrono_literals;

// A raw TCP connection to the service, for what no well-behaved client
// sends.
class Raw {
 public:
  // From `from` (another loopback address stands for another client).
  explicit Raw(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // What the service sends until it closes the connection; `guard` only
  // keeps a broken service from hanging the test.
  std::string ReadUntilClosed(std::chrono::seconds guard = 60s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + guard;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  bool Closed() const { return closed_; }
  // Sends `total` bytes of `piece` after `start` until the service answers
  // (or stops reading): what a client streaming a huge body meets.
  void SendUntilAnswered(const std::string& start, const std::string& piece, std::size_t total) {
    if (!Send(start)) return;
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 30000) <= 0 || (p.revents & POLLIN) != 0) return;
      if (!Send(piece)) return;
    }
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

std::string Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(30, 0);  // hang guards only
  client.set_read_timeout(30, 0);
  const auto result = client.Get(path);
  return result ? std::to_string(result->status) + " " + result->body : "no answer";
}

const char kSlowHeaders[] =
    "POST /provisioning HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
    "Content-Length: 1000\r\n\r\n<GetServerTime";

TEST(ServiceHttpFront, HealthAndRequestsAreAnsweredWhileIdleAndSlowConnectionsStayOpen) {
  // Time limits far beyond the test: every idle and slow connection stays
  // open while the others are served.
  // (All from one address here: its own cap is raised above them.)
  ServiceProcess service({"--activation", "H-1", "--iterations", "1000", "--header-time", "600",
                          "--body-time", "600", "--max-connections-per-address", "1024"});
  ASSERT_TRUE(service.Running()) << service.Log();
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Raw>(service.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::make_unique<Raw>(service.Port()));
    // Half a request line, or whole headers and a part of the body.
    ASSERT_TRUE(
        slow.back()->Send(i % 2 == 0 ? std::string("POST /provis") : std::string(kSlowHeaders)));
  }
  // The slow ones keep sending a byte now and then.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int i = 1; i < 10; i += 2) slow[static_cast<std::size_t>(i)]->Send(" ");
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Get(service.Port(), "/health"), "200 ok\n") << i;
  EXPECT_FALSE(AcquireFromService(service, u"H-1", provisioning::kOtpTypeEvent).id.empty());
  done = true;
  trickle.join();
  // They were all open the whole time.
  EXPECT_GE(EstablishedConnections(service.Port()), 310);
}

TEST(ServiceHttpFront, SlowSendersAreCutOffAndIdleConnectionsClosed) {
  ServiceProcess service({"--header-time", "1", "--body-time", "1"});
  ASSERT_TRUE(service.Running()) << service.Log();
  const struct {
    const char* what;
    std::string start;
    bool answered;  // 408, or closed without a word
  } cases[] = {
      {"nothing sent", "", false},
      {"a request line that never ends", "POST /provisioning HTT", true},
      {"headers that never end", "POST /provisioning HTTP/1.1\r\nHost: x\r\n", true},
      {"a body that never ends", kSlowHeaders, true},
      {"a chunked body that never ends",
       "POST /provisioning HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       true},
  };
  for (const auto& c : cases) {
    Raw raw(service.Port());
    ASSERT_TRUE(raw.Send(c.start) || c.start.empty()) << c.what;
    // A byte now and then does not buy more time.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done && !c.start.empty()) {
        raw.Send(c.start.find("\r\n\r\n") == std::string::npos ? "a" : "b");
        std::this_thread::sleep_for(100ms);
      }
    });
    const std::string answer = raw.ReadUntilClosed();
    done = true;
    trickle.join();
    EXPECT_TRUE(raw.Closed()) << c.what;
    if (c.answered) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << c.what << ": " << answer;
    } else {
      EXPECT_EQ(answer, "") << c.what;
    }
  }
  EXPECT_NE(service.Log().find("did not arrive in time"), std::string::npos) << service.Log();
  EXPECT_EQ(Get(service.Port(), "/health"), "200 ok\n");
}

TEST(ServiceHttpFront, ConnectionsPastTheCapAreRefusedAndTheServiceStaysUp) {
  ServiceProcess service({"--max-connections", "16", "--header-time", "600"});
  ASSERT_TRUE(service.Running()) << service.Log();
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<Raw>(service.Port()));
  // Once the service holds all 16, the next one is told and closed.
  Raw extra(service.Port());
  const std::string refused = extra.ReadUntilClosed();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  held.clear();
  // Room again once they go.
  std::string health;
  for (int i = 0; i < 100 && health != "200 ok\n"; ++i) {
    health = Get(service.Port(), "/health");
    if (health != "200 ok\n") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(health, "200 ok\n");
}

TEST(ServiceHttpFront, OneAddressCannotTakeEverySlot) {
  ServiceProcess service({"--max-connections-per-address", "8", "--header-time", "600"});
  ASSERT_TRUE(service.Running()) << service.Log();
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Raw>(service.Port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  // The ninth from that address is told when to come back and closed ...
  Raw extra(service.Port(), "127.0.0.2");
  const std::string refused = extra.ReadUntilClosed();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  // ... while another address is served, and a raw request from it too.
  EXPECT_EQ(Get(service.Port(), "/health"), "200 ok\n");
  Raw other(service.Port(), "127.0.0.3");
  ASSERT_TRUE(other.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(other.ReadUntilClosed().rfind("HTTP/1.1 200 ", 0), 0u);
  // One of the eight gone, the address has room again.
  held.pop_back();
  std::string answer;
  for (int i = 0; i < 100 && answer.rfind("HTTP/1.1 200 ", 0) != 0; ++i) {
    Raw again(service.Port(), "127.0.0.2");
    again.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answer = again.ReadUntilClosed();
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

// The peak resident memory of a process, in KiB.
long PeakMemory(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ServiceHttpFront, BodiesAreCappedBeforeTheyAreBufferedAndMemoryStaysBounded) {
  ServiceProcess service({});
  ASSERT_TRUE(service.Running()) << service.Log();
  const std::string post = "POST /provisioning HTTP/1.1\r\nHost: x\r\n";
  const std::string mib(1024 * 1024, 'x');
  std::string chunk = "100000\r\n" + mib + "\r\n";  // 0x100000 bytes
  std::string smallChunks;
  for (int i = 0; i < 1000; ++i) smallChunks += "40\r\n" + std::string(64, 'y') + "\r\n";
  const struct {
    const char* what;
    std::string start;
    std::string piece;
    std::size_t total;
    const char* status;
  } cases[] = {
      {"150 MiB announced", post + "Content-Length: 157286400\r\n\r\n", mib, 150 * mib.size(),
       "413"},
      {"150 MiB in chunks of 1 MiB", post + "Transfer-Encoding: chunked\r\n\r\n", chunk,
       150 * chunk.size(), "413"},
      {"a chunk size beyond any number",
       post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\n", mib,
       150 * mib.size(), "413"},
      {"many small chunks", post + "Transfer-Encoding: chunked\r\n\r\n", smallChunks,
       100 * smallChunks.size(), "413"},
      {"a length and chunks", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       0, "400"},
      {"another transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", "", 0, "501"},
      {"a header of a megabyte", post + "X-Filler: ", mib, 150 * mib.size(), "431"},
      {"a request line of a megabyte", "GET /", mib, 150 * mib.size(), "414"},
  };
  for (const auto& c : cases) {
    Raw raw(service.Port());
    raw.SendUntilAnswered(c.start, c.piece, c.total);
    const std::string answer = raw.ReadUntilClosed();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u)
        << c.what << ": " << answer.substr(0, 80);
  }
  // A body within the cap, chunked, is read whole.
  Raw chunked(service.Port());
  const std::string time = std::string("<GetServerTime xmlns=\"") +
                           provisioning::kServiceNamespace + "\" Id=\"chunked\"/>";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", time.size() - 10);
  ASSERT_TRUE(chunked.Send(post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size +
                           "\r\n" + time.substr(0, time.size() - 10) + "\r\na\r\n" +
                           time.substr(time.size() - 10) + "\r\n0\r\n\r\n"));
  const std::string answer = chunked.ReadUntilClosed();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("RequestId=\"chunked\""), std::string::npos) << answer;
  // The service held a few buffers at most, never a body.
  const long peak = PeakMemory(service.Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "KiB";
  EXPECT_EQ(Get(service.Port(), "/health"), "200 ok\n");
}

TEST(ServiceHttpFront, ACodeVerifiedByManyClientsAtOnceIsAcceptedOnce) {
  ServiceProcess service(
      {"--activation", "V-1", "--activation", "V-2", "--iterations", "1000", "--workers", "8"});
  ASSERT_TRUE(service.Running()) << service.Log();
  // The expected counter's code of one token, and one further along the
  // look-ahead of another (the first token is locked by the losers' wrong
  // codes afterwards).
  const struct {
    const char16_t* activation;
    std::uint64_t counter;
  } rounds[] = {{u"V-1", 0}, {u"V-2", 5}};
  for (const auto& round : rounds) {
    const IssuedToken token =
        AcquireFromService(service, round.activation, provisioning::kOtpTypeEvent);
    ASSERT_FALSE(token.id.empty());
    const std::string code = Hotp(token.secret, round.counter);
    std::atomic<int> accepted{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&] {
        const ServiceAnswer answer = PostVerify(service, token.id, code);
        if (answer.status == 200) ++answered;
        if (answer.body.find("\"accepted\": true") != std::string::npos) ++accepted;
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered.load(), 16) << round.counter;
    EXPECT_EQ(accepted.load(), 1) << round.counter;
  }
}

}  // namespace
}  // namespace xel::test
