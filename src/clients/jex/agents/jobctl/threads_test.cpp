#include "clients/jex/agents/jobctl/threads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/stop_signal.h"

namespace agents {
namespace {

// Threads that wait for a signal, and threads that end at once (joined when the next starts):
// after the signal JoinAll returns only once every one of them has run to its end.
TEST(ThreadGroup, JoinAllWaitsForEveryThreadStarted) {
  base::StopSignal stop;
  std::atomic<int> ended{0};
  ThreadGroup group;
  for (int i = 0; i < 8; ++i) {
    group.Start([&] { ++ended; });
    group.Start([&] {
      stop.Wait();
      ++ended;
    });
  }
  stop.Close();
  group.JoinAll();
  EXPECT_EQ(ended.load(), 16);
  group.JoinAll();  // nothing left: returns at once
}

}  // namespace
}  // namespace agents
