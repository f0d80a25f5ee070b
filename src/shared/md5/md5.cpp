#include "shared/md5/md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "shared/md5/md5_kernels.h"

namespace md5 {
namespace {

using internal::BlocksOf;

// The work of a step of k buffers on each kernel, in blocks of the scalar kernel (measured by
// md5_benchmark on an AVX-512 processor): a wide kernel costs the same whatever number of its
// lanes are used, the scalar one k times one block.
double StepCost(Kernel kernel, std::size_t k) {
  switch (kernel) {
    case Kernel::kScalar:
      return static_cast<double>(k);
    case Kernel::kAvx2x8:
      return 3.0;
    case Kernel::kAvx512x8:
      return 2.0;
    case Kernel::kAvx512x16:
      return 2.25;
  }
  return static_cast<double>(k);
}

// One buffer on its way through the lanes: its whole blocks, read where they lie, then its
// last bytes with MD5's padding and length (one block, or two when fewer than 9 bytes of the
// last block are free), from a copy of its own.
class Job {
 public:
  void Start(std::span<const std::uint8_t> data) {
    state_ = internal::kInit;
    data_ = data.data();
    const std::size_t rest = data.size() % 64;
    whole_ = data.size() / 64;
    std::memset(tail_, 0, sizeof tail_);
    if (rest != 0) std::memcpy(tail_, data_ + whole_ * 64, rest);
    tail_[rest] = 0x80;
    tail_blocks_ = rest < 56 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (std::size_t i = 0; i < 8; ++i) tail_[tail_blocks_ * 64 - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    in_tail_ = whole_ == 0;
    at_ = 0;
  }
  // The blocks left in the current part (the whole blocks, then the tail).
  std::size_t Left() const { return (in_tail_ ? tail_blocks_ : whole_) - at_; }
  std::uint32_t* State() { return state_.data(); }
  const std::uint8_t* Next() const { return (in_tail_ ? tail_ : data_) + at_ * 64; }
  // After a step of n blocks (at most Left()); true once the buffer is done.
  bool Advance(std::size_t n) {
    at_ += n;
    if (Left() != 0) return false;
    if (in_tail_) return true;
    in_tail_ = true;
    at_ = 0;
    return false;
  }
  Digest Result() const {
    Digest d;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t b = 0; b < 4; ++b) d[4 * i + b] = static_cast<std::uint8_t>(state_[i] >> (8 * b));
    return d;
  }

 private:
  std::array<std::uint32_t, 4> state_{};
  const std::uint8_t* data_ = nullptr;
  std::size_t whole_ = 0, tail_blocks_ = 1, at_ = 0;
  bool in_tail_ = false;
  std::uint8_t tail_[128];
};

// Runs one step over `jobs` (at most lanes.Width()): as many blocks as the job with the
// fewest left in its current part has, and at most `most`. Returns the number of blocks.
template <typename JobAt>
std::size_t Step(std::size_t k, JobAt job, const Lanes& lanes, std::size_t most) {
  std::size_t n = most;
  std::uint32_t* states[16];
  const std::uint8_t* data[16];
  for (std::size_t i = 0; i < k; ++i) {
    Job& j = job(i);
    n = std::min(n, j.Left());
    states[i] = j.State();
    data[i] = j.Next();
  }
  BlocksOf(lanes.For(k))(states, data, k, n);
  return n;
}

}  // namespace

namespace {

// One buffer on the scalar kernel.
Digest Scalar(std::span<const std::uint8_t> data) {
  Digest d{};
  (void)HashAll(std::span(&data, 1), std::span(&d, 1), Lanes::Only(Kernel::kScalar));  // one digest for one buffer
  return d;
}

}  // namespace

Digest OneBuffer(std::span<const std::uint8_t> data) {
  // OpenSSL's MD5, looked up once: named by EVP_md5() it is looked up again in every call,
  // under a lock that every thread hashing at the same time takes.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  Digest d{};
  unsigned int len = 0;
  // Where OpenSSL has no MD5 to offer (a FIPS configuration), the scalar kernel does the same.
  if (md5 == nullptr || EVP_Digest(data.data(), data.size(), d.data(), &len, md5, nullptr) != 1 || len != d.size())
    return Scalar(data);
  return d;
}

std::string Hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return "scalar";
    case Kernel::kAvx2x8:
      return "AVX2 x8";
    case Kernel::kAvx512x8:
      return "AVX-512 x8";
    case Kernel::kAvx512x16:
      return "AVX-512 x16";
  }
  return "?";
}

