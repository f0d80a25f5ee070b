// shared/chunk_buffer_pool.h: reusable chunk buffers, one pool type for migration and recall.
//
// A buffer's bytes are an anonymous mapping of their own, never the C library's heap, so that
// freeing a buffer gives its pages back to the system at once. (From the heap they would not
// come back: after the first free of a mapped block of a few MiB the C library raises its
// mapping threshold above that size, later buffers come from its arenas, and their freed pages
// stay resident.) Pages never written are never resident either: a 64 KiB file costs 64 KiB
// of a buffer, whatever its size. A buffer of 2 MiB or more is backed by huge pages where the
// system gives them (a whole chunk is written anyway), so filling it costs a few page faults.
// Only a buffer smaller than ChunkHeapBelow (a small file's own) comes from the heap: unmapping
// a mapping of a process with many threads interrupts every processor that runs one of them,
// which for a small file cost more than all of its reading, and the C library hands blocks of
// that size out again without faulting in pages.
//
// Get() hands out a kept buffer or maps a new one of the pool's size (length = capacity,
// bytes not cleared: a user only ever reads what it wrote itself); the buffer kept last is
// handed out first. Put() keeps a buffer for reuse. A kept buffer that has waited the pool's
// grace period unused is released by the pool's own thread (started with the first buffer
// kept, joined by the destructor): back-to-back files reuse one buffer instead of mapping a
// fresh one each, and an idle agent holds none a few seconds later. Released, a mapped buffer
// keeps its mapping but its pages are the system's to take back when it needs memory
// (MADV_FREE), and it is unmapped only once it has stayed unused for ChunkBufferUnmapAfter: a
// run that follows another after a pause gets the earlier run's buffers back, and where the
// system has not taken their pages it writes into them without a page fault and without the
// kernel clearing a fresh page first. A buffer from the heap is freed when released. When the last buffer kept unreleased
// goes, the C library is asked to give back what it holds free (malloc_trim). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace shared {

// The size of a downloaded chunk's buffer: a chunk of the largest chunk size plus slack.
inline constexpr std::size_t ChunkBufferSlack = 69;
inline constexpr std::size_t ChunkBufferSize = 4 * 1024 * 1024 + ChunkBufferSlack;

// Anonymous mappings for the bytes; elements are left uninitialised (fresh pages read as zero).
// An error when the system refuses the mapping.
base::Result<void*> MapChunkPages(std::size_t bytes);
void UnmapChunkPages(void* p, std::size_t bytes) noexcept;

// Buffers of fewer bytes come from the C library's heap (below its smallest mapping threshold,
// so it never maps them itself); larger ones are mappings of their own.
inline constexpr std::size_t ChunkHeapBelow = 128 * 1024;
base::Result<void*> AllocateChunkBytes(std::size_t bytes);  // an error when the system refuses
void FreeChunkBytes(void* p, std::size_t bytes) noexcept;  // `bytes` as allocated

template <class T>
struct ChunkPageAllocator {
  using value_type = T;
  ChunkPageAllocator() = default;
  template <class U>
  ChunkPageAllocator(const ChunkPageAllocator<U>&) noexcept {}
  // The standard containers take a refusal only as std::bad_alloc.
  T* allocate(std::size_t n) {
    auto p = AllocateChunkBytes(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(*p);
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeChunkBytes(p, n * sizeof(T)); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const ChunkPageAllocator<U>&) const noexcept { return true; }
};

// The bytes of one chunk buffer, and one buffer as it is lent and handed on.
using ChunkData = std::vector<char, ChunkPageAllocator<char>>;
using ChunkBuffer = std::unique_ptr<ChunkData>;

// How long a kept chunk buffer waits unused before the pool releases its pages, and how long
// a released one waits before the pool unmaps it.
inline constexpr std::chrono::seconds ChunkBufferGrace{2};
inline constexpr std::chrono::minutes ChunkBufferUnmapAfter{10};

class ChunkBufferPool {
 public:
  // `clock` times the grace period; it must outlive the pool.
  ChunkBufferPool(std::size_t buffer_bytes, base::Clock& clock, base::Clock::Duration grace = ChunkBufferGrace,
                  base::Clock::Duration unmap_after = ChunkBufferUnmapAfter)
      : bytes_(buffer_bytes), clock_(clock), grace_(grace), unmap_after_(unmap_after) {}
  ~ChunkBufferPool();  // every buffer lent must have come back
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  ChunkBuffer Get();
  // Keeps a buffer the pool handed out; a null one is ignored, and one of another size (a
  // small chunk's own) is freed.
  void Put(ChunkBuffer buffer);

  std::size_t BufferBytes() const { return bytes_; }
  std::size_t Idle() const;      // buffers kept for reuse now, their pages in use
  std::size_t Released() const;  // buffers kept for reuse now, their pages released
  std::size_t Made() const;      // buffers mapped so far

 private:
  struct Kept {
    ChunkBuffer buffer;
    base::Clock::TimePoint since;  // when it came back
  };
  void Trim();  // the pool's thread
  bool Mapped() const { return bytes_ >= ChunkHeapBelow; }

  const std::size_t bytes_;
  base::Clock& clock_;
  const base::Clock::Duration grace_;
  const base::Clock::Duration unmap_after_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a buffer kept while none was, or the destructor
  std::deque<Kept> idle_;       // oldest first
  std::deque<Kept> released_;   // oldest first, `since` = when released
  std::size_t made_ = 0;
  bool stopping_ = false;
  std::thread trimmer_;
};

}  // namespace shared
