// walk/progress.h: the progress line of a long walk, on a terminal only.
//
// The walking thread calls Folder() after each folder; workers call File() after each task.
// When the console's output is a terminal, a line "<n> folder(s), <m> file(s) done" is
// rewritten in place at most five times a second; nothing is printed otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "clients/jex/kivutil/walk/console.h"

namespace processors {

class Progress {
 public:
  explicit Progress(const Console& console) : console_(console), tty_(console.OutIsTerminal()) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The walking thread only.
  void Folder();
  // Any thread.
  void File() { files_.fetch_add(1, std::memory_order_relaxed); }
  // Prints the final counts (terminal only); the walking thread, once the workers are done.
  void Finish();

 private:
  void Show(bool force);
  const Console console_;
  const bool tty_;
  bool started_ = false;
  std::atomic<std::uint64_t> folders_{0}, files_{0};
  std::int64_t last_ns_ = 0;
};

}  // namespace processors
