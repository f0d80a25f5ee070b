// agents/flip/sync.h: the reconciliation of a shadow-volume flip. The secondary volume is
// made to mirror the shadow volume's final tree, and every shadow entry that was never
// migrated is moved back to the primary volume.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/agents/flip/movefile.h"

namespace agents {

// A shadow entry that was not moved to the primary, and why (movefile.h); it stays on the
// shadow volume.
struct LeftEntry {
  std::string path;
  LeftBehind why;
  bool operator==(const LeftEntry&) const = default;
};
using LeftOnShadow = std::vector<LeftEntry>;

// Reconciles the secondary of `primary` (named by its pxt pair marker) with the shadow volume
// mounted at `shadowMount`. A stub whose shadow file is gone is deleted with its server data
// only when the metadata journal files its file under the shadow volume's root (a stub that a
// migration of the primary made stays; a journal that cannot be reached fails the call), and
// the temporary files of the agent and of kivutil on the secondary are neither stubs nor
// strays. What killed flips left on the primary (copies.h) is removed before the walks and
// again after the shadow walk. A never-migrated shadow file whose place on the secondary holds
// a signed stub of another size or modification time is moved to the primary (the stub stays
// unless the journal files it under the shadow volume), so that its newest bytes are not left
// on the shadow volume. Nothing is deleted from the secondary (stubs whose shadow file is
// gone, with their server data; unsigned strays; folders) unless the shadow volume is still
// the volume the reconciliation started on, mounted, with its root readable, once the
// secondary walk has ended; otherwise the call fails. Returns once every stub deletion it
// queued has ended. The shadow entries left behind are added to `left` when given, also when
// the reconciliation fails part way.
base::Error SyncWithoutEFL(const std::string& primary, const std::string& shadowMount, LeftOnShadow* left = nullptr);

}  // namespace agents
