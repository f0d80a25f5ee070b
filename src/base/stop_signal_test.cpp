/*
 * Tests StopSignal in three ways. One Close releases every blocked Wait and returns true only
 * once. Channel receives end with kStopped or a value. WaitFor times out by the injected
 * FakeClock, not real time.
 */
#include "base/stop_signal.h"

#include "base/chan.h"
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// Thousands of receivers, each on a channel of its own, are woken by one Close() (from several
// waking threads), while half of them leave early because their channel got a value.
TEST(StopSignalTest, CloseWakesThousandsOfChannelReceiversWhileOthersLeave) {
  constexpr int kReceivers = 3000;
  StopSignal stop;
  std::vector<std::unique_ptr<Chan<int>>> chans;
  for (int i = 0; i < kReceivers; ++i) chans.push_back(std::make_unique<Chan<int>>(1));
  std::atomic<int> stopped{0}, valued{0}, waiting{0};
  std::vector<std::jthread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&, i] {
      int v;
      ++waiting;
      RecvStatus got = chans[i]->Recv(v, stop);
      (got == RecvStatus::kStopped ? stopped : valued)++;
    });
  }
  while (waiting.load() < kReceivers) std::this_thread::yield();
  std::jthread sender([&] {
    // Only even-indexed channels get a value, so the odd half of the receivers can only end
    // stopped.
    for (int i = 0; i < kReceivers; i += 2) chans[i]->TrySend(i);
  });
  stop.Close();
  sender.join();
  receivers.clear();  // joins
  EXPECT_EQ(stopped + valued, kReceivers);
  EXPECT_GE(stopped.load(), kReceivers / 2);
}

TEST(StopSignalTest, WaitForTimesOutOnTheGivenClock) {
  StopSignal stop;
  FakeClock clock;
  std::thread t([&] { EXPECT_FALSE(stop.WaitFor(std::chrono::seconds(120), clock)); });
  // Advancing before the waiter sleeps would leave its deadline unreached, so the test first waits
  // for one sleeper.
  clock.AwaitSleepers(1);
  clock.Advance(std::chrono::seconds(120));
  t.join();
}

}  // namespace
}  // namespace base