std::size_t KernelWidth(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return 1;
    case Kernel::kAvx2x8:
    case Kernel::kAvx512x8:
      return 8;
    case Kernel::kAvx512x16:
      return 16;
  }
  return 1;
}

Lanes Lanes::Best() {
  Lanes l;
  if (Supported(Kernel::kAvx512x16)) {
    l.kernels_ = {Kernel::kScalar, Kernel::kAvx512x8, Kernel::kAvx512x16};
  } else if (Supported(Kernel::kAvx2x8)) {
    l.kernels_ = {Kernel::kScalar, Kernel::kAvx2x8};
  } else {
    l.kernels_ = {Kernel::kScalar};
  }
  for (Kernel k : l.kernels_) l.width_ = std::max(l.width_, KernelWidth(k));
  return l;
}

Lanes Lanes::Only(Kernel k) {
  Lanes l;
  l.kernels_ = {k};
  l.width_ = KernelWidth(k);
  return l;
}

Kernel Lanes::For(std::size_t k) const {
  Kernel best = kernels_.front();
  double least = -1;
  for (Kernel kernel : kernels_) {
    if (kernel != Kernel::kScalar && KernelWidth(kernel) < k) continue;
    const double cost = StepCost(kernel, k);
    if (least < 0 || cost < least) {
      best = kernel;
      least = cost;
    }
  }
  return best;
}

base::Error HashAll(std::span<const std::span<const std::uint8_t>> in, std::span<Digest> out, const Lanes& lanes) {
  if (out.size() != in.size())
    return base::Error::WithCode(base::ErrorCode::kInvalidInput, "md5::HashAll: as many digests as buffers");
  std::vector<Job> jobs(lanes.Width());
  std::vector<std::size_t> which;  // the buffer of each busy lane
  std::size_t next = 0;
  while (next < in.size() || !which.empty()) {
    while (which.size() < lanes.Width() && next < in.size()) {
      jobs[which.size()].Start(in[next]);
      which.push_back(next++);
    }
    const std::size_t n = Step(which.size(), [&](std::size_t i) -> Job& { return jobs[i]; }, lanes, SIZE_MAX);
    for (std::size_t i = 0; i < which.size();) {
      if (!jobs[i].Advance(n)) {
        ++i;
        continue;
      }
      out[which[i]] = jobs[i].Result();
      // The last busy lane takes this one's place.
      jobs[i] = jobs[which.size() - 1];
      which[i] = which.back();
      which.pop_back();
    }
  }
  return {};
}

// ---- Batcher ----

namespace {

// What a caller's thread is doing, in its Caller's `role`.
enum Role : int {
  kPassive,  // sleeping until its digest is ready
  kWantRun,  // awake, to take over the running of its batch at the next step
  kRun,      // handed the running of its batch
  kWatch,    // sleeping until its paused batch's deadline, then running it
  kDone,     // its digest is ready
};

// What hashing a buffer alone costs, roughly, per block (about 650 MB/s).
constexpr std::chrono::nanoseconds kAloneBlock{100};

}  // namespace

struct Batcher::Caller {
  Job job;
  Digest digest{};
  Batch* batch = nullptr;
  // Changed with the lock held; read without it while spinning.
  std::atomic<int> role{kPassive};
  std::condition_variable cv;
  base::Clock::TimePoint wait_until{};  // how long it may wait for lanes to fill
  bool own_done = false;                // its digest is ready while it runs the batch
};

struct Batcher::Batch {
  std::vector<Caller*> active;   // in the lanes
  std::vector<Caller*> joining;  // to take free lanes at the next step
  Caller* takeover = nullptr;    // the newest caller, to run the batch from the next step
  bool paused = false;           // nobody runs it until `watcher` wakes or a caller joins
  Caller* watcher = nullptr;
  base::Clock::TimePoint resume_at{};
  std::size_t Load() const { return active.size() + joining.size(); }
};

Batcher::Batcher(Lanes lanes, base::Clock& clock) : lanes_(std::move(lanes)), clock_(clock) {}
Batcher::~Batcher() = default;

