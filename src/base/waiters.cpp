#include "base/waiters.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

void WaiterList::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  w->pins = 0;
  waiters_.insert(w);
}

void WaiterList::Remove(Waiter* w) {
  std::unique_lock lock(mu_);
  if (w->pins > 0) {
    // A WakeAll() is notifying w and will touch it once more: w must outlive that.
    ++removers_waiting_;
    unpinned_cv_.wait(lock, [&] { return w->pins == 0; });
    --removers_waiting_;
  }
  waiters_.erase(w);
}

void WaiterList::WakeBatches(const std::vector<Waiter*>& snapshot, std::size_t first_batch, std::size_t step) {
  constexpr std::size_t kBatch = 64;
  std::vector<Waiter*> batch;
  for (std::size_t first = first_batch * kBatch; first < snapshot.size(); first += step * kBatch) {
    batch.clear();
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = first; i < std::min(first + kBatch, snapshot.size()); ++i) {
        Waiter* w = snapshot[i];
        // Gone since the snapshot: its memory may be reused, so it is looked up, not read.
        // (A new waiter at the same address is merely woken once more than it needed.)
        if (!waiters_.contains(w)) continue;
        ++w->pins;
        batch.push_back(w);
      }
    }
    for (Waiter* w : batch) {
      { std::lock_guard wl(*w->mu); }
      w->cv->notify_all();
    }
    bool wake_removers;
    {
      std::lock_guard lock(mu_);
      for (Waiter* w : batch) --w->pins;
      wake_removers = removers_waiting_ > 0;
    }
    if (wake_removers) unpinned_cv_.notify_all();
  }
}

void WaiterList::WakeAll() {
  std::vector<Waiter*> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot.assign(waiters_.begin(), waiters_.end());
  }
  // The list lock is not held while a waiter's mutex is taken, so a waiter holding its own
  // mutex may still Add(). Waiters are pinned a batch at a time while they are notified: a
  // Remove() waits for at most one batch, and the list lock is taken twice per batch, not
  // twice per waiter. Waking a thread costs microseconds in the kernel: thousands of waiters
  // are woken from several threads.
  constexpr std::size_t kPerWaker = 2048;
  const std::size_t wakers = std::min<std::size_t>(snapshot.size() / kPerWaker + 1, 4);
  std::vector<std::jthread> helpers;
  std::vector<std::size_t> mine{0};
  for (std::size_t k = 1; k < wakers; ++k) {
    try {
      helpers.emplace_back([&, k] { WakeBatches(snapshot, k, wakers); });
    } catch (const std::system_error&) {
      mine.push_back(k);  // no thread to spare: this one wakes that share too
    }
  }
  for (std::size_t k : mine) WakeBatches(snapshot, k, wakers);
}

}  // namespace base
