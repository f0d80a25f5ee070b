#include "clients/jex/agents/arena.h"

#include <malloc.h>

// mallopt returns 1 on success; this maps that to 0 and anything else to -1.
int malloc_set_malloc_arena_max(int n) { return mallopt(M_ARENA_MAX, n) == 1 ? 0 : -1; }
