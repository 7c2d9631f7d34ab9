/*
 * Runs the DSKPP responder behind an HTTP server on a free loopback port, answering POSTs to
 * /dskpp on its own thread until destruction. Each request goes through Handle, which counts it,
 * copies the tamper hook, lets the responder answer and keeps each issued key under a numbered id.
 * Verify checks codes against those kept keys. The mutex guards the count, hook and tokens, since
 * handlers run on the server's thread.
 */
#include "dskpp_service.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "simulated_component_protocol.h"

namespace xel::test {

namespace {

// Seconds since 1970, truncated to 32 bits; the responder stamps this time on each answer.
std::uint32_t Now() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

DskppService::DskppService() : DskppService(Options{}) {}

DskppService::DskppService(Options options)
    : responder_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/dskpp", [this](const httplib::Request& request, httplib::Response& response) {
    std::string reply;
    int status = 200;
    Handle(request.body, &reply, &status);
    response.status = status;
    response.set_content(reply, "text/xml");
  });
  // Binding before the thread starts means port_ is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no port for the DSKPP service");
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  // A stop before the thread runs its loop would not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DskppService::~DskppService() {
  // stop makes listen_after_bind return, so the join can finish.
  server_->stop();
  thread_->join();
}

std::string DskppService::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dskpp";
}

void DskppService::SetTamper(Tamper tamper) {
  std::lock_guard<std::mutex> lock(mutex_);
  tamper_ = std::move(tamper);
}

int DskppService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> DskppService::TokenIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, token] : tokens_) ids.push_back(id);
  return ids;
}

bool DskppService::Verify(const std::string& tokenId, const std::string& code,
                          std::uint32_t time) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tokens_.find(tokenId);
  // Times before the token's start never match, which also keeps the subtraction below from
  // wrapping.
  if (found == tokens_.end() || time < found->second.startTime) return false;
  const xelprov::DskppKey& token = found->second;
  // Example: startTime 100, timeStep 30 and time 165 give counter (165 - 100) / 30 = 2.
  return simulated::Hotp(token.key, (time - token.startTime) / token.timeStep) == code;
}

void DskppService::Handle(const std::string& body, std::string* reply, int* status) {
  Tamper tamper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    // Copied so the hook runs outside the lock and a SetTamper during this request cannot change
    // it.
    tamper = tamper_;
  }
  // The tokens are numbered in the order they are issued.
  const auto answer = responder_.Respond(body, Now(), [this](const xelprov::DskppKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering starts at 1000001, so the first id is XELHW1000001.
    const std::string id = "XELHW" + std::to_string(1000000 + nextToken_++);
    xelprov::DskppKey& kept = tokens_[id];
    kept.key = key.key;
    kept.timeStep = key.timeStep;
    kept.startTime = key.startTime;
    return id;
  });
  *status = answer.status;
  *reply = answer.status == 200 ? answer.body : "bad request";
  // Answers with pass 0 never reach the hook.
  if (tamper && answer.pass != 0) tamper(answer.pass, reply, status);
}

}  // namespace xel::test
