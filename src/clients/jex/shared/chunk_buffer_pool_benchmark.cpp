// The chunk-buffer pool between one-chunk files: each file takes a buffer, writes 64 KiB into
// it and gives it back, as a recall's download of a small file does. Measured beside a fresh
// mapping per file (what a pool that unmaps its buffers as soon as it turns idle costs),
// with 1 and with 20 threads (the recall's download pool), in the same run.
//
// Then a run of large-file chunks after a pause: 32 buffers (a migration's uploads in flight)
// written whole, once the pool has released them, beside 32 fresh mappings written whole
// (what the run paid when the pool unmapped its buffers after the pause).
//
//   chunk_buffer_pool_benchmark [files per thread=2000] [rounds=20]
//
// Prints microseconds per file (per chunk) of each and their ratio (fresh mapping / pool).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "clients/jex/shared/chunk_buffer_pool.h"

namespace {

constexpr std::size_t kFileBytes = 64 * 1024;

template <class F>
double PerFileMicros(int threads, std::size_t files, F file) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = 0; i < files; ++i) file(static_cast<char>(t + i));
    });
  }
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s * 1e6 / static_cast<double>(files * static_cast<std::size_t>(threads));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 2000;
  for (int threads : {1, 20}) {
    shared::ChunkBufferPool pool(shared::ChunkBufferSize, base::Clock::Real());
    const double pooled = PerFileMicros(threads, files, [&](char c) {
      shared::ChunkBuffer b = pool.Get();
      std::memset(b->data(), c, kFileBytes);
      pool.Put(std::move(b));
    });
    const double fresh = PerFileMicros(threads, files, [](char c) {
      void* p = shared::MapChunkPages(shared::ChunkBufferSize).value();
      std::memset(p, c, kFileBytes);
      shared::UnmapChunkPages(p, shared::ChunkBufferSize);
    });
    std::printf("%2d threads, 64 KiB per file: pool %.2f us per file (%zu buffers mapped), fresh mapping %.2f us per "
                "file; ratio %.2f\n",
                threads, pooled, pool.Made(), fresh, fresh / pooled);
    std::fflush(stdout);
  }

  // Runs after a pause: the grace period is short here so that each round's pause is too.
  constexpr std::size_t kInFlight = 32;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto grace = std::chrono::milliseconds(20);
  shared::ChunkBufferPool pool(shared::ChunkBufferSize, base::Clock::Real(), grace);
  double released_s = 0, fresh_s = 0;
  auto timed = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int r = 0; r < rounds; ++r) {
    std::vector<shared::ChunkBuffer> run(kInFlight);
    const double s = timed([&] {
      for (auto& b : run) {
        b = pool.Get();
        std::memset(b->data(), r, b->size());
      }
    });
    if (r > 0) released_s += s;  // the first round maps its buffers
    for (auto& b : run) pool.Put(std::move(b));
    while (pool.Released() != kInFlight) std::this_thread::sleep_for(grace);
    std::vector<void*> fresh(kInFlight);
    fresh_s += timed([&] {
      for (void*& p : fresh) {
        auto mapped = shared::MapChunkPages(shared::ChunkBufferSize);
        if (!mapped) std::abort();
        p = *mapped;
        std::memset(p, r, shared::ChunkBufferSize);
      }
    });
    for (void* p : fresh) shared::UnmapChunkPages(p, shared::ChunkBufferSize);
  }
  const double chunks = static_cast<double>(kInFlight) * (rounds - 1);
  std::printf("%zu chunks of 4 MiB written whole after a pause: released buffers %.0f us per chunk (%zu buffers "
              "mapped), fresh mapping %.0f us per chunk; ratio %.2f\n",
              kInFlight, released_s * 1e6 / chunks, pool.Made(), fresh_s * 1e6 / (chunks + kInFlight),
              (fresh_s / (chunks + kInFlight)) / (released_s / chunks));
  return 0;
}
