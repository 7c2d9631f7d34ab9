// The user-interface process's own session-bus connection: it holds the
// process's well-known name (one process per session) and talks to the
// freedesktop notification service, on a thread of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>


namespace xeluimanager {

// How the user answered a question: the key of the chosen action, or empty
// when the notification was closed without one.
using AnswerCallback = std::function<void(const std::string& action)>;

class Notifier {
 public:
  enum class Claim { Acquired, Taken, NoBus };

  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Connects and claims `name` without queueing.
  Claim ClaimName(const char* name);

  // Whether a notification service runs (or can be started) on the bus.
  bool ServiceAvailable();

  // Starts the thread that serves notifications; call after ClaimName.
  void Start();
  // Closes open questions and stops the thread.
  void Stop();

  // Shows a notice (fire and forget).
  void Notice(const std::string& summary, const std::string& body);
  // Asks a question with actions (key, label); `answered` runs once on the
  // notifier's thread with the chosen key, or empty when dismissed.
  void Ask(const std::string& summary, const std::string& body,
           std::vector<std::pair<std::string, std::string>> actions, AnswerCallback answered);

 private:
  struct Request {
    std::string summary;
    std::string body;
    std::vector<std::pair<std::string, std::string>> actions;
    AnswerCallback answered;  // empty for a notice
  };

  void Run();
  void Send(Request request);
  static int OnNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  // On the notifier thread only: questions by notification ID.
  std::map<std::uint32_t, AnswerCallback> open_;
};

}  // namespace xeluimanager
