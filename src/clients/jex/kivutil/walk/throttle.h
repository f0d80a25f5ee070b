// walk/throttle.h: the load-average throttle of a walk.
//
// Before each folder and each task the walking thread calls Wait: at most every 300 ms it
// samples the one-minute load average and moves its pause by 10 ms towards 1000 ms (load
// above the limit) or towards 0 (load within it), then pauses that long. One throttle belongs
// to one action's run and is used by its walking thread only.
//
//   processors::LoadThrottle throttle;           // the real clock and /proc/loadavg
//   throttle.Wait(config.Options.LoadAvg);
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace processors {

// The first number of the first line of the file at path.
base::Result<double> getLoadAvgSample(const std::string& path);

class LoadThrottle {
 public:
  // `clock` must outlive the throttle.
  explicit LoadThrottle(base::Clock& clock = base::Clock::Real(), std::string loadavg_path = "/proc/loadavg")
      : clock_(clock), path_(std::move(loadavg_path)) {}
  LoadThrottle(const LoadThrottle&) = delete;
  LoadThrottle& operator=(const LoadThrottle&) = delete;

  // Samples the load when more than 300 ms have passed since the last good sample, adapts
  // the pause and pauses. A load file that cannot be read is logged and neither pauses nor
  // counts as a sample.
  void Wait(double limit);

  // The current pause in milliseconds, 0 to 1000.
  int Delay() const { return delay_ms_; }

 private:
  base::Clock& clock_;
  std::string path_;
  base::Clock::TimePoint last_sample_{};  // the zero time samples at once
  int delay_ms_ = 0;
};

}  // namespace processors
