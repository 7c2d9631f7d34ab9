// The provider's process-wide lock: one recursive mutex that every entry
// point touching the handle tables or the store holds for its whole body.
//
// The instance exists while someone holds it: GetLockInstance creates it on
// first demand and counts the holder, ReleaseLockInstance releases the mutex
// and, when the last holder has gone, destroys the instance, so the next
// caller starts with a fresh mutex. Creation and the holder count are
// guarded, so concurrent first use is safe.
#pragma once

#include <cstdint>
#include <mutex>

namespace xel::log {
class CNQLog;
}

namespace xel::provider {

class CLockResource {
 public:
  // The instance (created when none exists), counted as one more holder.
  // Null when it cannot be created. `log` (borrowed) receives the creation
  // lines; without one the lock logs to a log of its own that logs nothing.
  static CLockResource* GetLockInstance(log::CNQLog* log);
  // Releases the mutex (when `locked`) and one holder; the last holder
  // destroys the instance.
  static void ReleaseLockInstance(bool locked);

  // Waits for the mutex without time-out. A thread that holds it may take
  // it again.
  void Wait();

  // How many instances have been created in this process (for checks that
  // a fresh mutex follows the last holder).
  static std::uint64_t InstancesCreated();
  // Current number of holders.
  static int Holders();

  CLockResource(const CLockResource&) = delete;
  CLockResource& operator=(const CLockResource&) = delete;

 private:
  explicit CLockResource(log::CNQLog* log);
  ~CLockResource();
  bool InitMutex();

  std::recursive_mutex* mutex_ = nullptr;
  log::CNQLog* log_ = nullptr;
  bool ownLog_ = false;
};

}  // namespace xel::provider
