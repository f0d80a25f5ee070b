// base/clock.h: the one source of "now" and of every timed wait in product code.
//
// Clock::Real() is the system's clock. FakeClock stands still until a test advances it, so
// waits of minutes or days run instantly; a test can wait until some thread has begun a
// timed wait before advancing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "base/waiters.h"

namespace base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Waits on `cv` (whose mutex `lock` holds) until notified, spuriously woken or until
  // Now() reaches `deadline`. Returns false once the deadline has passed, true otherwise;
  // callers re-check their own condition in a loop, as with any condition variable.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;

  // Sleeps for `d`.
  void SleepFor(Duration d);

  // The process-wide real clock.
  static Clock& Real();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;

  // Moves time forward and wakes every timed waiter.
  void Advance(Duration d);
  // Blocks (in real time) until at least `n` threads are in a timed wait on this clock whose
  // deadline is still ahead (a thread whose deadline has passed is waking, not sleeping).
  void AwaitSleepers(std::size_t n);
  std::size_t Sleepers();

 private:
  std::size_t SleepersLocked() const;

  std::mutex mu_;
  std::condition_variable sleepers_cv_;
  TimePoint now_;
  std::multiset<TimePoint> deadlines_;  // of the threads in a timed wait
  WaiterList waiters_;
};

}  // namespace base
