/*
 * Reads kernel limits and current counts from /proc and keeps the smallest room they leave for new
 * threads, skipping any source that cannot be read. The task count from /proc/loadavg is
 * subtracted from both system-wide limits; the per-process map limit is set against the maps this
 * process already has.
 */
#include "clients/jex/kivutil/walk/machine.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

#include "base/error.h"

namespace util {
namespace {

base::Error Unreadable(const char* path) {
  return base::Error::WithCode(base::ErrorCode::kUnavailable, std::string("cannot read ") + path);
}

// The first number of a file such as /proc/sys/kernel/pid_max.
base::Result<std::int64_t> ReadNumber(const char* path) {
  std::ifstream in(path);
  std::int64_t n = 0;
  if (!(in >> n)) return base::Fail(Unreadable(path));
  return n;
}

// The threads that exist on the machine: the total of "running/total" in /proc/loadavg.
base::Result<std::int64_t> Tasks() {
  constexpr const char* kPath = "/proc/loadavg";
  std::ifstream in(kPath);
  std::string one, five, fifteen, entities;
  if (!(in >> one >> five >> fifteen >> entities)) return base::Fail(Unreadable(kPath));
  const auto slash = entities.find('/');
  if (slash == std::string::npos) return base::Fail(Unreadable(kPath));
  try {
    return std::stoll(entities.substr(slash + 1));
  } catch (...) {
    return base::Fail(Unreadable(kPath));
  }
}

// The memory maps of this process.
base::Result<std::int64_t> Maps() {
  constexpr const char* kPath = "/proc/self/maps";
  std::ifstream in(kPath);
  std::int64_t n = 0;
  // Each line of /proc/self/maps is one mapping.
  for (std::string line; std::getline(in, line);) ++n;
  if (in.bad()) return base::Fail(Unreadable(kPath));
  return n;
}

}  // namespace

std::int64_t ThreadsThisMachineCanStart() {
  std::int64_t room = std::numeric_limits<std::int64_t>::max();
  const auto tasks = Tasks();
  for (const char* limit : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    const auto max = ReadNumber(limit);
    // Applied only when both the limit and the task count were read; threads-max 100000 with 1200
    // tasks leaves 98800.
    if (max && *max >= 0 && tasks) room = std::min(room, *max - *tasks);
  }
  const auto max_maps = ReadNumber("/proc/sys/vm/max_map_count");
  const auto maps = Maps();
  // Halved for two maps per thread stack: a limit of 65530 with 530 maps in use leaves 32500.
  if (max_maps && *max_maps >= 0 && maps) room = std::min(room, (*max_maps - *maps) / 2);
  // A count already above its limit would give a negative room; it is clamped to 0.
  return std::max<std::int64_t>(room, 0);
}

}  // namespace util
