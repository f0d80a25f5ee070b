/*
 * A line logger: each entry gets a local-time prefix and a closing line feed. It then goes to the
 * descriptor set by SetLogOutput or, with none set, to the chosen stdio stream or standard error.
 * One mutex orders entries across threads. NowText builds the run's time stamps apart from the
 * entries.
 */
#include "clients/jex/kivutil/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/system_path.h"
#include "base/write_all.h"

namespace util {
namespace {

std::atomic<int> g_fd{-1};
std::mutex g_mu;
std::FILE* g_stream = nullptr;  // nullptr: standard error; guarded by g_mu

}  // namespace

// Any negative descriptor means none, so entries go to the stream.
void SetLogOutput(int fd) { g_fd.store(fd < 0 ? -1 : fd); }

std::FILE* SetLogStream(std::FILE* stream) {
  std::lock_guard lock(g_mu);
  std::FILE* before = g_stream;
  g_stream = stream;
  return before;
}

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string entry(prefix, n);
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  // The lock covers the write too, so entries from two threads never interleave.
  std::lock_guard lock(g_mu);
  if (const int fd = g_fd.load(); fd >= 0) {
    (void)base::WriteAll(fd, entry, "log");  // a log that cannot be written is not a reason to stop
    return;
  }
  std::FILE* stream = g_stream ? g_stream : stderr;
  std::fwrite(entry.data(), 1, entry.size(), stream);
  std::fflush(stream);
}

std::string LogFilePath() { return base::SystemPath("/var/opt/tolvar/log/kivagent/kivutil.log"); }

base::Result<int> OpenLogFile() {
  const std::string path = LogFilePath();
  // O_APPEND puts each entry at the end even if another process writes the same file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return fd;
}

std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  std::string frac;
  if (ns != 0) {
    // Nine digits, then trailing zeros dropped: 123456000 ns becomes ".123456", and a whole second
    // gets no fraction at all.
    frac = base::Sprintf(".%09d", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  return std::string(date) + frac + " " + zone;
}

}  // namespace util
