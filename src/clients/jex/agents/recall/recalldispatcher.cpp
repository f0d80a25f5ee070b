#include "clients/jex/agents/recall/recalldispatcher.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "shared/qlog/qlog.h"

namespace agents {

int RecallChunkListRoutines = 10;
int RecallDownloadRoutines = 20;
int RecallWriteRoutines = 20;

namespace {

std::unique_ptr<pool::WorkerPool> g_chunk_list_pool, g_download_pool, g_write_pool;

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
  if (ec != std::errc() || end != text.data() + text.size()) {
    qlog::Debugf("Failed to read number of routines information from input");
    return fallback;
  }
  if (n <= 0 || n > INT_MAX) return fallback;  // a pool without workers would never run a task
  return static_cast<int>(n);
}

void InitRecallDispatcher() {
  RecallChunkListRoutines = RoutinesFromEnv(std::getenv("ENV_CHUNKLIST_ROUTINES"), 10);
  RecallDownloadRoutines = RoutinesFromEnv(std::getenv("ENV_RECALL_DL_CHUNK_ROUTINES"), 20);
  RecallWriteRoutines = RoutinesFromEnv(std::getenv("ENV_RECALL_WRITE_ROUTINES"), 20);
  StartPool(g_chunk_list_pool, RecallChunkListRoutines, "RecallGetChunkList");
  StartPool(g_download_pool, RecallDownloadRoutines, "RecallChunkDownload");
  StartPool(g_write_pool, RecallWriteRoutines, "RecallChunkWrite");
}

void StopRecallDispatcher() {
  for (auto* slot : {&g_chunk_list_pool, &g_download_pool, &g_write_pool})
    if (*slot) (*slot)->Stop();
}

pool::WorkerPool& RecallGetChunkListPool() { return *g_chunk_list_pool; }
pool::WorkerPool& RecallChunkDownloadPool() { return *g_download_pool; }
pool::WorkerPool& RecallChunkWritePool() { return *g_write_pool; }

}  // namespace agents
