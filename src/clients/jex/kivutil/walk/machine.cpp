#include "clients/jex/kivutil/walk/machine.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace util {
namespace {

// The first number of a file such as /proc/sys/kernel/pid_max; -1 when it cannot be read.
std::int64_t ReadNumber(const char* path) {
  std::ifstream in(path);
  std::int64_t n = -1;
  if (!(in >> n)) return -1;
  return n;
}

// The threads that exist on the machine: the total of "running/total" in /proc/loadavg.
std::int64_t Tasks() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen, entities;
  if (!(in >> one >> five >> fifteen >> entities)) return -1;
  const auto slash = entities.find('/');
  if (slash == std::string::npos) return -1;
  try {
    return std::stoll(entities.substr(slash + 1));
  } catch (...) {
    return -1;
  }
}

// The memory maps of this process.
std::int64_t Maps() {
  std::ifstream in("/proc/self/maps");
  std::int64_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return in.bad() ? -1 : n;
}

}  // namespace

std::int64_t ThreadsThisMachineCanStart() {
  std::int64_t room = std::numeric_limits<std::int64_t>::max();
  const std::int64_t tasks = Tasks();
  for (const char* limit : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    const std::int64_t max = ReadNumber(limit);
    if (max >= 0 && tasks >= 0) room = std::min(room, max - tasks);
  }
  const std::int64_t max_maps = ReadNumber("/proc/sys/vm/max_map_count");
  const std::int64_t maps = Maps();
  if (max_maps >= 0 && maps >= 0) room = std::min(room, (max_maps - maps) / 2);
  return std::max<std::int64_t>(room, 0);
}

}  // namespace util
