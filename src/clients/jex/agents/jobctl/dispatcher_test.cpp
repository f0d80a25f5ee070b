/*
 * Exercises ChunkBufferPoolT: buffers come back from Get at the pool's size, returned ones are
 * kept idle and handed out again, and the idle set is dropped once no buffer is lent any more,
 * also when eight threads get and put concurrently.
 */
#include "clients/jex/agents/jobctl/dispatcher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace agents {
namespace {

TEST(ChunkBufferPool, KeepsBuffersWhileAnyIsLentAndFreesThemWhenTheLastComesBack) {
  ChunkBufferPoolT pool(4096);
  ChunkBuffer a = pool.Get(), b = pool.Get(), c = pool.Get();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 4096u);
  const ChunkData* kept = b.get();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  EXPECT_EQ(pool.Idle(), 2u);
  ChunkBuffer again = pool.Get();  // reused, not made anew
  EXPECT_EQ(again.get(), kept);
  pool.Put(std::move(again));
  EXPECT_EQ(pool.Idle(), 2u);
  // With c back, no buffer is lent, so the two kept idle ones are released and Idle falls to zero;
  // a null Put changes nothing.
  pool.Put(std::move(c));  // the last one lent
  EXPECT_EQ(pool.Idle(), 0u);
  pool.Put(nullptr);
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(ChunkBufferPool, ManyThreadsEndWithNothingKept) {
  ChunkBufferPoolT pool(1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 500; ++i) {
        ChunkBuffer b = pool.Get();
        (*b)[0] = static_cast<char>(i);
        pool.Put(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.Idle(), 0u);
}

}  // namespace
}  // namespace agents
