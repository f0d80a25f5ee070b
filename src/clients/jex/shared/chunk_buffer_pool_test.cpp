#include "clients/jex/shared/chunk_buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// Waits (in real time, bounded) until the pool keeps `n` buffers.
bool AwaitIdle(const ChunkBufferPool& pool, std::size_t n) {
  for (int i = 0; i < 10'000 && pool.Idle() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pool.Idle() == n;
}

// Waits (bounded) until the page at p is unmapped: the pool's thread unmaps a buffer just
// after it stops keeping it.
bool AwaitUnmapped(const void* p) {
  for (int i = 0; i < 10'000 && Mapped(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !Mapped(p);
}

constexpr auto kGrace = std::chrono::seconds(2);

constexpr auto kUnmapAfter = std::chrono::seconds(60);

// Waits (in real time, bounded) until the pool keeps `n` buffers released.
bool AwaitReleased(const ChunkBufferPool& pool, std::size_t n) {
  for (int i = 0; i < 10'000 && pool.Released() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pool.Released() == n;
}

TEST(ChunkBufferPool, ReleasesKeptBuffersAfterTheGracePeriodAndUnmapsThemLater) {
  base::FakeClock clock;
  ChunkBufferPool pool(ChunkBufferSize, clock, kGrace, kUnmapAfter);
  ChunkBuffer a = pool.Get(), b = pool.Get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), ChunkBufferSize);
  (*a)[ChunkBufferSize - 1] = 'x';
  const char* older = a->data();
  const char* newer = b->data();
  pool.Put(std::move(a));
  clock.AwaitSleepers(1);  // the pool's thread waits for a's grace period to end
  clock.Advance(kGrace / 2);
  pool.Put(std::move(b));
  pool.Put(nullptr);
  EXPECT_EQ(pool.Idle(), 2u);

  // Back-to-back users take the buffer kept last, without mapping any.
  for (int i = 0; i < 5; ++i) {
    ChunkBuffer again = pool.Get();
    EXPECT_EQ(again->data(), newer);
    pool.Put(std::move(again));
  }
  EXPECT_EQ(pool.Made(), 2u);

  clock.AwaitSleepers(1);
  clock.Advance(kGrace / 2 - std::chrono::milliseconds(1));
  clock.AwaitSleepers(1);  // woke, found nothing due, sleeps again
  EXPECT_EQ(pool.Idle(), 2u);
  EXPECT_EQ(pool.Released(), 0u);

  clock.Advance(std::chrono::milliseconds(1));  // a has waited the grace period; b has not
  ASSERT_TRUE(AwaitIdle(pool, 1));
  ASSERT_TRUE(AwaitReleased(pool, 1));
  EXPECT_TRUE(Mapped(older));
  EXPECT_TRUE(Mapped(older + ChunkBufferSize - 1));

  clock.AwaitSleepers(1);
  clock.Advance(kGrace);
  ASSERT_TRUE(AwaitIdle(pool, 0));
  ASSERT_TRUE(AwaitReleased(pool, 2));

  // A run after the pause gets both buffers back, the one released last first, and maps none:
  // each is whole and takes writes to its last byte.
  clock.AwaitSleepers(1);
  ChunkBuffer first = pool.Get(), second = pool.Get();
  EXPECT_EQ(first->data(), newer);
  EXPECT_EQ(second->data(), older);
  EXPECT_EQ(pool.Made(), 2u);
  EXPECT_EQ(pool.Released(), 0u);
  for (ChunkBuffer* buf : {&first, &second}) {
    ASSERT_EQ((*buf)->size(), ChunkBufferSize);
    (**buf)[0] = 'a';
    (**buf)[ChunkBufferSize - 1] = 'z';
    EXPECT_EQ((**buf)[ChunkBufferSize - 1], 'z');
  }
  pool.Put(std::move(second));
  clock.AwaitSleepers(1);
  clock.Advance(kGrace);
  ASSERT_TRUE(AwaitReleased(pool, 1));

  // Released and unused for the unmap period: unmapped; the buffer still lent is not touched.
  clock.AwaitSleepers(1);
  clock.Advance(kUnmapAfter - std::chrono::milliseconds(1));
  clock.AwaitSleepers(1);
  EXPECT_EQ(pool.Released(), 1u);
  EXPECT_TRUE(Mapped(older));
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(AwaitReleased(pool, 0));
  EXPECT_TRUE(AwaitUnmapped(older));
  EXPECT_FALSE(Mapped(older + ChunkBufferSize - 1));
  EXPECT_TRUE(Mapped(newer));
  EXPECT_EQ((*first)[ChunkBufferSize - 1], 'z');

  // A buffer kept after the pool has emptied is timed again.
  pool.Put(std::move(first));
  clock.AwaitSleepers(1);
  clock.Advance(kGrace);
  EXPECT_TRUE(AwaitReleased(pool, 1));
  clock.AwaitSleepers(1);
  clock.Advance(kUnmapAfter);
  EXPECT_TRUE(AwaitReleased(pool, 0));
  EXPECT_TRUE(AwaitUnmapped(newer));
  EXPECT_EQ(pool.Made(), 2u);
}

// This process's virtual size (VmSize) in KiB.
long VirtualKiB() {
  long kb = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "VmSize: %ld kB", &kb) != 1) {
    }
    std::fclose(f);
  }
  return kb;
}

