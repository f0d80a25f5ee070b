// agents/flip/sync.h: the reconciliation of a shadow-volume flip. The secondary volume is
// made to mirror the shadow volume's final tree, and every shadow file that was never
// migrated is moved back to the primary volume.
#pragma once

#include <string>

#include "base/error.h"

namespace agents {

// Reconciles the secondary of `primary` (named by its pxt pair marker) with the shadow volume
// mounted at `shadowMount`. Returns once every stub deletion it queued has ended.
base::Error SyncWithoutEFL(const std::string& primary, const std::string& shadowMount);

}  // namespace agents
