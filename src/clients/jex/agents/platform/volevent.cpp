#include "clients/jex/agents/platform/volevent.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace agents {
namespace {

struct VolEventCache {
  std::shared_mutex mu;
  std::map<std::string, std::int32_t> state;
};

VolEventCache& VolEventCacheMap() {
  static auto* m = new VolEventCache;
  return *m;
}

void Set(const std::string& volume, std::int32_t state) {
  auto& m = VolEventCacheMap();
  std::unique_lock lock(m.mu);
  m.state[volume] = state;
}

}  // namespace

void OnVolumeOnline(const std::string& volume) { Set(volume, kVolumeOnline); }
void OnVolumeOffline(const std::string& volume) { Set(volume, kVolumeOffline); }

std::int32_t VolumeEventState(const std::string& volume) {
  auto& m = VolEventCacheMap();
  std::shared_lock lock(m.mu);
  auto it = m.state.find(volume);
  return it == m.state.end() ? 0 : it->second;
}

void ResetVolEventCacheForTesting() {
  auto& m = VolEventCacheMap();
  std::unique_lock lock(m.mu);
  m.state.clear();
}

}  // namespace agents
