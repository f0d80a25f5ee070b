#include "clients/jex/shared/chunk_buffer_pool.h"

#include <sys/mman.h>

namespace shared {

void* MapChunkPages(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void UnmapChunkPages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes == 0 ? 1 : bytes);
}

ChunkBuffer ChunkBufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    ++lent_;
    if (!idle_.empty()) {
      ChunkBuffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
    ++made_;
  }
  return std::make_unique<ChunkData>(bytes_);
}

void ChunkBufferPool::Put(ChunkBuffer buffer) {
  if (!buffer) return;
  std::vector<ChunkBuffer> release;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(buffer));
    if (lent_ > 0) --lent_;
    if (lent_ == 0) release.swap(idle_);
  }
  // Unmapped here, outside the lock.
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
