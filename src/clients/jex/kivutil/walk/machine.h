// walk/machine.h: how many more threads the kernel lets this process start.
#pragma once

#include <cstdint>

namespace util {

// The fewest of what the kernel's limits leave for new threads now: the system-wide thread
// limit and the pid space (each less the threads that exist), and the memory maps this
// process may still make (two per thread stack). A limit that cannot be read does not count;
// when none can be, the result is INT64_MAX. Memory and cgroup limits may still stop a
// thread sooner.
std::int64_t ThreadsThisMachineCanStart();

}  // namespace util
