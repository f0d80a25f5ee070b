// agents/platform/arena.h: the memory allocator's arena limit.
#pragma once

#include "base/error.h"

// Limits the system allocator to `n` arenas; an error when the allocator refuses.
base::Error malloc_set_malloc_arena_max(int n);
