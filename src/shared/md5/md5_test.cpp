#include "shared/md5/md5.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

namespace md5 {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Every kernel this processor runs, alone, and the set chosen for it.
std::vector<std::pair<std::string, Lanes>> AllLanes() {
  std::vector<std::pair<std::string, Lanes>> out;
  for (Kernel k : {Kernel::kScalar, Kernel::kAvx2x8, Kernel::kAvx512x8, Kernel::kAvx512x16}) {
    if (Supported(k)) out.emplace_back(KernelName(k), Lanes::Only(k));
  }
  out.emplace_back("best", Lanes::Best());
  return out;
}

TEST(Md5, KnownDigests) {
  // The test suite of the MD5 definition.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [name, lanes] : AllLanes()) {
    std::vector<std::span<const std::uint8_t>> in;
    for (const auto& c : cases) in.push_back(Bytes(c.first));
    std::vector<Digest> out(in.size());
    ASSERT_FALSE(HashAll(in, out, lanes));
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(Hex(out[i]), cases[i].second) << name << " of \"" << cases[i].first << "\"";
      EXPECT_EQ(Hex(OneBuffer(in[i])), cases[i].second);
    }
  }
}

// A call with more or fewer digests than buffers is refused as a whole: an error the caller
// can tell apart, not an exception that ends a process built without handlers, and no digest
// written.
TEST(Md5, HashAllRefusesAsManyDigestsAsBuffersOnly) {
  const std::string a = "abc", b = "message digest";
  const std::vector<std::span<const std::uint8_t>> in = {Bytes(a), Bytes(b)};
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    std::vector<Digest> out(n, Digest{});
    const base::Error err = HashAll(in, out, Lanes::Only(Kernel::kScalar));
    EXPECT_TRUE(err.Is(base::ErrorCode::kInvalidInput)) << n << " digests: " << err.Text();
    for (const Digest& d : out) EXPECT_EQ(d, Digest{}) << n << " digests";
  }
}

// Lengths around the edges of a block and of the padding (55, 56 and 63 bytes in the last
// block), at every alignment within a word and some beyond, each buffer in a lane of its own
// beside buffers of other lengths.
TEST(Md5, LengthsAroundBlockEdgesAtEveryAlignment) {
  std::vector<std::size_t> lengths;
  for (std::size_t blocks : {0, 1, 2, 3, 16, 257}) {
    for (int d = -9; d <= 9; ++d) {
      const long n = static_cast<long>(blocks * 64) + d;
      if (n >= 0) lengths.push_back(static_cast<std::size_t>(n));
      const long pad = static_cast<long>(blocks * 64) + 56 + d;
      if (pad >= 0 && d >= -2 && d <= 2) lengths.push_back(static_cast<std::size_t>(pad));
    }
  }
  const auto data = Random(257 * 64 + 128, 1);
  for (const auto& [name, lanes] : AllLanes()) {
    for (std::size_t align : {0, 1, 2, 3, 5, 31, 63}) {
      std::vector<std::span<const std::uint8_t>> in;
      for (std::size_t n : lengths) in.emplace_back(data.data() + align, n);
      std::vector<Digest> out(in.size());
      ASSERT_FALSE(HashAll(in, out, lanes));
      for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], OneBuffer(in[i])) << name << ", " << in[i].size() << " bytes at alignment " << align;
    }
  }
}

// Every number of buffers from 1 to 17 at once (every lane count, and one more than the
// widest kernel has), of random lengths and places, so that lanes are left and refilled at
// every step.
TEST(Md5, EveryLaneCountWithRandomData) {
  const auto data = Random(1 << 20, 2);
  std::mt19937 gen(3);
  for (const auto& [name, lanes] : AllLanes()) {
    for (std::size_t count = 1; count <= 17; ++count) {
      for (int round = 0; round < 4; ++round) {
        std::vector<std::span<const std::uint8_t>> in;
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t n = gen() % (round == 0 ? 200 : 70000);
          const std::size_t at = gen() % (data.size() - n);
          in.emplace_back(data.data() + at, n);
        }
        std::vector<Digest> out(in.size());
        ASSERT_FALSE(HashAll(in, out, lanes));
        for (std::size_t i = 0; i < in.size(); ++i)
          ASSERT_EQ(out[i], OneBuffer(in[i])) << name << ", " << count << " buffers, #" << i << " of " << in[i].size();
      }
    }
  }
}

TEST(Md5, TheBestLanesTakeOneBufferOnTheScalarKernelAndManyOnTheWidest) {
  const Lanes best = Lanes::Best();
  EXPECT_EQ(best.For(1), Kernel::kScalar);
  if (Supported(Kernel::kAvx512x16)) {
    EXPECT_EQ(best.Width(), 16u);
    EXPECT_EQ(best.For(16), Kernel::kAvx512x16);
  } else if (Supported(Kernel::kAvx2x8)) {
    EXPECT_EQ(best.Width(), 8u);
    EXPECT_EQ(best.For(8), Kernel::kAvx2x8);
  } else {
    EXPECT_EQ(best.Width(), 1u);
  }
  for (std::size_t k = 1; k <= best.Width(); ++k)
    EXPECT_TRUE(best.For(k) == Kernel::kScalar || KernelWidth(best.For(k)) >= k) << k;
}

