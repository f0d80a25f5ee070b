// qzk/qzk.h: the ZooKeeper source of the log level for processes started without one.
//
// GetLogLevelW gives the current text of the log-level node and a hand-off that delivers each
// later text, or an error. It fails at once with "ErrConfigReadFailed: Invalid ZK details" when
// ZK_URI is empty or unset.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace qzk {

struct LogLevelWatch {
  std::string level;                                  // the node's text now
  std::shared_ptr<base::Chan<std::string>> updates;  // later texts, one at a time (rendezvous)
};

base::Result<LogLevelWatch> GetLogLevelW();

}  // namespace qzk
