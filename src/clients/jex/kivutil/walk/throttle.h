// walk/throttle.h: the load-average throttle of the walks.
//
// Before each folder and each task the walking thread calls monitorLoadAvg: at most every
// 300 ms it samples the one-minute load average and moves its pause by 10 ms towards 1000 ms
// (load above the limit) or towards 0 (load within it), then pauses that long. The state is
// process-wide and touched by the walking thread only.
#pragma once

#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace processors {

// The current pause in milliseconds, 0 to 1000.
inline std::atomic<int> LoadDelay{0};

// The first number of the first line of the file at path.
base::Result<double> getLoadAvgSample(const std::string& path);

void monitorLoadAvg(double limit);

// Tests: the clock and the load file the throttle uses (defaults: the real clock and
// /proc/loadavg), and a fresh state.
void SetThrottleSource(base::Clock& clock, std::string loadavg_path);
void ResetThrottle();

}  // namespace processors
