// base/waiters.h: lets one event wake threads that sleep on condition variables of their own.
//
// A thread that waits for its own condition *or* for an outside event (a stop signal, the
// advance of a fake clock) registers its mutex and condition variable here for the duration
// of the wait. WakeAll() takes each registered mutex before notifying, so a waiter that has
// checked its predicate under its mutex and is about to sleep cannot miss the wake-up.
//
// Rules for waiters: Add() may be called with the waiter's mutex held; Remove() must not be
// (it waits while a WakeAll() is notifying that very waiter, which needs that mutex). A
// removal waits at most for the few waiters notified together with its own, so ten thousand
// threads woken at once leave the list without waiting for the whole wake-up.
#pragma once

#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace base {

class WaiterList {
 public:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    int pins = 0;  // WakeAll() calls notifying this waiter right now (under the list's lock)
  };

  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  void Add(Waiter* w);
  void Remove(Waiter* w);
  // Wakes every registered waiter. Must not be called with any waiter's mutex held.
  void WakeAll();

 private:
  void WakeBatches(const std::vector<Waiter*>& snapshot, std::size_t first_batch, std::size_t step);

  std::mutex mu_;
  std::condition_variable unpinned_cv_;
  int removers_waiting_ = 0;  // Remove() calls waiting for a pinned waiter
  std::unordered_set<Waiter*> waiters_;
};

// Registers a waiter for the lifetime of the object. Declare it before the lock of `mu`, so
// that the lock is released first.
class ScopedWaiter {
 public:
  ScopedWaiter(WaiterList& list, std::mutex& mu, std::condition_variable& cv)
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
