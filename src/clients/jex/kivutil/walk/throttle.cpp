#include "clients/jex/kivutil/walk/throttle.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "clients/jex/kivutil/log/logger.h"

namespace processors {
namespace {

struct Source {
  base::Clock* clock = nullptr;
  std::string path;
  base::Clock::TimePoint last_sample{};  // LastLoadSample; the zero time samples at once
};

Source& State() {
  static Source s;
  if (!s.clock) {
    s.clock = &base::Clock::Real();
    s.path = "/proc/loadavg";  // the kernel's, also in the test bed
  }
  return s;
}

}  // namespace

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
  if (first.empty() || end != first.c_str() + first.size() || errno != 0)
    return base::Fail(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", first));
  return value;
}

void monitorLoadAvg(double limit) {
  Source& s = State();
  const auto now = s.clock->Now();
  if (now - s.last_sample <= std::chrono::milliseconds(300)) return;
  auto load = getLoadAvgSample(s.path);
  if (!load) {
    util::Logln("Error: Error while featch load avg, error: ", load.error());
    return;
  }
  s.last_sample = now;
  int delay = LoadDelay.load();
  if (*load > limit) {
    delay = std::min(delay + 10, 1000);
    LoadDelay.store(delay);
    util::Logln(" load avg (high):", *load);
    util::Logln(" time interval:", delay);
  } else {
    delay = std::max(delay - 10, 0);
    LoadDelay.store(delay);
    if (delay == 0) return;
    util::Logln(" load avg (in limit):", *load);
  }
  s.clock->SleepFor(std::chrono::milliseconds(delay));
}

void SetThrottleSource(base::Clock& clock, std::string loadavg_path) {
  State().clock = &clock;
  State().path = std::move(loadavg_path);
}

void ResetThrottle() {
  State().last_sample = {};
  LoadDelay.store(0);
}

}  // namespace processors
