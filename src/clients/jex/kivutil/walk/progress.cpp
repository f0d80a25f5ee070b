#include "clients/jex/kivutil/walk/progress.h"

#include <chrono>

#include "base/gofmt.h"

namespace processors {

void Progress::Folder() {
  folders_.fetch_add(1, std::memory_order_relaxed);
  Show(false);
}

void Progress::Finish() { Show(true); }

void Progress::Show(bool force) {
  if (!tty_) return;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (!force && now - last_ns_ < 200'000'000) return;
  last_ns_ = now;
  // The first line starts below the scanning lines, which end without a line feed.
  console_.Out((started_ ? "\r" : "\n") +
               base::Sprintf("%d folder(s), %d file(s) done", folders_.load(), files_.load()));
  console_.FlushOut();
  started_ = true;
}

}  // namespace processors
