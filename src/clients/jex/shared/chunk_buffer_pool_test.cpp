#include "clients/jex/shared/chunk_buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace shared {
namespace {

// Whether the page at p is mapped in this process.
bool Mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  unsigned char resident = 0;
  return ::mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

TEST(ChunkBufferPool, KeepsBuffersWhileAnyIsLentAndUnmapsThemWhenTheLastComesBack) {
  ChunkBufferPool pool(ChunkBufferSize);
  ChunkBuffer a = pool.Get(), b = pool.Get(), c = pool.Get();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), ChunkBufferSize);
  (*b)[ChunkBufferSize - 1] = 'x';
  const char* kept = b->data();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  EXPECT_EQ(pool.Idle(), 2u);
  ChunkBuffer again = pool.Get();  // reused, not made anew
  EXPECT_EQ(again->data(), kept);
  EXPECT_EQ(pool.Made(), 3u);
  pool.Put(std::move(again));
  EXPECT_TRUE(Mapped(kept));
  pool.Put(std::move(c));  // the last one lent: its pages go back to the system
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_FALSE(Mapped(kept));
  EXPECT_FALSE(Mapped(kept + ChunkBufferSize - 1));
  pool.Put(nullptr);
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(ChunkBufferPool, ManyThreadsEndWithNothingKept) {
  ChunkBufferPool pool(1024);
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
}  // namespace shared
