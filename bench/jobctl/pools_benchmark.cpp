// Starting and stopping the seven worker pools at their default sizes (10,000 directory
// workers among them): wall time per start+stop, and the peak resident memory of the process.
// Then files queued on FileQ by one walking thread and taken by the default 50 file workers,
// through the file dispatcher, whose work is nothing: the context switches of the process per
// file, the hand-offs' cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <fcntl.h>

#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "shared/qlog/qlog.h"

namespace {

void BM_StartStopDefaultPools(benchmark::State& state) {
  for (auto _ : state) {
    base::StopSignal quit;
    base::WaitGroup wg;
    auto entry_work = std::make_unique<base::Chan<agents::JobRequest>>(10);
    base::Chan<agents::PXTFileRequest> pxt(1);
    base::Chan<agents::RenameFileEFL> rename(1);
    base::Chan<agents::TTLRequest> ttl(1);
    base::Chan<agents::DirProcessRequest> dir(1);
    agents::Dispatcher d(agents::PoolSizes{}, {entry_work.get(), &pxt, &rename, &ttl, &dir}, agents::Stages{}, quit, wg);
    auto t0 = std::chrono::steady_clock::now();
    d.Start();
    // Every worker idle: its inbox is on its pool's queue.
    while (d.DirWorkerQueue().Len() < 10000 || d.FileWorkerQueue().Len() < 50) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // not to compete for the queues' locks
    }
    auto t2 = std::chrono::steady_clock::now();
    quit.Close();
    auto t3 = std::chrono::steady_clock::now();
    wg.Wait();
    auto t4 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    state.counters["start_ms"] = ms(t0, t2);  // of the last round: until every worker is idle
    state.counters["stop_ms"] = ms(t2, t4);   // until every worker has ended
    state.counters["wake_ms"] = ms(t2, t3);   // of which waking every waiter
    d.CloseWorkerQueues();
    d.WaitDispatchers();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["threads"] = 10 + 50 + 5 + 25 + 100 + 2 + 10000 + 6;
}
BENCHMARK(BM_StartStopDefaultPools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class NoFileWork final : public agents::MigrationStage {
 public:
  void RunJob(const agents::JobRequest&) override {}
  bool MigrateFile(int, agents::FileRequest&) override { return true; }
};

void BM_FileHandOffs(benchmark::State& state) {
  base::StopSignal quit;
  base::WaitGroup wg;
  base::Chan<agents::JobRequest> work(1);
  base::Chan<agents::PXTFileRequest> pxt(1);
  base::Chan<agents::RenameFileEFL> rename(1);
  base::Chan<agents::TTLRequest> ttl(1);
  base::Chan<agents::DirProcessRequest> dir(1);
  agents::Stages stages;
  stages.migration = std::make_shared<NoFileWork>();
  agents::Dispatcher d(agents::PoolSizes{.ndir = 1}, {&work, &pxt, &rename, &ttl, &dir}, stages, quit, wg);
  d.Start();
  while (d.DirWorkerQueue().Len() < 1 || d.ChunkWorkerQueue().Len() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  constexpr int kFiles = 20000;
  auto switches = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  };
  double total_switches = 0;
  for (auto _ : state) {
    const double before = switches();
    auto run = std::make_shared<base::WaitGroup>();
    run->Add(kFiles);
    for (int i = 0; i < kFiles; ++i)
      d.FileQ().Send(agents::FileRequest{.Path = "/v/f", .Wg = run, .AuxillaryInfo = {.PolicyType = agents::RecallTypeMigrate}});
    run->Wait();
    total_switches += switches() - before;
  }
  state.counters["switches_per_file"] = total_switches / (static_cast<double>(state.iterations()) * kFiles);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
  quit.Close();
  wg.Wait();
  d.CloseWorkerQueues();
  d.WaitDispatchers();
}
BENCHMARK(BM_FileHandOffs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As in the agent: a log file at level Error.
  qlog::QlogInit({::open("/dev/null", O_WRONLY), "Error", "QMV-AGENT"});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
