/*
 * A mutex-guarded set of claimed paths: Use inserts and reports whether the path was new, and Free
 * erases it.
 */
#include "clients/jex/agents/platform/fileLocks.h"

namespace agents {

bool FilesInUse::Use(const std::string& path) {
  std::lock_guard lock(mu_);
  return paths_.insert(path).second;
}

void FilesInUse::Free(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

}  // namespace agents
