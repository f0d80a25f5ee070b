#include "shared/qzk/qzk.h"

#include <cstdlib>

#include "shared/lmqerr/lmqerr.h"

namespace qzk {

base::Result<LogLevelWatch> GetLogLevelW() {
  const char* uri = std::getenv("ZK_URI");
  if (uri == nullptr || *uri == '\0') return base::Fail(lmqerr::New(lmqerr::ErrConfigReadFailed, "Invalid ZK details"));
  // The ensemble client is not part of this build yet: report it rather than pretend.
  return base::Fail(lmqerr::New(lmqerr::ErrConfigReadFailed, "ZooKeeper client not available"));
}

}  // namespace qzk
