#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace xel::test {

namespace {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(20000);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

std::optional<std::string> ChildProcess::Line(int fd, std::string* buffer, int timeoutMs,
                                              bool err) {
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    const auto end = buffer->find('\n');
    if (end != std::string::npos) {
      std::string line = buffer->substr(0, end);
      buffer->erase(0, end + 1);
      if (err) errSeen_ += line + "\n";
      return line;
    }
    const long long left = deadline - NowMs();
    if (left <= 0 || fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer->append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::OutLine(int timeoutMs) {
  return Line(out_, &outBuffer_, timeoutMs, false);
}

std::optional<std::string> ChildProcess::ErrLine(int timeoutMs) {
  return Line(err_, &errBuffer_, timeoutMs, true);
}

bool ChildProcess::WaitForErr(const std::string& text, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    auto line = ErrLine(static_cast<int>(left));
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

void ChildProcess::DrainErr() {
  while (ErrLine(5000)) {
  }
  if (!errBuffer_.empty()) errSeen_ += errBuffer_;
  errBuffer_.clear();
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<int> ChildProcess::Wait(int timeoutMs) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    if (NowMs() >= deadline) return std::nullopt;
    usleep(10000);
  }
}

}  // namespace xel::test