TEST(ChunkBufferPool, ChunkPagesAreUsableWholeAndLeaveNothingMappedOnceUnmapped) {
  // A chunk buffer is mapped on a huge-page boundary: what was mapped around it to find the
  // boundary must not stay behind, buffer after buffer.
  const long before = VirtualKiB();
  for (int i = 0; i < 64; ++i) {
    auto* p = static_cast<char*>(MapChunkPages(ChunkBufferSize).value());
    p[0] = 1;
    p[ChunkBufferSize - 1] = 2;
    ASSERT_TRUE(Mapped(p + ChunkBufferSize - 1));
    UnmapChunkPages(p, ChunkBufferSize);
    EXPECT_FALSE(Mapped(p));
    EXPECT_FALSE(Mapped(p + ChunkBufferSize - 1));
  }
  EXPECT_LT(VirtualKiB() - before, 64 * 1024) << "64 buffers mapped and unmapped left address space behind";
  // Small buffers keep plain pages.
  auto* small = static_cast<char*>(MapChunkPages(100).value());
  small[99] = 1;
  UnmapChunkPages(small, 100);
  EXPECT_FALSE(Mapped(small));
}

// A size the system cannot map is an error naming the refusal, and reaches the standard
// containers as std::bad_alloc only.
TEST(ChunkBufferPool, PagesTheSystemRefusesAreAnError) {
  constexpr std::size_t kTooMany = std::size_t{1} << 62;
  for (auto map : {&MapChunkPages, &AllocateChunkBytes}) {
    const auto p = map(kTooMany);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Errno(), ENOMEM);
  }
  EXPECT_THROW((void)ChunkData(kTooMany), std::bad_alloc);
}

TEST(ChunkBufferPool, DestroyedWithBuffersKeptUnmapsThem) {
  base::FakeClock clock;
  const char* kept = nullptr;
  const char* released = nullptr;
  {
    ChunkBufferPool pool(ChunkBufferSize, clock, kGrace, kUnmapAfter);
    ChunkBuffer b = pool.Get();
    (*b)[0] = 'x';
    released = b->data();
    pool.Put(std::move(b));
    clock.AwaitSleepers(1);
    clock.Advance(kGrace);
    ASSERT_TRUE(AwaitReleased(pool, 1));
    b = pool.Get();
    ChunkBuffer c = pool.Get();
    ASSERT_EQ(b->data(), released);
    kept = c->data();
    pool.Put(std::move(b));
    clock.AwaitSleepers(1);
    clock.Advance(kGrace);
    ASSERT_TRUE(AwaitReleased(pool, 1));
    pool.Put(std::move(c));
    clock.AwaitSleepers(1);
  }
  EXPECT_FALSE(Mapped(kept));
  EXPECT_FALSE(Mapped(released));
}

TEST(ChunkBufferPool, ManyThreadsEndWithNothingKeptAfterTheGracePeriod) {
  base::FakeClock clock;
  ChunkBufferPool pool(1024, clock, kGrace);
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
  EXPECT_LE(pool.Made(), 8u);
  EXPECT_EQ(pool.Idle(), pool.Made());
  clock.AwaitSleepers(1);
  clock.Advance(kGrace);
  EXPECT_TRUE(AwaitIdle(pool, 0));
  // Buffers from the heap are freed, not kept released.
  EXPECT_EQ(pool.Released(), 0u);
}

}  // namespace
}  // namespace shared
