/*
 * Two clocks behind one interface. The real clock waits on a condition variable for the time left
 * to a wall-clock deadline. The fake clock keeps its own time and records each timed waiter's
 * deadline, so that tests can count sleepers. Whenever Advance moves the fake clock's time, it
 * wakes every waiter through a WaiterList.
 */
#include "base/clock.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    // Waiting on the steady clock keeps a wall-clock step from stretching the wait.
    const auto remaining = deadline - Now();
    if (remaining <= Duration::zero()) return false;
    cv.wait_for(lock, remaining);
    // True after a notify or spurious wake before the deadline, false once it has passed, so a
    // caller's loop knows when to give up.
    return Now() < deadline;
  }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock* clock = new RealClock;  // never destroyed: used by threads until exit
  return *clock;
}

void Clock::SleepFor(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  const TimePoint deadline = Now() + d;
  std::unique_lock lock(mu);
  // Nobody else knows this cv, so each round ends only by spurious wake, by a FakeClock Advance or
  // by the deadline; the loop stops once the deadline has passed.
  while (WaitUntil(cv, lock, deadline)) {
  }
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline) {
  WaiterList::Waiter waiter{lock.mutex(), &cv};
  waiters_.Add(&waiter);  // with the caller's mutex held: no Advance() can slip past unseen
  std::multiset<TimePoint>::iterator entry;
  {
    std::lock_guard l(mu_);
    entry = deadlines_.insert(deadline);
  }
  // Lets AwaitSleepers recount now that this deadline is in the set.
  sleepers_cv_.notify_all();
  // Already past the deadline: no sleep; an Advance after registration wakes this cv through the
  // list.
  if (Now() < deadline) cv.wait(lock);
  // Released while leaving the list and erasing the deadline, then retaken, so the caller holds
  // its lock again as after any condition-variable wait.
  lock.unlock();
  waiters_.Remove(&waiter);
  {
    std::lock_guard l(mu_);
    // Erasing by iterator removes only this waiter's entry even when several threads share a
    // deadline.
    deadlines_.erase(entry);
  }
  lock.lock();
  return Now() < deadline;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  waiters_.WakeAll();
}

std::size_t FakeClock::SleepersLocked() const {
  // Counts deadlines strictly after now_; with now_ at 10 and deadlines {5, 10, 15}, only 15
  // counts, as 10 is already waking.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

void FakeClock::AwaitSleepers(std::size_t n) {
  std::unique_lock lock(mu_);
  sleepers_cv_.wait(lock, [&] { return SleepersLocked() >= n; });
}

std::size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return SleepersLocked();
}

}  // namespace base
