// shared/httpclient/block_cache.h: the memory functions the HTTPS client hands libcurl.
//
// A request makes and frees some forty small blocks inside libcurl (its connection record,
// the parts of the URL, the request and reply headers, ...), most of them more of one size
// than the C library keeps per thread, so that each request also takes the allocator's
// shared arena lock, which the agent's many request threads contend for. Here the blocks of
// up to 4 KiB that a thread frees are kept, a bounded number per size class, for that
// thread's next requests; larger blocks, and blocks freed beyond the bound or by an ending
// thread, go back to the C library. Any thread may free a block any thread made.
#pragma once

#include <cstddef>

namespace httpclient::internal {

void* CachedMalloc(std::size_t size);
void CachedFree(void* p);
void* CachedRealloc(void* p, std::size_t size);
char* CachedStrdup(const char* s);
void* CachedCalloc(std::size_t count, std::size_t size);

// The blocks the calling thread keeps, in all size classes.
std::size_t CachedBlocks();

}  // namespace httpclient::internal
