#include "clients/jex/agents/flip/sync.h"

namespace agents {

base::Error SyncWithoutEFL(const std::string&, const std::string&) {
  return base::Error::New("the reconciliation walks are not available in this build");
}

}  // namespace agents
