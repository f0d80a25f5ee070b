#include "base/waiters.h"

namespace base {

void WaiterList::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  w->index = waiters_.size();
  waiters_.push_back(w);
}

void WaiterList::Remove(Waiter* w) {
  std::unique_lock lock(mu_);
  // A WakeAll() in progress may still touch w; it must be done before w goes away.
  idle_cv_.wait(lock, [&] { return waking_ == 0; });
  // Swap with the last entry: removal costs the same with ten or ten thousand waiters.
  Waiter* last = waiters_.back();
  waiters_[w->index] = last;
  last->index = w->index;
  waiters_.pop_back();
}

void WaiterList::WakeAll() {
  std::vector<Waiter*> snapshot;
  {
    std::lock_guard lock(mu_);
    ++waking_;
    snapshot = waiters_;
  }
  // The list lock is not held here, so a waiter holding its own mutex may still Add().
  for (Waiter* w : snapshot) {
    { std::lock_guard wl(*w->mu); }
    w->cv->notify_all();
  }
  {
    std::lock_guard lock(mu_);
    --waking_;
  }
  idle_cv_.notify_all();
}

}  // namespace base
