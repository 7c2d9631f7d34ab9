/*
 * Queues notices and questions from any thread and shows them through the desktop notification
 * service on a worker thread of its own. Notice and Ask push a Request under the mutex and bump
 * the eventfd; Run swaps the queue out, sends each request as an asynchronous Notify and pumps the
 * bus. A question's callback waits in open_ under the ID that the Notify reply returns, and runs
 * once: from the first ActionInvoked or NotificationClosed signal for that ID, or with an empty
 * key when sending or the reply fails. Stop sets the flag, wakes the thread and joins it.
 */
#include "notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace xeluimanager {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "XEL Access";

// A question sent, waiting for its notification ID.
struct Sent {
  // The notifier whose open_ table takes the callback once the ID is known.
  class Notifier* notifier;
  AnswerCallback answered;
};

}  // namespace

// The eventfd's counter is the thread's wake-up: each write adds one, and one read resets it to
// zero.
Notifier::Notifier() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The thread is joined before the bus is closed, since Run uses bus_ until it returns.
Notifier::~Notifier() {
  Stop();
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (wake_ >= 0) ::close(wake_);
}

Notifier::Claim Notifier::ClaimName(const char* name) {
  if (bus_ == nullptr && sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return Claim::NoBus;
  }
  // With flags 0 the request neither queues behind the owner nor replaces it, so a second process
  // learns at once that the name is taken.
  const int r = sd_bus_request_name(bus_, name, 0);
  if (r == -EEXIST) return Claim::Taken;
  // -EALREADY means this connection owns the name already, which counts as acquired; any other
  // failure is reported as NoBus.
  if (r <= 0 && r != -EALREADY) return Claim::NoBus;
  return Claim::Acquired;
}

bool Notifier::ServiceAvailable() {
  if (bus_ == nullptr) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  bool available = false;
  if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         kService) >= 0) {
    int has = 0;
    if (sd_bus_message_read(reply, "b", &has) >= 0) available = has != 0;
  }
  sd_bus_message_unref(reply);
  reply = nullptr;
  sd_bus_error_free(&error);
  if (available) return true;
  // A service the bus starts on demand counts as running.
  if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListActivatableNames", &error, &reply, "") >= 0) {
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply, &names) >= 0 && names) {
      for (char** n = names; *n; ++n) {
        if (std::strcmp(*n, kService) == 0) available = true;
        free(*n);
      }
      free(names);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return available;
}

void Notifier::Start() {
  if (bus_ == nullptr || thread_.joinable()) return;
  // Both signals go to OnSignal, which sd_bus_process calls on the notifier thread.
  sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                      &Notifier::OnSignal, this);
  sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                      &Notifier::OnSignal, this);
  thread_ = std::thread(&Notifier::Run, this);
}

void Notifier::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  // The write wakes the poll in Run; with no thread running it only raises the counter.
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Notifier::Notice(const std::string& summary, const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({summary, body, {}, nullptr});
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Notifier::Ask(const std::string& summary, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> actions,
                   AnswerCallback answered) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({summary, body, std::move(actions), std::move(answered)});
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Notifier::Send(Request request) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kInterface, "Notify");
  // Notify's arguments in order: application name, replaces-ID 0 for a new notification, icon,
  // summary and body, then the actions as one flat string array of key, label pairs.
  if (r >= 0) r = sd_bus_message_append(m, "susss", kAppName, 0u, "dialog-password",
                                        request.summary.c_str(), request.body.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (const auto& [key, label] : request.actions) {
    if (r >= 0) r = sd_bus_message_append(m, "ss", key.c_str(), label.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  // The hints hold one entry, urgency as the byte 1; the expiry of -1 leaves the timeout to the
  // server.
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}i", 1, "urgency", "y", 1, -1);
  // The pending call owns this until OnNotifyReply deletes it; it is freed here only when the call
  // was never queued.
  auto* sent = new Sent{this, std::move(request.answered)};
  if (r >= 0) {
    // The timeout is in microseconds: 25 seconds for the server to return the ID.
    r = sd_bus_call_async(bus_, nullptr, m,
                          &Notifier::OnNotifyReply,
                          sent, 25'000'000);
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    if (sent->answered) sent->answered("");
    delete sent;
  }
}

int Notifier::OnNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  std::unique_ptr<Sent> sent(static_cast<Sent*>(userdata));
  std::uint32_t id = 0;
  // A failed Notify or a reply without an ID ends the question at once with an empty key, so its
  // callback still runs.
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &id) < 0) {
    if (sent->answered) sent->answered("");
    return 0;
  }
  // Notices have no callback and are not remembered.
  if (sent->answered) sent->notifier->open_.emplace(id, std::move(sent->answered));
  return 0;
}

int Notifier::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Notifier*>(userdata);
  std::uint32_t id = 0;
  std::string action;
  if (sd_bus_message_is_signal(m, kInterface, "ActionInvoked")) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0) return 0;
    action = key ? key : "";
  } else {
    std::uint32_t reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
  }
  // When both signals arrive for one ID, erasing before the call makes the second one find
  // nothing, so the callback runs once.
  auto it = self->open_.find(id);
  if (it == self->open_.end()) return 0;
  AnswerCallback answered = std::move(it->second);
  self->open_.erase(it);
  answered(action);
  return 0;
}

void Notifier::Run() {
  for (;;) {
    std::deque<Request> requests;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock lets Send and the callbacks run unlocked, so a callback that calls
      // Ask or Notice does not deadlock.
      requests.swap(queue_);
      stopping = stopping_;
    }
    if (stopping) {
      // Open questions go away with the process: close them on the desktop.
      for (auto& [id, answered] : open_) {
        // The remaining callbacks are dropped without being called.
        sd_bus_call_method(bus_, kService, kPath, kInterface, "CloseNotification", nullptr,
                           nullptr, "u", id);
      }
      open_.clear();
      sd_bus_flush(bus_);
      return;
    }
    for (Request& request : requests) Send(std::move(request));
    const int r = sd_bus_process(bus_, nullptr);
    // A positive result means a message was handled and more may wait, so the loop goes round
    // again before polling.
    if (r > 0) continue;
    if (r < 0) {
      // The bus is gone: questions can no longer be answered.
      for (auto& [id, answered] : open_) answered("");
      open_.clear();
      // Only the eventfd is polled now: the loop wakes for a new request or for Stop, which the
      // top of the loop then handles.
      pollfd fd{wake_, POLLIN, 0};
      ::poll(&fd, 1, -1);
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
      continue;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_, POLLIN, 0}};
    std::uint64_t until = 0;
    int waitMs = -1;
    // A pending deadline, such as an unanswered Notify, is looked at again after at most one
    // second instead of at its exact time.
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) waitMs = 1000;
    if (::poll(fds, 2, waitMs) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
  }
}

}  // namespace xeluimanager
