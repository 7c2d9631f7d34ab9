/*
 * Sets up a scratch PostgreSQL cluster for one test. The constructor finds the server programs,
 * makes a temporary folder, runs initdb into it and starts the server. Spawn runs each program in
 * a child process whose output is appended to the folder's log, under the stored uid and gid when
 * the test runs as root. pid_ is the server process while it runs and -1 otherwise, so Stop and
 * Start can be repeated on the same data, and the destructor stops the server before it deletes
 * the folder.
 */
#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace xel::test {

std::string PostgresServer::BinDir() {
  // pg_config (libpq-dev) names the server's folder on Debian; otherwise the
  // newest version's folder.
  if (FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string dir = read ? line : "";
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    // The folder is used only if the server binary is actually there; otherwise the scan below
    // runs.
    if (!dir.empty() && std::filesystem::exists(dir + "/postgres")) return dir;
  }
  std::string found;
  std::error_code ignored;
  // The error_code overload means a missing /usr/lib/postgresql gives zero iterations, so the
  // result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
    const std::string dir = entry.path().string() + "/bin";
    // Any candidate beats the empty string, and among several the lexically greatest path wins.
    if (std::filesystem::exists(dir + "/postgres") && dir > found) found = dir;
  }
  return found;
}

PostgresServer::PostgresServer() {
  const std::string bin = BinDir();
  if (bin.empty()) return;
  // mkdtemp overwrites the six X's in place, so folder then holds the name it created.
  char folder[] = "/tmp/xel-pg.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  // This is set before any later early return, so the destructor removes the folder even when
  // setup fails; pid_ stays -1 and Running() reports false.
  folder_ = folder;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return;
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    if (::chown(folder, uid_, gid_) != 0) return;
  }
  // result starts at -1 so a failed fork counts as failure; only a clean exit with code 0 gives
  // status 0.
  const int status = [&] {
    const int pid = Spawn({bin + "/initdb", "-D", folder_ + "/data", "-U", "xel", "--auth=trust",
                           "-E", "UTF8", "--locale=C", "--no-sync"});
    int result = -1;
    if (pid > 0) ::waitpid(pid, &result, 0);
    return result;
  }();
  if (status != 0) return;
  Start();
}

PostgresServer::~PostgresServer() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

int PostgresServer::Spawn(const std::vector<std::string>& argv) {
  // The strings are copied because execv takes non-const char*; raw points into args.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string log = folder_ + "/log";
  // The log is opened before fork so the parent can close its copy; dup2 onto 1 and 2 gives the
  // child descriptors without close-on-exec.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const unsigned uid = uid_;
  const unsigned gid = gid_;
  const bool drop = ::geteuid() == 0;
  const int pid = ::fork();
  if (pid == 0) {
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Groups and gid must be dropped before the uid, because once the uid is dropped the process
    // can no longer change them. Exit code 126 marks a setup failure, and 127 marks a failed exec.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    if (::chdir("/") != 0) ::_exit(126);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  return pid;
}

bool PostgresServer::Start() {
  // Returns true when the server is already running, and false when there is no folder.
  if (pid_ > 0 || folder_.empty()) return pid_ > 0;
  const std::string pidFile = folder_ + "/data/postmaster.pid";
  // Removing the pid file ensures that a file left by an earlier run cannot be mistaken for this
  // start being ready.
  std::filesystem::remove(pidFile);
  // No durability wanted from a test's scratch server.
  pid_ = Spawn({BinDir() + "/postgres", "-D", folder_ + "/data", "-k", folder_, "-c",
                "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=200"});
  // Ready once the pid file says so (its last line).
  for (int i = 0; i < 600 && pid_ > 0; ++i) {
    std::ifstream in(pidFile);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("\nready") != std::string::npos) return true;
    int status = 0;
    // WNOHANG reaps a server that exited early without blocking the poll.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After the timeout a server that is still alive counts as started.
  return pid_ > 0;
}

void PostgresServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);  // fast shutdown: sessions end, the data is kept
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The host parameter is the socket folder, and libpq treats a host that begins with / as a
// Unix-socket directory.
std::string PostgresServer::Uri() const { return "postgresql://xel@/postgres?host=" + folder_; }

std::string PostgresServer::Log() const {
  std::ifstream in(folder_ + "/log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace xel::test
