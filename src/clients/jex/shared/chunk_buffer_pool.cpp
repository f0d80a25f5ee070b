#include "clients/jex/shared/chunk_buffer_pool.h"

namespace shared {

ChunkBuffer ChunkBufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      ChunkBuffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
    ++made_;
  }
  return ChunkBuffer(new char[ChunkBufferSize]);  // default-initialised: not cleared
}

void ChunkBufferPool::Put(ChunkBuffer buffer) {
  if (!buffer) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
}

std::size_t ChunkBufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t ChunkBufferPool::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace shared
