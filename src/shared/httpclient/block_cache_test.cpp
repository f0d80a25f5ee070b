/*
 * Tests the block cache through its public functions alone. Blocks at and around each size-class
 * edge must keep their bytes and 16-byte alignment through growth and shrinking. Calloc must zero
 * a reused block and refuse sizes that overflow, and a thread must keep only a bounded number of
 * blocks. Blocks must also be freeable on threads other than the one that made them, after that
 * thread has ended.
 */
#include "shared/httpclient/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace httpclient::internal {
namespace {

// 16 is the header's alignment, which each returned body keeps because the header takes 32 bytes.
bool Aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

TEST(BlockCacheTest, EveryBlockHoldsWhatWasAskedAndKeepsItThroughGrowth) {
  // Sizes around every class edge, and past the largest kept class.
  const std::size_t sizes[] = {0, 1, 31, 32, 33, 63, 64, 65, 255, 256, 257, 1023, 1024, 1025, 4095, 4096, 4097, 70000};
  for (int round = 0; round < 2; ++round) {  // the second round takes the blocks kept by the first
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      auto* p = static_cast<unsigned char*>(CachedMalloc(size));
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(Aligned(p));
      for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i * 7 + size);
      // Grown twice (within its class where it has room, then well past it) and shrunk.
      for (std::size_t grown : {size + 1, size * 3 + 5000, size / 2}) {
        auto* q = static_cast<unsigned char*>(CachedRealloc(p, grown));
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(Aligned(q));
        for (std::size_t i = 0; i < std::min(size, grown); ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + size)) << i;
        p = q;
        // size follows how many leading bytes still hold the pattern for the next check.
        size = std::min(size, grown);
      }
      CachedFree(p);
    }
  }
  // A null pointer makes realloc act as CachedMalloc(0), which hands out a class-0 block of 32
  // bytes rather than null.
  void* empty = CachedRealloc(nullptr, 0);
  EXPECT_NE(empty, nullptr);
  CachedFree(empty);
  CachedFree(nullptr);
}

TEST(BlockCacheTest, CallocClearsAKeptBlockAndRefusesAnOverflowingCount) {
  auto* dirty = static_cast<char*>(CachedMalloc(200));
  std::memset(dirty, 'x', 200);
  CachedFree(dirty);
  // 10 × 20 = 200 falls in the 256-byte class like the dirty block just kept, so calloc takes that
  // block and must clear it.
  auto* clean = static_cast<char*>(CachedCalloc(10, 20));
  ASSERT_NE(clean, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(clean[i], 0) << i;
  CachedFree(clean);
  // SIZE_MAX / 2 × 3 overflows, so the count check refuses it; SIZE_MAX - 8 exceeds SIZE_MAX - 32
  // and is refused before any malloc.
  EXPECT_EQ(CachedCalloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(CachedMalloc(SIZE_MAX - 8), nullptr);

  char* copy = CachedStrdup("Content-Type: binary/octet-stream");
  EXPECT_STREQ(copy, "Content-Type: binary/octet-stream");
  CachedFree(copy);
}

TEST(BlockCacheTest, AThreadKeepsABoundedNumberOfBlocks) {
  std::thread([] {
    std::vector<void*> blocks;
    // 100 bytes fall in the 128-byte class, kept up to 32 blocks, and 3000 bytes in the 4096-byte
    // class, kept up to 4, so at most 36 blocks stay on this fresh thread.
    for (int i = 0; i < 1000; ++i) blocks.push_back(CachedMalloc(100));
    for (int i = 0; i < 1000; ++i) blocks.push_back(CachedMalloc(3000));
    for (void* p : blocks) CachedFree(p);
    EXPECT_GT(CachedBlocks(), 0u);
    EXPECT_LE(CachedBlocks(), 64u);
  }).join();
}

// Blocks made on some threads are freed on others, and threads end holding kept blocks.
TEST(BlockCacheTest, BlocksMayBeFreedByAnyThreadAndEndingThreadsGiveTheirsBack) {
  constexpr int kThreads = 8, kBlocks = 2000;
  std::vector<std::vector<char*>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([t, &made] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::string text = std::to_string(t) + ":" + std::string(static_cast<std::size_t>(i % 300), 'a');
        made[t].push_back(CachedStrdup(text.c_str()));
        if (i % 3 == 0) CachedFree(CachedMalloc(static_cast<std::size_t>(i)));  // churn of its own
      }
    });
  }
  // The makers have ended before any block is freed, so their kept blocks are already released and
  // the freers see complete lists.
  for (auto& m : makers) m.join();
  std::vector<std::thread> freers;
  for (int t = 0; t < kThreads; ++t) {
    freers.emplace_back([t, &made] {
      // Each freer frees its neighbour's blocks and keeps the first ones in its own classes; the
      // rest go back to the C library.
      const std::vector<char*>& theirs = made[(t + 1) % kThreads];
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        const std::string want =
            std::to_string((t + 1) % kThreads) + ":" + std::string(i % 300, 'a');
        EXPECT_EQ(std::string(theirs[i]), want);
        CachedFree(theirs[i]);
      }
    });
  }
  for (auto& f : freers) f.join();
}

}  // namespace
}  // namespace httpclient::internal
