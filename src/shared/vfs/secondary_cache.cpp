/*
 * Keeps SecondaryNameCache's std::map behind a shared_mutex, so many Get calls can run together
 * while each Set or Erase takes the lock alone; VolumeSecondaryNameCache hands out one heap
 * instance.
 */
#include "shared/vfs/secondary_cache.h"

#include <mutex>

namespace vfs {

std::string SecondaryNameCache::Get(std::string_view primary) const {
  std::shared_lock lock(mu_);
  // The transparent comparator std::less<> lets find take the string_view directly, without
  // building a std::string key.
  auto it = names_.find(primary);
  return it == names_.end() ? std::string() : it->second;
}

void SecondaryNameCache::Set(std::string_view primary, std::string_view secondary) {
  std::unique_lock lock(mu_);
  names_.insert_or_assign(std::string(primary), std::string(secondary));
}

void SecondaryNameCache::Erase(std::string_view primary) {
  std::unique_lock lock(mu_);
  if (auto it = names_.find(primary); it != names_.end()) names_.erase(it);
}

SecondaryNameCache& VolumeSecondaryNameCache() {
  static auto* cache = new SecondaryNameCache();  // never destroyed: threads may outlive main
  return *cache;
}

}  // namespace vfs
