// agents/platform/arena.h: the memory allocator's arena limit.
#pragma once

// Limits the system allocator to `n` arenas. 0 when the allocator accepted it, -1 otherwise.
int malloc_set_malloc_arena_max(int n);
