// walk/progress.h: the progress line of a long walk, on a terminal only.
//
// The walking thread calls Folder() after each folder; workers call File() after each task.
// When standard output is a terminal, a line "<n> folder(s), <m> file(s) done" is rewritten
// in place at most five times a second; nothing is printed otherwise.
#pragma once

#include <atomic>
#include <cstdint>

namespace processors {

class Progress {
 public:
  static Progress& Instance();
  void Folder();
  void File() { files_.fetch_add(1, std::memory_order_relaxed); }
  // Prints the final counts (terminal only).
  void Finish();

 private:
  Progress();
  void Show(bool force);
  bool tty_ = false;
  bool started_ = false;
  std::atomic<std::uint64_t> folders_{0}, files_{0};
  std::int64_t last_ns_ = 0;
};

}  // namespace processors
