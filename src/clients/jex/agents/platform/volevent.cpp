/*
 * Keeps the last state reported for each volume in a map under a shared mutex; a volume never
 * reported reads as 0.
 */
#include "clients/jex/agents/platform/volevent.h"

#include <mutex>

namespace agents {

void VolEventCache::Set(const std::string& volume, std::int32_t state) {
  std::unique_lock lock(mu_);
  state_[volume] = state;
}

std::int32_t VolEventCache::State(const std::string& volume) const {
  std::shared_lock lock(mu_);
  auto it = state_.find(volume);
  return it == state_.end() ? 0 : it->second;
}

}  // namespace agents
