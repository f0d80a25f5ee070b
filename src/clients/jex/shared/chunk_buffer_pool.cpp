#include "clients/jex/shared/chunk_buffer_pool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace shared {

namespace {

constexpr std::size_t kHugePage = 2 << 20;

}  // namespace

base::Result<void*> MapChunkPages(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes < kHugePage) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return base::Fail(base::Error::FromErrno(errno, "mmap"));
    return p;
  }
  // A whole chunk is mapped on a huge-page boundary and asked for huge pages: filling it then
  // takes two page faults instead of a thousand, and reading it back two TLB entries. What is
  // mapped beyond the aligned range is given back at once, so the mapping is exactly the
  // buffer's pages and UnmapChunkPages releases it as any other.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (bytes + page - 1) / page * page;
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return base::Fail(base::Error::FromErrno(errno, "mmap"));
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  void* p = reinterpret_cast<void*>(aligned);
  (void)::madvise(p, length, MADV_HUGEPAGE);  // a hint: without huge pages the buffer works as well
  return p;
}

void UnmapChunkPages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes == 0 ? 1 : bytes);
}

base::Result<void*> AllocateChunkBytes(std::size_t bytes) {
  if (bytes >= ChunkHeapBelow) return MapChunkPages(bytes);
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return base::Fail(base::Error::FromErrno(ENOMEM, "malloc"));
  return p;
}

void FreeChunkBytes(void* p, std::size_t bytes) noexcept {
  if (bytes >= ChunkHeapBelow)
    UnmapChunkPages(p, bytes);
  else
    std::free(p);
}

ChunkBufferPool::~ChunkBufferPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (trimmer_.joinable()) trimmer_.join();
}

ChunkBuffer ChunkBufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    for (std::deque<Kept>* kept : {&idle_, &released_}) {
      if (kept->empty()) continue;
      ChunkBuffer b = std::move(kept->back().buffer);
      kept->pop_back();
      return b;
    }
    ++made_;
  }
  return std::make_unique<ChunkData>(bytes_);
}

void ChunkBufferPool::Put(ChunkBuffer buffer) {
  if (!buffer || buffer->size() != bytes_) return;
  const base::Clock::TimePoint now = clock_.Now();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = idle_.empty();
    idle_.push_back(Kept{std::move(buffer), now});
    if (!trimmer_.joinable()) {
      trimmer_ = std::thread([this] { Trim(); });
      wake = false;
    }
  }
  // The thread waits without a deadline while nothing is kept.
  if (wake) cv_.notify_one();
}

void ChunkBufferPool::Trim() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (idle_.empty() && released_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const base::Clock::TimePoint now = clock_.Now();
    base::Clock::TimePoint due = base::Clock::TimePoint::max();
    if (!idle_.empty()) due = idle_.front().since + grace_;
    if (!released_.empty()) due = std::min(due, released_.front().since + unmap_after_);
    if (now < due) {
      clock_.WaitUntil(cv_, lock, due);
      continue;
    }
    std::vector<ChunkBuffer> release, unmap;
    while (!idle_.empty() && idle_.front().since + grace_ <= now) {
      release.push_back(std::move(idle_.front().buffer));
      idle_.pop_front();
    }
    while (!released_.empty() && released_.front().since + unmap_after_ <= now) {
      unmap.push_back(std::move(released_.front().buffer));
      released_.pop_front();
    }
    // Released and unmapped outside the lock (a buffer being released is neither kept nor
    // lent meanwhile, so nobody writes into it). Once no buffer is kept unreleased the pool is
    // quiet, and what the C library holds free from the same work (chunk lists, upload
    // buffers) goes back too.
    const bool quiet = idle_.empty();
    lock.unlock();
    unmap.clear();
    if (Mapped()) {
      for (ChunkBuffer& b : release) (void)::madvise(b->data(), b->size(), MADV_FREE);
    } else {
      release.clear();
    }
    if (quiet) ::malloc_trim(0);
    lock.lock();
    for (ChunkBuffer& b : release) released_.push_back(Kept{std::move(b), now});
  }
}

std::size_t ChunkBufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t ChunkBufferPool::Released() const {
  std::lock_guard lock(mu_);
  return released_.size();
}

std::size_t ChunkBufferPool::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace shared
