#include "clients/jex/agents/platform/fileLocks.h"

namespace agents {

FilesInUseT FilesInUse;

bool UseFile(const std::string& path) {
  std::lock_guard lock(FilesInUse.mu);
  return FilesInUse.paths.insert(path).second;
}

void FreeFile(const std::string& path) {
  std::lock_guard lock(FilesInUse.mu);
  FilesInUse.paths.erase(path);
}

}  // namespace agents
