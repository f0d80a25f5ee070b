// The chunk-buffer pool between one-chunk files: each file takes a buffer, writes 64 KiB into
// it and gives it back, as a recall's download of a small file does. Measured beside a fresh
// mapping per file (what a pool that unmaps its buffers as soon as it turns idle costs),
// with 1 and with 20 threads (the recall's download pool), in the same run.
//
//   chunk_buffer_pool_benchmark [files per thread=2000]
//
// Prints microseconds per file of each and their ratio (fresh mapping / pool).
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
  return 0;
}
