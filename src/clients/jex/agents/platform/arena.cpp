#include "clients/jex/agents/platform/arena.h"

#include <malloc.h>

base::Error malloc_set_malloc_arena_max(int n) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer the allocator is the sanitizer's own: it has no arenas to limit, and
  // refuses the option. Accepting here lets the sanitized builds run the agent at all.
  (void)n;
  return {};
#else
  if (mallopt(M_ARENA_MAX, n) != 1) return base::Error::New("the allocator refused the arena limit");
  return {};
#endif
}
