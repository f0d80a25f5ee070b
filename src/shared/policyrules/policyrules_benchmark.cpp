// Evaluations per second of a typical job policy on realistic file facts.
//
//   ninja -C build/<dir> policyrules_benchmark && build/<dir>/src/shared/policyrules/policyrules_benchmark
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "shared/policyrules/policyrules.h"
#include "shared/policyrules/test_util.h"

namespace policyrules {
namespace {

using testing::Operand;
using testing::Operator;
using testing::PolicyText;

// A fixed now for the fake clocks, so each fact has the same ages on every run.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86400;

// (folder included and not excluded) and name in list and size >= 1 MB and (not read for 90
// days or not written for 180 days): 6 operands and 5 operators.
Policy TypicalPolicy() {
  // In postfix order, the first three components form the folder test, then name and size join by
  // "and", and the two ages join by "or" before the last "and". Size criteria count kilobytes, so
  // "1024" is 1 MB.
  Policy p;
  const base::Error err = p.UnmarshalJSON(PolicyText({
      Operand("directoryPath", "includes", "/Projects"),
      Operand("path", "excludes", "/projects/scratch"),
      Operator("and"),
      Operand("fileName", "match", "*.iso,*.vmdk,*.bak,*.mp4,*.tar.gz,backup-*"),
      Operator("and"),
      Operand("fileSize", "greaterThanOrEqualTo", "1024"),
      Operator("and"),
      Operand("accessAge", "greaterThanOrEqualTo", "90"),
      Operand("modificationAge", "greaterThanOrEqualTo", "180"),
      Operator("or"),
      Operator("and"),
  }));
  // A policy that did not decode would leave nothing to measure, so the run stops.
  if (err) std::abort();
  return p;
}

std::vector<FileMetaData> RealisticFacts() {
  const char* folders[] = {"/projects/2023/q4/video",       "/Projects/archive/backups/db", "/projects/scratch/tmp",
                           "/home/alice/Documents/reports", "/projects/2021/q1/renders/final", "/projects"};
  const char* names[] = {"render-0042.mp4", "backup-2023-11-02.tar.gz", "notes.txt", "disk.vmdk",
                         "Quarterly Report (final).docx", "image.iso", "a.bak", "README"};
  std::vector<FileMetaData> facts;
  // 64 facts. Folders repeat every 6, and names visit all 8 because 5 and 8 share no factor. Sizes
  // run from 256 B up to 2^31 B, and ages are whole days below 200 and 400. For i = 1:
  // "/Projects/archive/backups/db", "image.iso", 512 B, read 7 and written 13 days before kNow.
  for (int i = 0; i < 64; ++i) {
    facts.push_back({.FolderPath = folders[i % 6],
                     .FileName = names[(i * 5) % 8],
                     .FileSize = std::uint64_t(1) << (8 + i % 24),
                     .AccessTime = kNow - (i * 7 % 200) * kDay,
                     .ModifiedTime = kNow - (i * 13 % 400) * kDay});
  }
  return facts;
}

void BM_EvaluateTypicalPolicy(benchmark::State& state) {
  const Policy policy = TypicalPolicy();
  const std::vector<FileMetaData> facts = RealisticFacts();
  base::FakeClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  // i walks the facts round and round; selected counts evaluations that chose their file.
  std::size_t i = 0, selected = 0;
  for (auto _ : state) {
    auto r = policy.Evaluate(facts[i++ % facts.size()], clock);
    // An evaluation error counts as not selected through value_or(false).
    selected += r.value_or(false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  // The share of evaluations that selected their file, which shows the mix the facts produce.
  state.counters["selected%"] = 100.0 * double(selected) / double(state.iterations());
}
BENCHMARK(BM_EvaluateTypicalPolicy);

// Files that pass every rule, so that no short cut applies.
void BM_EvaluateTypicalPolicyAllSelected(benchmark::State& state) {
  const Policy policy = TypicalPolicy();
  std::vector<FileMetaData> facts = RealisticFacts();
  // Each field is set to pass its rule. The folder lies under /Projects, as folders compare
  // without case, and not under /projects/scratch. The name matches *.mp4, the size is 1 GB, and
  // 400 days exceeds both age limits.
  for (FileMetaData& f : facts) {
    f.FolderPath = "/projects/2023/q4/video";
    f.FileName = "render-0042.mp4";
    f.FileSize = 1 << 30;
    f.AccessTime = kNow - 400 * kDay;
    f.ModifiedTime = kNow - 400 * kDay;
  }
  base::FakeClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = policy.Evaluate(facts[i++ % facts.size()], clock);
    // An unselected file ends the run with an error, since its timing would then include a short
    // cut.
    if (!r.value_or(false)) state.SkipWithError("file not selected");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTypicalPolicyAllSelected);

// The same with the system clock read on every evaluation, as in a running job.
void BM_EvaluateTypicalPolicyRealClock(benchmark::State& state) {
  const Policy policy = TypicalPolicy();
  std::vector<FileMetaData> facts = RealisticFacts();
  std::size_t i = 0;
  for (auto _ : state) {
    // Without a clock argument, Evaluate reads base::Clock::Real() each call, so ages are counted
    // to the real now and not to kNow.
    auto r = policy.Evaluate(facts[i++ % facts.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTypicalPolicyRealClock);

// Each operand through the rule functions instead of the compiled policy: the cost that
// compiling saves.
void BM_EvaluateOperandsOneByOne(benchmark::State& state) {
  const Policy policy = TypicalPolicy();
  const std::vector<FileMetaData> facts = RealisticFacts();
  base::FakeClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  std::size_t i = 0;
  for (auto _ : state) {
    const FileMetaData& f = facts[i++ % facts.size()];
    // Operators are skipped and no results are combined, so this times the rule functions alone on
    // each operand.
    for (const RuleComponent& c : policy.Components()) {
      if (const RuleOperand* o = c.Operand()) {
        auto r = o->Evaluate(f, clock);
        benchmark::DoNotOptimize(r);
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateOperandsOneByOne);

void BM_DecodeTypicalPolicy(benchmark::State& state) {
  // The text is the typical policy's own encoding, so every decode succeeds.
  const std::string text = TypicalPolicy().MarshalJSON().value();
  for (auto _ : state) {
    // A fresh Policy each time, so the cost includes the constructor's compile of the empty list
    // as well as decoding, validation and the final compile.
    Policy p;
    benchmark::DoNotOptimize(p.UnmarshalJSON(text));
  }
}
BENCHMARK(BM_DecodeTypicalPolicy);

}  // namespace
}  // namespace policyrules

BENCHMARK_MAIN();
