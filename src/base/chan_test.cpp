/*
 * Tests of base::Chan covering several behaviours. A buffered channel keeps its order and drains
 * after Close. A rendezvous send waits for a receiver, or is withdrawn when the channel closes
 * first. Many producers and consumers lose nothing. A receive ends either on a stop signal or on a
 * deadline of a FakeClock.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  int v = 3;
  // Two of three slots are filled, so this TrySend needs no wait and succeeds; the next one finds
  // the buffer full and leaves w as it was.
  EXPECT_TRUE(ch.TrySend(v));
  int w = 4;
  EXPECT_FALSE(ch.TrySend(w)) << "full";
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  // After Close a send is refused, yet the three buffered values still come out in order before
  // Recv gives nullopt.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, RendezvousSendWaitsForTheReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  // If Send could return with no receiver, `sent` would be true by the end of this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "a rendezvous send must not complete without a receiver";
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);

  int v = 1;
  // No thread is in Recv now, so a rendezvous TrySend refuses instead of blocking.
  EXPECT_FALSE(ch.TrySend(v)) << "no receiver waiting";
  int out;
  EXPECT_EQ(ch.TryRecv(out), RecvStatus::kEmpty);
}

TEST(ChanTest, CloseReleasesABlockedRendezvousSender) {
  Chan<int> ch(0);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(1) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ch.Recv(), std::nullopt) << "the withdrawn value is not delivered";
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(0);
  constexpr int kPerProducer = 2000, kProducers = 4, kConsumers = 4;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i));
    });
  for (auto& t : producers) t.join();
  // Close only after every producer joined: with capacity 0 each Send returned once its value was
  // taken, so nothing is left unread.
  ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kProducers * kPerProducer);
  // With 4 producers each sending 1..2000 the sum is 4 × 2000 × 2001 / 2 = 8,004,000.
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ChanTest, ReceiveEndsOnStopOrFakeTimeout) {
  Chan<int> ch(1);
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.Close();
  });
  int out;
  EXPECT_EQ(ch.Recv(out, stop), RecvStatus::kStopped);
  stopper.join();

  FakeClock clock;
  std::atomic<RecvStatus> status{RecvStatus::kEmpty};
  std::thread waiter([&] {
    int v;
    status = ch.RecvUntil(v, clock, clock.Now() + std::chrono::hours(24));
  });
  // The waiter computes its deadline from Now() in its own thread, so time must not move until it
  // is asleep on the clock.
  clock.AwaitSleepers(1);
  // After 23 hours the deadline is still an hour ahead, so the woken waiter sleeps again; 2 more
  // hours pass it and RecvUntil reports kTimeout.
  clock.Advance(std::chrono::hours(23));
  clock.Advance(std::chrono::hours(2));
  waiter.join();
  EXPECT_EQ(status, RecvStatus::kTimeout);
}

}  // namespace
}  // namespace base
