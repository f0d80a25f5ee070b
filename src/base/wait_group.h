// base/wait_group.h: counts running work (the workers of a pool, the queued files of a run,
// the items of a flip).
//
// Producers Add() before they hand an item on; the consumer calls Done() once per item,
// whatever its outcome. Wait() blocks until the count is back to zero; WaitOrStop() also
// returns when `stop` closes, so a waiter can give up on items that will never be handled
// because the process is shutting down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/stop_signal.h"
#include "base/waiters.h"

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

  // True when the count reached zero, false when `stop` closed first.
  bool WaitOrStop(const StopSignal& stop) {
    ScopedWaiter waiter(stop.waiters(), mu_, cv_);
    std::unique_lock lock(mu_);
    for (;;) {
      if (count_ <= 0) return true;
      if (stop.IsClosed()) return false;
      cv_.wait(lock);
    }
  }

  std::int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace base
