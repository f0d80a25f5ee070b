// base/waiters.h: lets one event wake threads that sleep on condition variables of their own.
//
// A thread that waits for its own condition *or* for an outside event (a stop signal, the
// advance of a fake clock) registers its mutex and condition variable here for the duration
// of the wait. WakeAll() takes each registered mutex before notifying, so a waiter that has
// checked its predicate under its mutex and is about to sleep cannot miss the wake-up.
//
// Rules for waiters: Add() may be called with the waiter's mutex held; Remove() must not be
// (it waits for a WakeAll() in progress, which may need that mutex).
#pragma once

#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <vector>

namespace base {

class WaiterList {
 public:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    std::size_t index = 0;  // position in the list while registered
  };

  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  void Add(Waiter* w);
  void Remove(Waiter* w);
  // Wakes every registered waiter. Must not be called with any waiter's mutex held.
  void WakeAll();

 private:
  std::mutex mu_;
  std::condition_variable idle_cv_;
  int waking_ = 0;  // WakeAll() calls in progress
  std::vector<Waiter*> waiters_;
};

// Registers a waiter for the lifetime of the object. Declare it before the lock of `mu`, so
// that the lock is released first.
class ScopedWaiter {
 public:
  ScopedWaiter(WaiterList& list, std::mutex& mu, std::condition_variable_any& cv)
      : list_(list), waiter_{&mu, &cv} {
    list_.Add(&waiter_);
  }
  ~ScopedWaiter() { list_.Remove(&waiter_); }
  ScopedWaiter(const ScopedWaiter&) = delete;
  ScopedWaiter& operator=(const ScopedWaiter&) = delete;

 private:
  WaiterList& list_;
  WaiterList::Waiter waiter_;
};

}  // namespace base
