// agents/platform/migration_clock.h: the clock of the migration's pauses (REST retry waits, the data
// step's poll for an idle chunk worker, epoch timers, the completion trackers' polls).
#pragma once

#include "base/clock.h"

namespace agents {

// The real clock unless a test has set another.
base::Clock& MigrationClock();
// Tests only, before any migration thread runs; nullptr restores the real clock.
void SetMigrationClock(base::Clock* clock);

}  // namespace agents
