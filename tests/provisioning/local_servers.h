// Servers on 127.0.0.1 for the transport and provisioning tests: an HTTP(S)
// server with handlers of the test's choosing on a free port, a CONNECT
// proxy that leads every tunnel to one local port, the test certificate,
// the provisioning service as a process of its own, and the proxy
// variables kept away from every test.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xel::test {

// The name the test certificate is issued for (and 127.0.0.1, localhost).
// Under the reserved .invalid domain: it never resolves, so a request for it
// reaches nothing but the test's proxy.
inline constexpr char kTestHostName[] = "provisioning.xel.invalid";

// A self-signed certificate and its key, made once per test program with
// the openssl command.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TestCertificate& Certificate();

// An HTTP server (HTTPS with `tls`) on a free port of 127.0.0.1, serving
// from a thread of its own until it is destroyed.
class LocalServer {
 public:
  explicit LocalServer(bool tls = false);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& Http() { return *server_; }
  // Starts listening; handlers are registered before.
  void Start();
  int Port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_;
};

// A CONNECT proxy on a free port of 127.0.0.1 that leads every tunnel to
// 127.0.0.1:`targetPort`, whatever host and port the client asked for.
// With a user, it asks for Basic credentials (407) until they come.
class ConnectProxy {
 public:
  ConnectProxy(int targetPort, std::string user = {}, std::string password = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  // The CONNECT targets asked for, in order.
  std::vector<std::string> Targets() const;

 private:
  void Serve();
  void Tunnel(int client);

  int targetPort_;
  std::string expected_;  // the Proxy-Authorization value, empty: none asked
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
};

// Unsets the proxy variables (and CURL_CA_BUNDLE, SSL_CERT_FILE) for the
// life of the object, and sets them back afterwards.
class CleanProxyEnvironment {
 public:
  CleanProxyEnvironment();
  ~CleanProxyEnvironment();
  CleanProxyEnvironment(const CleanProxyEnvironment&) = delete;
  CleanProxyEnvironment& operator=(const CleanProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Sets one variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string previous_;
};

// xel-provisioning-service serving a database of the test's folder, as a
// process of its own; stopped (SIGTERM, then waited for) when destroyed.
class ServiceProcess {
 public:
  // Extra arguments after "serve --db FILE --port 0 --port-file FILE";
  // FILE is a new one in the test's folder unless `database` names one.
  explicit ServiceProcess(const std::vector<std::string>& arguments,
                          const std::filesystem::path& database = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Running() const { return port_ > 0; }
  int Pid() const { return pid_; }
  int Port() const { return port_; }
  std::string Url() const;
  const std::filesystem::path& Database() const { return database_; }
  // What the service wrote to standard error so far.
  std::string Log() const;
  // Runs "xel-provisioning-service verify" on the database: true when the
  // code is accepted.
  bool Verify(const std::string& tokenId, const std::string& code) const;
  // Kills the service at once (SIGKILL), as a crash or a power cut would.
  void Kill();

 private:
  std::filesystem::path database_;
  std::filesystem::path log_;
  int pid_ = -1;
  int port_ = 0;
};

// The service program beside the test programs.
std::filesystem::path ServiceProgram();

// The established TCP connections to 127.0.0.1:`port` that the system
// lists (IPv4), for waiting until a client's request is with a server.
int EstablishedConnections(int port);

}  // namespace xel::test