// Threads hashing at once share batches; every digest is its own buffer's.
TEST(Md5, BatcherGivesEachConcurrentCallerItsOwnDigest) {
  const auto data = Random(8 << 20, 4);
  for (const auto& [name, lanes] : AllLanes()) {
    Batcher batcher(lanes);
    constexpr int kThreads = 40, kEach = 6;
    std::vector<std::vector<std::span<const std::uint8_t>>> in(kThreads);
    std::mt19937 gen(5);
    for (auto& mine : in) {
      for (int i = 0; i < kEach; ++i) {
        const std::size_t n = Batcher::kAloneBelow / 2 + gen() % (3 * Batcher::kAloneBelow);
        mine.emplace_back(data.data() + gen() % (data.size() - n), n);
      }
    }
    std::vector<std::vector<Digest>> out(kThreads, std::vector<Digest>(kEach));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) out[t][i] = batcher.Hash(in[t][i]);
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(out[t][i], OneBuffer(in[t][i])) << name << ", thread " << t << " #" << i;
    const Batcher::Stats stats = batcher.TakeStats();
    EXPECT_EQ(stats.buffers, static_cast<std::uint64_t>(kThreads * kEach));
    if (lanes.Width() > 1) {
      std::uint64_t shared = 0;
      for (std::size_t k = 2; k < stats.steps_by_lanes.size(); ++k) shared += stats.steps_by_lanes[k];
      EXPECT_GT(shared, 0u) << name << ": no step ran more than one buffer";
      EXPECT_GT(stats.alone, 0u);
    }
  }
}

TEST(Md5, ALoneBufferInTheBatcherIsHashedInLanes) {
  const auto data = Random(3 * Batcher::kAloneBelow + 7, 6);
  Batcher batcher;
  EXPECT_EQ(batcher.Hash(data), OneBuffer(data));
  const Batcher::Stats stats = batcher.TakeStats();
  EXPECT_EQ(stats.buffers, 1u);
  if (Lanes::Best().Width() > 1) {
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_GT(stats.steps_by_lanes[1], 0u);
  }
}

// Buffers that arrive while the first one waits for companions (no longer than hashing it
// alone would take) all go through the lanes together.
TEST(Md5, BuffersArrivingWhileTheFirstWaitsShareItsLanes) {
  if (Lanes::Best().Width() == 1) GTEST_SKIP() << "no SIMD lanes on this processor";
  base::FakeClock clock;
  Batcher batcher(Lanes::Best(), clock);
  const auto data = Random(5 << 20, 7);
  constexpr int kCallers = 5;
  std::vector<std::span<const std::uint8_t>> in;
  for (int i = 0; i < kCallers; ++i) in.emplace_back(data.data() + i * 1001, (1 << 20) + i * 64 + i);
  std::vector<Digest> out(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { out[i] = batcher.Hash(in[i]); });
    // Each newcomer runs the paused batch, finds it still short of lanes and waits in turn.
    clock.AwaitSleepers(static_cast<std::size_t>(i + 1));
  }
  clock.Advance(std::chrono::seconds(1));
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(out[i], OneBuffer(in[i])) << i;
  const Batcher::Stats stats = batcher.TakeStats();
  EXPECT_EQ(stats.batches, 1u);
  // All five in the lanes until the shortest (1 MiB, 16,384 blocks) was done.
  EXPECT_GE(stats.blocks_by_lanes[kCallers], 16384u);
}

// A buffer alone waits for companions only as long as hashing it alone would take.
TEST(Md5, ALoneBufferWaitsNoLongerThanHashingItAlone) {
  if (Lanes::Best().Width() == 1) GTEST_SKIP() << "no SIMD lanes on this processor";
  base::FakeClock clock;
  Batcher batcher(Lanes::Best(), clock);
  const auto data = Random(1 << 20, 8);
  auto done = std::async(std::launch::async, [&] { return batcher.Hash(data); });
  clock.AwaitSleepers(1);
  // 16,384 blocks at 100 ns each, the most it may wait.
  clock.Advance(std::chrono::microseconds(1638));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::microseconds(2));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), OneBuffer(data));
  const Batcher::Stats stats = batcher.TakeStats();
  EXPECT_EQ(stats.pauses, 1u);
  EXPECT_EQ(stats.blocks_by_lanes[1], 16384u + 1);
}

// A caller that hashes its buffers one after another does not wait for company.
TEST(Md5, ABufferThatMayNotWaitRunsAtOnce) {
  base::FakeClock clock;
  Batcher batcher(Lanes::Best(), clock);
  const auto data = Random(1 << 20, 9);
  EXPECT_EQ(batcher.Hash(data, Fill::kNow), OneBuffer(data));  // the clock never moves
  EXPECT_EQ(batcher.TakeStats().pauses, 0u);
}

}  // namespace
}  // namespace md5
