#include "base/stop_signal.h"

#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(StopSignalTest, CloseWakesEveryWaiterOnceAndForAll) {
  StopSignal stop;
  WaitGroup wg;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    wg.Add(1);
    waiters.emplace_back([&] {
      stop.Wait();
      wg.Done();
    });
  }
  EXPECT_TRUE(stop.Close());
  EXPECT_FALSE(stop.Close());
  wg.Wait();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1))) << "a closed signal never waits";
}

TEST(StopSignalTest, WaitForTimesOutOnTheGivenClock) {
  StopSignal stop;
  FakeClock clock;
  std::thread t([&] { EXPECT_FALSE(stop.WaitFor(std::chrono::seconds(120), clock)); });
  clock.AwaitSleepers(1);
  clock.Advance(std::chrono::seconds(120));
  t.join();
}

}  // namespace
}  // namespace base
