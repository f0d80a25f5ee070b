/*
 * UploadSlots counts the slots taken under one mutex: Take waits on the condition variable until
 * the count is below the limit or the stop signal closes, and Give lowers the count and wakes one
 * waiter.
 */
#include "clients/jex/agents/jobctl/upload_slots.h"

#include <algorithm>

#include "base/waiters.h"

namespace agents {

UploadSlot UploadSlots::Take(std::size_t limit, const base::StopSignal& stop) {
  limit = std::max<std::size_t>(limit, 1);
  base::ScopedWaiter stop_waiter(stop.waiters(), mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return taken_ < limit || stop.IsClosed(); });
  // Stopped while every slot is taken: an empty slot, with the count unchanged.
  if (taken_ >= limit) return {};
  ++taken_;
  return UploadSlot(this);
}

std::size_t UploadSlots::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

void UploadSlots::Give() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  cv_.notify_one();
}

}  // namespace agents
