/*
 * Runs loopback fixtures for the tests: a cpp-httplib server on a thread of its own, a
 * hand-written CONNECT proxy whose accept loop starts one thread per client, a self-signed
 * certificate made once and used by the TLS server, the service as a forked child found through a
 * port file, and guards that change environment variables and put them back. The server and the
 * proxy both leave the port choice to the kernel, and callers read it back through Port or Url.
 * Handlers go on Http before Start. Each destructor stops its threads or its child before it
 * returns.
 */
#include "local_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hermetic.h"

#ifndef XEL_PROVISIONING_SERVICE
#error "XEL_PROVISIONING_SERVICE names the service program"
#endif

namespace xel::test {

namespace {

// Base64 of "user:password" for the proxy's Basic check.
std::string Base64(const std::string& in) {
  // Standard Base64 alphabet, indexed by a 6-bit group value from 0 to 63.
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes is packed into 24 bits and split into four 6-bit indices. For
  // example, "abc" gives v = 0x616263, so the indices are 24, 22, 9 and 35, which encode as
  // "YWJj". The loop stops when fewer than three bytes remain.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char stop bytes above 0x7F from sign-extending into the high bits of
    // v.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // One leftover byte gives two characters and "==". Two leftover bytes give three characters and
  // "=". An input of 3n bytes adds nothing here.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

// send may write only part of the text, so it loops until everything is sent. MSG_NOSIGNAL makes a
// peer that has closed produce an error instead of a SIGPIPE that would end the test program. A
// write of zero bytes also counts as failure.
bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a request head (up to the empty line); false on close or 16 KiB.
bool ReadHead(int fd, std::string* head) {
  // It reads one byte at a time so that nothing past the blank line is taken from the socket.
  // Bytes the client sends right after the head, such as a TLS handshake, stay there for the
  // tunnel. The size check comes before each read, so a head may reach 16385 bytes before it is
  // refused.
  char c;
  while (head->find("\r\n\r\n") == std::string::npos) {
    if (head->size() > 16384 || ::recv(fd, &c, 1, 0) != 1) return false;
    *head += c;
  }
  return true;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// The function-local static runs the lambda once, with thread-safe initialisation. If the lambda
// throws, the static is left uninitialised and the next call tries again.
const TestCertificate& Certificate() {
  static const TestCertificate made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "xelcert.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    TestCertificate c{std::filesystem::path(pattern) / "cert.pem",
                      std::filesystem::path(pattern) / "key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        std::string(kTestHostName) + " -addext 'subjectAltName=DNS:" + kTestHostName +
        ",DNS:localhost,IP:127.0.0.1' -keyout '" + c.key.string() + "' -out '" + c.cert.string() +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    // The folder goes when the test program ends.
    static const std::filesystem::path folder = pattern;
    // std::atexit takes a function with no captures, so the path goes into a static the lambda can
    // reach. Errors while removing the folder are ignored.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return c;
  }();
  return made;
}

// Both kinds are held through the httplib::Server base. The 5-second read and write timeouts limit
// how long a stalled connection can hold a worker.
LocalServer::LocalServer(bool tls) : tls_(tls) {
  if (tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(Certificate().cert.c_str(), Certificate().key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
}

void LocalServer::Start() {
  // Binds now, so the port is known before the thread starts. A value of zero or below means no
  // port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no free port on 127.0.0.1");
  // listen_after_bind blocks in the accept loop until stop() is called from the destructor.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the thread runs its loop would not reach it: Start
  // returns once the loop runs (the socket accepts from the bind on).
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return, and only after that can the join finish.
LocalServer::~LocalServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LocalServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// With an empty user, expected_ stays empty and no credentials are asked for; a password on its
// own is ignored. With user "u" and password "p", expected_ is "Basic " + Base64("u:p").
ConnectProxy::ConnectProxy(int targetPort, std::string user, std::string password)
    : targetPort_(targetPort) {
  if (!user.empty()) expected_ = "Basic " + Base64(user + ":" + password);
  // sin_port stays zero from the value-initialisation, so the kernel picks a free port.
  // getsockname reads that port back into address.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("proxy: no free port on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, after port_ and expected_ are set, because Serve and Tunnel read them.
  thread_ = std::thread([this] { Serve(); });
}

// The order matters. shutdown wakes the poll in Serve, and Serve is joined before the listener is
// closed, so it never uses a closed descriptor. tunnels_ is walked only after Serve has ended, so
// nothing is added to it during the loop.
ConnectProxy::~ConnectProxy() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  for (std::thread& t : tunnels_) t.join();
}

// Returns a copy taken under the lock, because tunnel threads append to targets_ at the same time.
std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return targets_;
}

// The 100 ms poll timeout means stop_ is seen within about that time, even when no client
// connects. accept errors are skipped.
void ConnectProxy::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> guard(mutex_);
    tunnels_.emplace_back([this, client] { Tunnel(client); });
  }
}

void ConnectProxy::Tunnel(int client) {
  // One client connection: CONNECT requests until one is let through (a
  // refused one may be followed by another with credentials), then bytes
  // both ways until either side closes.
  for (;;) {
    std::string head;
    if (!ReadHead(client, &head) || head.rfind("CONNECT ", 0) != 0) {
      ::close(client);
      return;
    }
    // The target is the text between "CONNECT " and the next space. For example, "CONNECT
    // provisioning.xel.invalid:443 HTTP/1.1" gives "provisioning.xel.invalid:443". It is recorded
    // before the credential check, so a 407 followed by a retry records the target twice.
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      targets_.push_back(target);
    }
    bool allowed = expected_.empty();
    // 23 is the length of "\r\nProxy-Authorization: ". The match is case-sensitive and needs
    // exactly one space after the colon.
    const std::size_t at = head.find("\r\nProxy-Authorization: ");
    if (!allowed && at != std::string::npos) {
      const std::size_t start = at + 23;
      // The value runs up to the next CRLF and must equal expected_ exactly.
      allowed = head.substr(start, head.find("\r\n", start) - start) == expected_;
    }
    if (!allowed) {
      SendAll(client,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
              "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      // After a 407 the same connection is read again for another CONNECT head.
      continue;
    }
    // The requested host and port are ignored: every tunnel goes to targetPort_.
    const int server = Connect(targetPort_);
    if (server < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    // From here on, bytes pass through unchanged, so a TLS handshake runs end to end between the
    // client and the target.
    SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    while (!stop_) {
      // The 100 ms timeout lets the loop notice stop_ while both sides are idle.
      if (::poll(fds, 2, 100) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and marks the tunnel
        // closed.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // Index 1 - i is the other side: bytes from the client go to the server and the other way
        // round. A failed forward also ends the tunnel.
        closed =
            n <= 0 || !SendAll(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
      }
      if (closed) break;
    }
    ::close(server);
    ::close(client);
    return;
  }
}

CleanProxyEnvironment::CleanProxyEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
        "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    // Only variables that are set get saved and removed; one set to an empty string counts as set.
    if (const char* value = std::getenv(name)) {
      saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
}

CleanProxyEnvironment::~CleanProxyEnvironment() {
  // Puts back only the variables the constructor removed, overwriting whatever values they have
  // now.
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
  // had_ tells a variable that was unset from one set to an empty string, so the destructor can
  // restore either state.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    previous_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
  if (had_) {
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The path comes from the compile-time macro that the #error above requires.
std::filesystem::path ServiceProgram() { return XEL_PROVISIONING_SERVICE; }

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments,
                               const std::filesystem::path& database) {
  // The atomic counter gives each ServiceProcess in the test program its own names: service0,
  // service1, and so on.
  static std::atomic<int> serial{0};
  const std::string name = "service" + std::to_string(serial++);
  database_ = database.empty() ? TestRoot() / (name + ".db") : database;
  log_ = TestRoot() / (name + ".log");
  const std::filesystem::path portFile = TestRoot() / (name + ".port");
  // "--port 0" lets the service choose its port and report it through the port file.
  std::vector<std::string> args = {
      ServiceProgram().string(), "serve", "--db", database_.string(), "--port", "0", "--port-file",
      portFile.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // Everything the child needs is made before the fork: between fork and
  // exec it only duplicates descriptors.
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until execv. It is
  // built before the fork so the child does no allocation.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The log is opened with O_CLOEXEC. dup2 makes copies on descriptors 1 and 2 without that flag,
  // so the copies survive exec and the original does not.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // In the child, _exit(127) after a failed execv skips atexit handlers, such as the certificate
  // folder removal, and skips flushing the parent's buffered streams.
  if (pid_ == 0) {
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent closes its own copy of the log descriptor; only the child keeps one.
  if (out >= 0) ::close(out);
  // The port file appears once the service listens (written whole).
  for (int i = 0; i < 1000 && pid_ > 0; ++i) {
    // Each round reads the file again, and an empty or partly written file fails the extraction.
    // 1000 rounds 20 ms apart allow about 20 seconds. If time runs out, port_ stays 0, so
    // Running() is false, but pid_ is kept and the destructor still ends the child.
    std::ifstream in(portFile);
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    int status = 0;
    // If the child has already exited, it is reaped here and pid_ is set to -1, so the destructor
    // and Kill signal nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServiceProcess::~ServiceProcess() {
  // Waits for the child after SIGTERM so that no zombie is left.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Setting pid_ to -1 stops the destructor from signalling a pid that has already been reaped.
  pid_ = -1;
}

int EstablishedConnections(int port) {
  // Lines of "sl local_address rem_address st ...", addresses as hex
  // "0100007F:1F90", state 01 for established.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line is the column header and is skipped.
  std::getline(in, line);
  char local[16];
  // The local address is written as the kernel shows it, for example port 8080 becomes
  // "0100007F:1F90". The 16 bytes hold the 9-character address, 4 hex digits and the terminator.
  // Only sockets whose local side is that port are counted, so each connection is counted once,
  // from the server's side.
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    if (fields >> slot >> from >> to >> state && from == local && state == "01") ++count;
  }
  return count;
}

std::string ServiceProcess::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/provisioning";
}

// Reads the whole file on each call. It holds the child's standard output as well as standard
// error, since both were redirected to it.
std::string ServiceProcess::Log() const { return ReadFile(log_); }

// The database path, token id and code are each wrapped in single quotes for the command line. The
// result is true only when the command's status is 0.
bool ServiceProcess::Verify(const std::string& tokenId, const std::string& code) const {
  const ProgramResult result =
      RunProgram(ServiceProgram().string(),
                 "verify --db '" + database_.string() + "' '" + tokenId + "' '" + code + "'");
  return result.status == 0;
}

}  // namespace xel::test
