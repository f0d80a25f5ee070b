// agents/jobctl/upload_slots.h: the bound on a migration's chunk uploads in flight.
//
// A migrating file takes a slot before it reads a chunk into a pooled buffer, and the slot
// travels with the chunk's request to the chunk worker; it is given back when the request is
// done with, after the upload has put the buffer back into the pool. So the pooled buffers
// lent to uploads never exceed the bound, however many chunk workers there are. Past a few
// dozen uploads the processors and the wire are busy anyway: more in flight only wait their
// turn, each holding a buffer that had to be mapped fresh for the run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/stop_signal.h"

namespace agents {

class UploadSlot;

class UploadSlots {
 public:
  UploadSlots() = default;
  UploadSlots(const UploadSlots&) = delete;
  UploadSlots& operator=(const UploadSlots&) = delete;

  // Takes a slot, waiting while `limit` (at least one) are taken; an empty slot once `stop`
  // has closed. The limit is the caller's: it follows the chunk size, which may change
  // between runs.
  UploadSlot Take(std::size_t limit, const base::StopSignal& stop);
  std::size_t Taken() const;

 private:
  friend class UploadSlot;
  void Give();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t taken_ = 0;
};

// One taken slot; given back when it goes. Move-only; an empty one holds nothing.
class UploadSlot {
 public:
  UploadSlot() = default;
  UploadSlot(UploadSlot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  UploadSlot& operator=(UploadSlot&& o) noexcept {
    if (this != &o) {
      Release();
      owner_ = o.owner_;
      o.owner_ = nullptr;
    }
    return *this;
  }
  ~UploadSlot() { Release(); }

  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class UploadSlots;
  explicit UploadSlot(UploadSlots* owner) : owner_(owner) {}
  void Release() {
    if (owner_ != nullptr) owner_->Give();
    owner_ = nullptr;
  }

  UploadSlots* owner_ = nullptr;
};

}  // namespace agents
