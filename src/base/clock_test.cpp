/*
 * Checks that a ten-minute SleepFor on a FakeClock outlasts a nine-minute advance and ends after
 * the tenth minute, leaving the clock exactly ten minutes on.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

TEST(FakeClockTest, SleepEndsOnlyWhenTimeIsAdvancedPastIt) {
  FakeClock clock;
  const auto start = clock.Now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(std::chrono::minutes(10));
    woke = true;
  });
  clock.AwaitSleepers(1);
  clock.Advance(std::chrono::minutes(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::minutes(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, std::chrono::minutes(10));
}

}  // namespace
}  // namespace base
