// shared/chunk_buffer_pool.h: reusable buffers for downloaded chunks.
//
// Every buffer is exactly ChunkBufferSize bytes (4 MiB + 69), enough for a chunk of the
// largest chunk size plus slack. Get() hands out a kept buffer or makes a new one (its bytes
// are not cleared: a user only ever reads what it wrote itself); Put() keeps a buffer for
// reuse, up to a bound of idle buffers, and frees the rest. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace shared {

inline constexpr std::size_t ChunkBufferSize = 4'194'373;

using ChunkBuffer = std::unique_ptr<char[]>;

class ChunkBufferPool {
 public:
  explicit ChunkBufferPool(std::size_t max_idle = 64) : max_idle_(max_idle) {}
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  ChunkBuffer Get();
  void Put(ChunkBuffer buffer);  // a null buffer is ignored

  std::size_t Idle() const;
  std::size_t Made() const;  // buffers allocated so far

 private:
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<ChunkBuffer> idle_;
  std::size_t made_ = 0;
};

}  // namespace shared
