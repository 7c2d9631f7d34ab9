/*
 * Keeps one recursive mutex inside a process-wide instance. The first GetLockInstance creates the
 * instance, and ReleaseLockInstance destroys it when the holder count drops to zero. A plain mutex
 * guards the instance pointer, the holder count and the creation count. The recursive mutex itself
 * is taken through Wait and released through ReleaseLockInstance.
 */
#include "provider/LockResource.h"

#include <new>

#include "log/nq_log.h"

namespace xel::provider {

namespace {

// Guards the instance pointer and the holder count; held only briefly,
// never while waiting for the provider mutex.
std::mutex g_instanceGuard;
CLockResource* g_instance = nullptr;
int g_holders = 0;
std::uint64_t g_created = 0;

}  // namespace

CLockResource::CLockResource(log::CNQLog* log) : log_(log) {
  if (log_ == nullptr) {
    // If this allocation fails, log_ stays null and ownLog_ stays false; InitMutex checks log_
    // before logging.
    log_ = new (std::nothrow) log::CNQDummyLog();
    ownLog_ = log_ != nullptr;
  }
}

CLockResource::~CLockResource() {
  delete mutex_;
  if (ownLog_) delete log_;
}

bool CLockResource::InitMutex() {
  mutex_ = new (std::nothrow) std::recursive_mutex();
  if (log_ != nullptr) {
    if (mutex_ != nullptr) {
      log_->Log(XEL_LOG_POS, u"STORE", u"DEBUG",
                u"CLockResource::InitMutex: CreateMutex Successful");
    } else {
      log_->Log(XEL_LOG_POS, u"STORE", u"ERROR", u"CLockResource::InitMutex: CreateMutex error");
    }
  }
  return mutex_ != nullptr;
}

CLockResource* CLockResource::GetLockInstance(log::CNQLog* log) {
  std::lock_guard<std::mutex> guard(g_instanceGuard);
  if (g_instance == nullptr) {
    auto* instance = new (std::nothrow) CLockResource(log);
    if (instance == nullptr) return nullptr;
    if (!instance->InitMutex()) {
      // A failed creation counts no holder and leaves no instance, so the next call tries again.
      delete instance;
      return nullptr;
    }
    g_instance = instance;
    ++g_created;
  }
  ++g_holders;
  return g_instance;
}

void CLockResource::ReleaseLockInstance(bool locked) {
  std::lock_guard<std::mutex> guard(g_instanceGuard);
  if (g_instance == nullptr) return;
  // Passing true requires the caller to hold the recursive mutex; the unlock comes before the
  // instance can be deleted below.
  if (locked) g_instance->mutex_->unlock();
  if (g_holders > 0) --g_holders;
  if (g_holders == 0) {
    delete g_instance;
    g_instance = nullptr;
  }
}

void CLockResource::Wait() { mutex_->lock(); }

std::uint64_t CLockResource::InstancesCreated() {
  std::lock_guard<std::mutex> guard(g_instanceGuard);
  return g_created;
}

int CLockResource::Holders() {
  std::lock_guard<std::mutex> guard(g_instanceGuard);
  return g_holders;
}

}  // namespace xel::provider
