// A private PostgreSQL server for one test, from Debian's postgresql
// package: initdb into a scratch folder, the server listening only on a
// Unix socket in that folder, trust for local connections. initdb refuses
// to run as root, so when the test runs as root both run as "nobody".
#pragma once

#include <string>
#include <vector>

namespace xel::test {

class PostgresServer {
 public:
  PostgresServer();   // initdb and start; Running() tells whether it worked
  ~PostgresServer();  // fast shutdown, the folder removed
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Where the server programs are; empty when the package is missing.
  static std::string BinDir();

  bool Running() const { return pid_ > 0; }
  // The URI the service takes with --db.
  std::string Uri() const;
  // Stops the server (fast shutdown) and waits for it; Start() brings it
  // back on the same data.
  void Stop();
  bool Start();
  // What initdb and the server wrote.
  std::string Log() const;

 private:
  // Runs `argv` as the server's user with output to the log; its process.
  int Spawn(const std::vector<std::string>& argv);
  std::string folder_;
  int pid_ = -1;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
};

}  // namespace xel::test
