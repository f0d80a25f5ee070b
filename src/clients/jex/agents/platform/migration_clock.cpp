/*
 * Keeps a test-set clock pointer in an atomic; MigrationClock falls back to the real clock while
 * that pointer is null.
 */
#include "clients/jex/agents/platform/migration_clock.h"

#include <atomic>

namespace agents {
namespace {
std::atomic<base::Clock*> g_clock{nullptr};
}  // namespace

base::Clock& MigrationClock() {
  base::Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : base::Clock::Real();
}

void SetMigrationClock(base::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace agents
