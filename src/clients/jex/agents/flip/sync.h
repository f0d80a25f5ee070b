// agents/flip/sync.h: the reconciliation of a shadow-volume flip. The secondary volume is
// made to mirror the shadow volume's final tree, and every shadow file that was never
// migrated is moved back to the primary volume.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace agents {

// Shadow files that were not moved because their place on the primary was taken; they stay
// on the shadow volume.
using MoveCollisions = std::vector<std::string>;

// Reconciles the secondary of `primary` (named by its pxt pair marker) with the shadow volume
// mounted at `shadowMount`. Returns once every stub deletion it queued has ended. The shadow
// files left behind for want of room on the primary are added to `collisions` when given,
// also when the reconciliation fails part way.
base::Error SyncWithoutEFL(const std::string& primary, const std::string& shadowMount,
                           MoveCollisions* collisions = nullptr);

}  // namespace agents
