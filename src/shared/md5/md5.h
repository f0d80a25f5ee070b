// shared/md5/md5.h: MD5 of many buffers at once, in the processor's SIMD lanes.
//
// MD5 is one long chain of dependent steps per buffer, so one buffer keeps one core's adders
// waiting on each other; several buffers side by side in the lanes of a vector register cost
// hardly more per step than one. The kernels are picked once, at run time, from what the
// processor has: 16 lanes of 32 bits in AVX-512 registers (and 8 in its 256-bit ones), or 8
// in AVX2 registers; without AVX2, every buffer is hashed alone by OpenSSL's MD5. Digests are
// the standard MD5 of each buffer, whatever its length, alignment or the lanes it went through.
//
// `Batcher` is the one place where concurrent callers' buffers meet: each caller blocks in
// Hash() while its buffer shares the lanes with whatever else is being hashed at that moment,
// and its own thread helps run the lanes. No caller waits for others to arrive; see Batcher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace md5 {

using Digest = std::array<std::uint8_t, 16>;

// The digest of one buffer by OpenSSL's one-buffer MD5 (EVP_md5), or by the scalar kernel
// where OpenSSL offers no MD5.
Digest OneBuffer(std::span<const std::uint8_t> data);

// The digest as 32 lower-case hexadecimal digits.
std::string Hex(const Digest& d);

// A way of running the MD5 block function over several buffers at once.
enum class Kernel {
  kScalar,     // one buffer at a time, in general-purpose registers
  kAvx2x8,     // 8 lanes, AVX2
  kAvx512x8,   // 8 lanes, 256-bit registers with the AVX-512 rotate and three-input logic
  kAvx512x16,  // 16 lanes, AVX-512
};
const char* KernelName(Kernel k);
std::size_t KernelWidth(Kernel k);
// Whether this processor runs the kernel.
bool Supported(Kernel k);

// The kernels one hasher uses, and which of them runs a step of k buffers.
class Lanes {
 public:
  // The fastest set this processor runs: AVX-512 (16 and 8 lanes), else AVX2 (8), else none.
  static Lanes Best();
  // One kernel alone (every step of up to its width runs on it), for tests and benchmarks.
  static Lanes Only(Kernel k);

  // The most buffers one step takes: 16, 8, or 1 when only the scalar kernel is there.
  std::size_t Width() const { return width_; }
  // The kernel that hashes a step of k buffers (1 <= k <= Width()) at the least cost: the
  // scalar one, one buffer after another, below a few buffers; a wider one above.
  Kernel For(std::size_t k) const;

 private:
  Lanes() = default;
  std::vector<Kernel> kernels_;
  std::size_t width_ = 1;
};

// Hashes every buffer of `in` into the same place of `out`, in lanes of up to lanes.Width()
// buffers; a buffer leaves its lane when it is done and the next one takes it. An `out` of
// another size than `in` is the error kInvalidInput, and nothing is hashed.
base::Error HashAll(std::span<const std::span<const std::uint8_t>> in, std::span<Digest> out, const Lanes& lanes);

// Whether a buffer may wait for others to fill the lanes (see Batcher). A caller with more
// buffers of its own to hash one after another gains nothing by waiting: kNow.
enum class Fill { kMayWait, kNow };

// Hashes the buffers of any number of threads together.
//
// A caller's buffer joins a batch of at most lanes.Width() buffers: the fullest batch with a
// free lane, or a batch of its own when every batch is full. A batch runs in steps of at most
// kStepBlocks blocks per buffer; between steps, buffers that are done leave (their callers
// return) and new ones take the free lanes, so a buffer waits at most one step to start. The
// batch is run by one of its callers' threads: the one that arrived last takes over at the
// next step (it is awake; the others sleep until their digest is ready), and a caller whose
// own buffer is done keeps running the batch's steps only while nobody newer has arrived. So
// no thread of its own is needed, and every thread that hashes is one that waits for a hash.
// A batch with free lanes waits for more buffers (nobody runs it meanwhile) as long as every
// buffer in it may still wait: a buffer may wait, in all, as long as hashing it alone would
// take (kMayWait), or not at all (kNow). A buffer still alone then runs on the scalar kernel,
// step by step, at the cost of hashing it alone. Buffers shorter than kAloneBelow are always
// hashed alone, on their caller's thread.
class Batcher {
 public:
  static constexpr std::size_t kStepBlocks = 256;         // 16 KiB of each buffer per step
  static constexpr std::size_t kAloneBelow = 256 * 1024;  // bytes

  explicit Batcher(Lanes lanes = Lanes::Best(), base::Clock& clock = base::Clock::Real());
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  Digest Hash(std::span<const std::uint8_t> data, Fill fill = Fill::kMayWait);

  // How the buffers hashed so far went: in steps of how many buffers, and how many steps.
  struct Stats {
    std::array<std::uint64_t, 17> steps_by_lanes{};   // [k]: steps that ran k buffers
    std::array<std::uint64_t, 17> blocks_by_lanes{};  // [k]: blocks of each buffer in those steps
    std::uint64_t buffers = 0, alone = 0, batches = 0, takeovers = 0, pauses = 0;
  };
  Stats TakeStats();

 private:
  struct Caller;
  struct Batch;
  void Run(Caller& self, std::unique_lock<std::mutex>& lock);
  void Wait(Caller& self, std::unique_lock<std::mutex>& lock);

  const Lanes lanes_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Batch>> batches_;
  Stats stats_;
};

// The process's hasher of chunks: every chunk checksum of the agent and its tools is computed
// here, so that the chunks in flight at once share the lanes.
Batcher& Chunks();

}  // namespace md5
