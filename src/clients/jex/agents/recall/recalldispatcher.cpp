/*
 * Sizes the recall's three worker pools from environment variables, starts them and stops them
 * again. ReadRecallPoolSizes fills the counts first, InitRecallDispatcher then starts each pool
 * under its name, and StopRecallDispatcher stops whichever pools exist.
 */
#include "clients/jex/agents/recall/recalldispatcher.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// A pool already in the slot is stopped before it is replaced, so running init again leaves no old
// workers behind. A start failure is only logged, and the new pool stays in the slot.
void StartPool(std::unique_ptr<pool::WorkerPool>& slot, int workers, const char* name) {
  if (slot) slot->Stop();
  slot = pool::NewWorkerPool(workers);
  if (auto err = slot->Do(name)) qlog::Errorf("Failed to start pool %s: %v", name, err);
}

}  // namespace

int RoutinesFromEnv(const char* value, int fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view text(value);
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);  // a signed decimal may carry '+'
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing text rejects the whole value: for "12abc" parsing stops at 'a', end falls short of
  // the text's end, and the fallback is kept.
  if (ec != std::errc() || end != text.data() + text.size()) {
    qlog::Debugf("Failed to read number of routines information from input");
    return fallback;
  }
  if (n <= 0 || n > INT_MAX) return fallback;  // a pool without workers would never run a task
  return static_cast<int>(n);
}

void ReadRecallPoolSizes(RecallPools& pools) {
  pools.chunk_list_workers = RoutinesFromEnv(std::getenv("ENV_CHUNKLIST_ROUTINES"), 10);
  pools.download_workers = RoutinesFromEnv(std::getenv("ENV_RECALL_DL_CHUNK_ROUTINES"), 20);
  pools.write_workers = RoutinesFromEnv(std::getenv("ENV_RECALL_WRITE_ROUTINES"), 20);
}

void InitRecallDispatcher(RecallPools& pools) {
  ReadRecallPoolSizes(pools);
  StartPool(pools.chunk_list, pools.chunk_list_workers, "RecallGetChunkList");
  StartPool(pools.download, pools.download_workers, "RecallChunkDownload");
  StartPool(pools.write, pools.write_workers, "RecallChunkWrite");
}

void StopRecallDispatcher(RecallPools& pools) {
  // Each slot is checked because init may never have run. Stopped pools stay in their slots until
  // the next init replaces them.
  for (auto* slot : {&pools.chunk_list, &pools.download, &pools.write})
    if (*slot) (*slot)->Stop();
}

}  // namespace agents
