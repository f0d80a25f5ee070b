/*
 * Implements a one-shot close flag whose waiters block on a condition variable or sit in a
 * WaiterList. Close sets the flag under the mutex, so a waiter between its check and its sleep
 * cannot miss the wakeup.
 */
#include "base/stop_signal.h"

namespace base {

bool StopSignal::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  }
  cv_.notify_all();
  waiters_.WakeAll();
  return true;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return IsClosed(); });
}

bool StopSignal::WaitFor(Clock::Duration d, Clock& clock) const {
  const Clock::TimePoint deadline = clock.Now() + d;
  std::unique_lock lock(mu_);
  while (!IsClosed()) {
    if (!clock.WaitUntil(cv_, lock, deadline)) break;
  }
  return IsClosed();
}

}  // namespace base
