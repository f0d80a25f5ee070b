/*
 * Reads the first number of a load file and moves the throttle's pause by it. Wait takes the time
 * from the clock it was given, so both the clock and the load file can be replaced.
 */
#include "clients/jex/kivutil/walk/throttle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "clients/jex/kivutil/log/logger.h"

namespace processors {

base::Result<double> getLoadAvgSample(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::string first;
  fields >> first;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(first.c_str(), &end);
  // Rejects an empty first field, trailing characters such as "1.2x", and values that errno marks
  // out of range.
  if (first.empty() || end != first.c_str() + first.size() || errno != 0)
    return base::Fail(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", first));
  return value;
}

void LoadThrottle::Wait(double limit) {
  const auto now = clock_.Now();
  if (now - last_sample_ <= std::chrono::milliseconds(300)) return;
  auto load = getLoadAvgSample(path_);
  if (!load) {
    util::Logln("Error: Error while featch load avg, error: ", load.error());
    return;
  }
  // Only a good sample restarts the 300 ms window, so an unreadable file is read again on the next
  // call.
  last_sample_ = now;
  if (*load > limit) {
    delay_ms_ = std::min(delay_ms_ + 10, 1000);
    util::Logln(" load avg (high):", *load);
    util::Logln(" time interval:", delay_ms_);
  } else {
    delay_ms_ = std::max(delay_ms_ - 10, 0);
    // Once the pause is back at 0 within the limit, nothing is logged and no sleep happens.
    if (delay_ms_ == 0) return;
    util::Logln(" load avg (in limit):", *load);
  }
  clock_.SleepFor(std::chrono::milliseconds(delay_ms_));
}

}  // namespace processors
