// Throughput of the facade into a file, and the cost of a call below the level.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared/qlog/qlog.h"

namespace {

struct Heavy {
  std::string text = std::string(256, 'x');
};
void GoFormat(std::string& out, const Heavy& h, bool) { out += h.text; }

int OpenLog() {
  static const int fd = [] {
    char dir[] = "/tmp/qlog_bench.XXXXXX";
    const std::string path = std::string(mkdtemp(dir)) + "/agent.log";
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0666);
  }();
  return fd;
}

// Lines per second into the file; run with ->Threads(8) for eight writers.
void BM_LinesIntoFile(benchmark::State& state) {
  if (state.thread_index() == 0) qlog::QlogInit({OpenLog(), "info", ""});
  int i = 0;
  for (auto _ : state) qlog::Infof("Moved task out of pending to taskQ. task=%v Outgoing=%v of pool %s", i++, 42, "download");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinesIntoFile)->Threads(1)->Threads(8)->UseRealTime();

// A call below the level: one comparison, its arguments never formatted.
void BM_FilteredCall(benchmark::State& state) {
  qlog::QlogInit({OpenLog(), "error", ""});
  Heavy heavy;
  for (auto _ : state) qlog::Debugf("%v %v %v", heavy, heavy, heavy);
}
BENCHMARK(BM_FilteredCall);

}  // namespace

BENCHMARK_MAIN();
