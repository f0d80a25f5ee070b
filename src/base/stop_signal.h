// base/stop_signal.h: a one-shot signal that wakes every waiter, at once and for good.
//
// Close() may be called any number of times from any thread; only the first has an effect.
// Once closed, every current and future wait returns immediately.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/waiters.h"

namespace base {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal. Returns true for the call that closed it.
  bool Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or `d` has passed on `clock`. Returns IsClosed().
  bool WaitFor(Clock::Duration d, Clock& clock = Clock::Real()) const;

  // For waiters that also wait on something else: registered waiters are woken by Close().
  WaiterList& waiters() const { return waiters_; }

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable WaiterList waiters_;
};

}  // namespace base
