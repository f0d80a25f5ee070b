// The MD5 kernels on one core: MB/s for 1, 4, 8 and 16 buffers at once, against OpenSSL's MD5
// one buffer at a time, and the kernel this processor's lanes choose for each number of
// buffers in a step.
//
//   md5_benchmark [buffer_mib=4] [seconds_per_case=0.5]
//
// Times are the CPU time of the one thread that hashes, so that other work on the machine
// slows a case without changing its figure much. Also printed: what a step costs on each
// kernel in blocks of the scalar kernel (the table the lanes choose by), and what a lone
// buffer costs through the batcher that the chunk uploads share.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "shared/md5/md5.h"

namespace {

double ThreadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `round` (which hashes `bytes`) until `seconds` of CPU have passed; MB/s.
double Rate(std::size_t bytes, double seconds, const std::function<void()>& round) {
  round();  // warm
  const double start = ThreadSeconds();
  std::size_t rounds = 0;
  double used = 0;
  do {
    round();
    ++rounds;
    used = ThreadSeconds() - start;
  } while (used < seconds);
  return static_cast<double>(bytes * rounds) / used / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 4;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  const std::size_t size = mib << 20;
  std::vector<std::vector<std::uint8_t>> buffers(16, std::vector<std::uint8_t>(size));
  std::mt19937 gen(1);
  for (auto& b : buffers)
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());

  const md5::Kernel all[] = {md5::Kernel::kScalar, md5::Kernel::kAvx2x8, md5::Kernel::kAvx512x8,
                             md5::Kernel::kAvx512x16};
  std::printf("kernels this processor runs:");
  for (md5::Kernel k : all)
    if (md5::Supported(k)) std::printf(" %s;", md5::KernelName(k));
  const md5::Lanes best = md5::Lanes::Best();
  std::printf("\nlanes chosen (widest %zu), by buffers in a step:", best.Width());
  for (std::size_t k = 1; k <= best.Width(); ++k) std::printf(" %zu: %s;", k, md5::KernelName(best.For(k)));
  std::printf("\n\nMB/s on one core, %zu MiB buffers:\n", mib);
  std::printf("%-8s %12s %12s", "buffers", "OpenSSL 1x1", "best lanes");
  for (md5::Kernel k : all)
    if (md5::Supported(k)) std::printf(" %12s", md5::KernelName(k));
  std::printf("\n");
  for (std::size_t count : {1, 4, 8, 16}) {
    std::vector<std::span<const std::uint8_t>> in(buffers.begin(), buffers.begin() + static_cast<long>(count));
    std::vector<md5::Digest> out(count);
    const std::size_t bytes = count * size;
    const double openssl = Rate(bytes, seconds, [&] {
      for (std::size_t i = 0; i < count; ++i) out[i] = md5::OneBuffer(in[i]);
    });
    std::printf("%-8zu %12.0f %12.0f", count, openssl,
                Rate(bytes, seconds, [&] { md5::HashAll(in, out, best); }));
    for (md5::Kernel k : all) {
      if (!md5::Supported(k)) continue;
      const md5::Lanes only = md5::Lanes::Only(k);
      std::printf(" %12.0f", Rate(bytes, seconds, [&] { md5::HashAll(in, out, only); }));
    }
    std::printf("   (x%.2f of OpenSSL)\n", Rate(bytes, seconds, [&] { md5::HashAll(in, out, best); }) / openssl);
  }

  // The cost of a step on each kernel in scalar blocks: a full-width step over small buffers
  // that stay in the cache, against the scalar kernel over one.
  std::printf("\nstep cost in blocks of the scalar kernel (64 KiB per buffer, cached):");
  const std::size_t small = 64 << 10;
  std::vector<std::span<const std::uint8_t>> cached;
  for (auto& b : buffers) cached.emplace_back(b.data(), small);
  std::vector<md5::Digest> out(16);
  const double scalar = Rate(small, seconds, [&] { md5::HashAll(std::span(cached).first(1), std::span(out).first(1), md5::Lanes::Only(md5::Kernel::kScalar)); });
  for (md5::Kernel k : all) {
    if (!md5::Supported(k) || k == md5::Kernel::kScalar) continue;
    const std::size_t w = md5::KernelWidth(k);
    const md5::Lanes only = md5::Lanes::Only(k);
    const double rate = Rate(w * small, seconds, [&] { md5::HashAll(std::span(cached).first(w), std::span(out).first(w), only); });
    std::printf(" %s %.2f;", md5::KernelName(k), static_cast<double>(w) * scalar / rate);
  }

  // A buffer alone in the batcher: it waits for company as long as hashing it alone takes,
  // then is hashed step by step on the scalar kernel.
  md5::Batcher batcher;
  const std::span<const std::uint8_t> one(buffers[0]);
  const double openssl_one = Rate(size, seconds, [&] { (void)md5::OneBuffer(one); });
  std::printf("\n\na lone %zu MiB buffer: OpenSSL %.0f MB/s of CPU;", mib, openssl_one);
  for (md5::Fill fill : {md5::Fill::kMayWait, md5::Fill::kNow}) {
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    const double rate = Rate(size, seconds, [&] {
      (void)batcher.Hash(one, fill);
      ++rounds;
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf(" batcher (%s) %.0f MB/s of CPU (x%.2f), %.1f ms from call to digest;",
                fill == md5::Fill::kMayWait ? "may wait" : "now", rate, rate / openssl_one, 1e3 * wall);
  }
  std::printf("\n");
  return 0;
}
