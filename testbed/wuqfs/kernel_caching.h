// wuqfs/kernel_caching.h: how long the kernel may answer from its own caches for a wuqfs mount.
//
// Attributes are never kept (times and sizes also change through attribute writes); a name
// looked up is kept this long, after which the next use of the name looks it up again.
#pragma once

#include <chrono>

namespace wuqfs {

inline constexpr std::chrono::seconds kEntryKept{1};

}  // namespace wuqfs
