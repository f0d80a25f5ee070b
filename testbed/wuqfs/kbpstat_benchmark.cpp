// The hot attribute path of the walk: reading velmark.kbpstat of each file on a wuqfs mount,
// against a plain stat of the same file and a read of a stored attribute.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "wuqfs_mount.h"

namespace {

// The mount and the 256 file paths that all benchmarks share.
struct Files {
  std::unique_ptr<wuqfs::testing::WuqfsMount> mount;
  std::vector<std::string> paths;
};

Files& Shared() {
  // This static is set up on first use, once, even when eight threads call Shared together. If the
  // mount cannot start, the run aborts.
  static Files files = [] {
    Files f;
    auto m = wuqfs::testing::WuqfsMount::Start({});
    if (!m) {
      std::fprintf(stderr, "mount failed: %s\n", m.error().Text().c_str());
      std::abort();
    }
    f.mount = std::move(*m);
    // Each file gets four data bytes and a 15-byte stored attribute, so all three benchmarks hit
    // the same files.
    for (int i = 0; i < 256; ++i) {
      std::string p = f.mount->VolumePath("VOL1") + "/f" + std::to_string(i);
      std::ofstream(p) << "data";
      setxattr(p.c_str(), ".cbvsig", "signature-bytes", 15, 0);
      f.paths.push_back(p);
    }
    return f;
  }();
  return files;
}

void BM_Stat(benchmark::State& state) {
  auto& f = Shared();
  // The counter is local to each thread and wraps with modulo 256, so each thread cycles through
  // every file in turn.
  std::size_t i = 0;
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(f.paths[i++ % f.paths.size()].c_str(), &st));
}

void BM_ReadKbpstat(benchmark::State& state) {
  auto& f = Shared();
  std::size_t i = 0;
  // 336 bytes is kKbpstatSize, the full version-2 record, so each read fits whole.
  char buf[336];
  for (auto _ : state)
    benchmark::DoNotOptimize(getxattr(f.paths[i++ % f.paths.size()].c_str(), "velmark.kbpstat", buf, sizeof buf));
}

void BM_ReadStoredAttribute(benchmark::State& state) {
  auto& f = Shared();
  std::size_t i = 0;
  // 64 bytes is enough for the 15-byte value stored by Shared.
  char buf[64];
  for (auto _ : state)
    benchmark::DoNotOptimize(getxattr(f.paths[i++ % f.paths.size()].c_str(), ".cbvsig", buf, sizeof buf));
}

BENCHMARK(BM_Stat);
BENCHMARK(BM_ReadKbpstat);
// The same kbpstat read, run by eight threads at once against one mount.
BENCHMARK(BM_ReadKbpstat)->Threads(8);
BENCHMARK(BM_ReadStoredAttribute);

}  // namespace

BENCHMARK_MAIN();
