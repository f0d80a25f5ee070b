/*
 * Writes one log line to standard error: a local date-and-time prefix from strftime, then the
 * text, then a newline if the text lacks one.
 */
#include "shared/policyrules/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "base/clock.h"

namespace policyrules::stdlog {

void Output(std::string_view text) {
  const auto now = base::Clock::Real().Now();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);

  std::string line(prefix, n);
  line.append(text);
  if (line.back() != '\n') line += '\n';
  std::string_view rest = line;
  // After a partial write the loop continues from where it stopped, and EINTR is retried. Any
  // other error, or a zero-byte write, drops the rest of the line.
  while (!rest.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to report a failing standard error
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace policyrules::stdlog