Digest Batcher::Hash(std::span<const std::uint8_t> data, Fill fill) {
  if (data.size() < kAloneBelow || lanes_.Width() == 1) {
    {
      std::lock_guard lock(mu_);
      ++stats_.buffers;
      ++stats_.alone;
    }
    return lanes_.Width() == 1 ? OneBuffer(data) : Scalar(data);
  }
  Caller self;
  self.job.Start(data);
  std::unique_lock lock(mu_);
  self.wait_until = clock_.Now();
  if (fill == Fill::kMayWait) self.wait_until += kAloneBlock * static_cast<std::int64_t>(data.size() / 64);
  ++stats_.buffers;
  Batch* fullest = nullptr;
  for (const auto& b : batches_) {
    if (b->Load() < lanes_.Width() && (fullest == nullptr || b->Load() > fullest->Load())) fullest = b.get();
  }
  if (fullest == nullptr) {
    ++stats_.batches;
    batches_.push_back(std::make_unique<Batch>());
    self.batch = batches_.back().get();
    self.batch->active.push_back(&self);
    Run(self, lock);
  } else if (fullest->paused) {
    // Nobody runs it: this caller does, at once.
    self.batch = fullest;
    fullest->joining.push_back(&self);
    fullest->paused = false;
    if (Caller* w = std::exchange(fullest->watcher, nullptr)) w->role.store(kPassive);
    Run(self, lock);
  } else {
    self.batch = fullest;
    fullest->joining.push_back(&self);
    if (Caller* earlier = fullest->takeover) {
      earlier->role.store(kPassive);
      earlier->cv.notify_one();
    }
    fullest->takeover = &self;
    self.role.store(kWantRun);
    Wait(self, lock);
  }
  return self.digest;
}

// With the lock held, until the caller's digest is ready and it runs no batch.
void Batcher::Wait(Caller& self, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    switch (self.role.load()) {
      case kDone:
        return;
      case kRun:
        Run(self, lock);
        return;
      case kWantRun:
        // The running caller hands over within one step: spin a little before sleeping.
        lock.unlock();
        for (int i = 0; i < 4000 && self.role.load() == kWantRun; ++i) __builtin_ia32_pause();
        lock.lock();
        if (self.role.load() == kWantRun) self.cv.wait(lock);
        break;
      case kWatch:
        if (!clock_.WaitUntil(self.cv, lock, self.batch->resume_at) && self.role.load() == kWatch) {
          self.batch->paused = false;
          self.batch->watcher = nullptr;
          self.role.store(kRun);
        }
        break;
      default:
        self.cv.wait(lock);
        break;
    }
  }
}

// With the lock held, until the caller's digest is ready and it runs no batch.
void Batcher::Run(Caller& self, std::unique_lock<std::mutex>& lock) {
  Batch* batch = self.batch;
  self.role.store(kRun);
  for (;;) {
    for (Caller* c : batch->joining) batch->active.push_back(c);
    batch->joining.clear();
    if (Caller* next = batch->takeover; next != nullptr && next != &self) {
      batch->takeover = nullptr;
      ++stats_.takeovers;
      next->role.store(kRun);
      next->cv.notify_one();
      if (self.own_done) return;
      self.role.store(kPassive);
      Wait(self, lock);
      return;
    }
    batch->takeover = nullptr;
    if (batch->active.empty()) {
      std::erase_if(batches_, [&](const std::unique_ptr<Batch>& b) { return b.get() == batch; });
      return;
    }
    const std::size_t k = batch->active.size();
    if (k < lanes_.Width()) {
      // Wait for more buffers while every one in the lanes may still wait.
      base::Clock::TimePoint until = batch->active.front()->wait_until;
      Caller* watcher = batch->active.front();
      for (Caller* c : batch->active) {
        if (c->wait_until < until) {
          until = c->wait_until;
          watcher = c;
        }
      }
      if (clock_.Now() < until) {
        ++stats_.pauses;
        batch->paused = true;
        batch->resume_at = until;
        if (!self.own_done) watcher = &self;
        batch->watcher = watcher;
        watcher->role.store(kWatch);
        if (watcher != &self) {
          watcher->cv.notify_one();
          return;
        }
        Wait(self, lock);
        return;
      }
    }
    lock.unlock();
    const std::size_t n = Step(k, [&](std::size_t i) -> Job& { return batch->active[i]->job; }, lanes_, kStepBlocks);
    lock.lock();
    ++stats_.steps_by_lanes[k];
    stats_.blocks_by_lanes[k] += n;
    std::vector<Caller*>& active = batch->active;
    for (std::size_t i = 0; i < active.size();) {
      Caller* c = active[i];
      if (!c->job.Advance(n)) {
        ++i;
        continue;
      }
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      c->digest = c->job.Result();
      if (c == &self) {
        self.own_done = true;
      } else {
        c->role.store(kDone);
        c->cv.notify_one();  // with the lock held, so `c` is still there
      }
    }
  }
}

Batcher::Stats Batcher::TakeStats() {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  stats_ = {};
  return s;
}

Batcher& Chunks() {
  // Never freed: threads that hash may outlive the exit's destructors.
  static Batcher* chunks = new Batcher();
  return *chunks;
}

}  // namespace md5
