#include "shared/qlog/qlog.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "shared/qlog/line.h"
#include "shared/qzk/qzk.h"

namespace qlog {
namespace internal {

// Process-wide, as the log is: the gate every logging call of every thread reads first.
std::atomic<int> g_level{kDebug};
std::atomic<bool> g_initialised{false};

}  // namespace internal

namespace {

// The sink under the facade: whole lines to one file descriptor, one write(2) per line
// under the sink's lock, so lines of different threads never interleave.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_fd(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* p = msg.payload.data();
    std::size_t left = msg.payload.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write errors of the log are not reported
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_ = STDOUT_FILENO;
};

struct Logger {
  std::shared_ptr<FdSink> sink = std::make_shared<FdSink>();
  spdlog::logger logger{"qlog", sink};
  std::atomic<int> level{kInfo};  // the logger's own level
  std::atomic<bool> with_file{false};
  std::mutex init_mu;  // serialises initialisation
  std::atomic<base::Clock*> clock{&base::Clock::Real()};
  // After a failed lazy initialisation: when the next may be tried (since the clock's
  // epoch); 0 before any.
  std::atomic<std::int64_t> next_try_ns{0};
};

Logger& TheLogger() {
  static Logger* logger = [] {
    auto* l = new Logger;  // never destroyed: threads may log until the process ends
    l->logger.set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum SpdLevel(int level) {
  switch (level) {
    case kPanic:
    case kFatal: return spdlog::level::critical;
    case kError: return spdlog::level::err;
    case kWarning: return spdlog::level::warn;
    case kInfo: return spdlog::level::info;
    case kDebug: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

void ApplyLevel(int level) {
  Logger& l = TheLogger();
  l.level.store(level, std::memory_order_relaxed);
  l.logger.set_level(SpdLevel(level));
  internal::g_level.store(level, std::memory_order_relaxed);
}

// The level named `name` in any case of its letters; nothing for another name.
std::optional<int> ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"panic", kPanic}, {"fatal", kFatal}, {"error", kError}, {"warn", kWarning},
      {"warning", kWarning}, {"info", kInfo}, {"debug", kDebug}, {"trace", kTrace}};
  for (const auto& [n, v] : kNames) {
    if (base::EqualFoldAscii(name, n)) return v;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// QlogInit's steps, with the initialisation lock held. False when ZooKeeper gave no level.
bool InitLocked(Logger& l, const QlogConfig& config) {
  l.sink->set_fd(config.File >= 0 ? config.File : STDOUT_FILENO);
  l.with_file.store(config.File >= 0, std::memory_order_relaxed);
  if (!config.Level.empty()) {
    SetLogLevel(config.Level);
    internal::g_initialised.store(true, std::memory_order_release);
    return true;
  }
  auto watch = qzk::GetLogLevelW([](const base::Error& err, std::chrono::milliseconds retry_in) {
    LogFields{"QZK", "WATCH", err}.Errorf("Unable to read the log level from ZooKeeper, retrying in %d ms: %v",
                                          retry_in.count(), err);
  });
  if (!watch) {
    SetLogLevel("debug");
    return false;
  }
  SetLogLevel(watch->level);
  std::thread([updates = watch->updates] {
    while (auto text = updates->Recv()) SetLogLevel(*text);
  }).detach();
  internal::g_initialised.store(true, std::memory_order_release);
  return true;
}

std::int64_t NowNs(const Logger& l) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(l.clock.load()->Now().time_since_epoch()).count();
}

// Whether a lazy initialisation may be tried now: none failed within the last minute.
bool MayTry(const Logger& l) {
  const std::int64_t next = l.next_try_ns.load(std::memory_order_relaxed);
  return next == 0 || NowNs(l) >= next;
}

}  // namespace

void QlogInit(const QlogConfig& config) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.init_mu);
  InitLocked(l, config);
}

base::Error SetLogLevel(std::string_view name) {
  if (const std::optional<int> level = ParseLevel(name)) {
    ApplyLevel(*level);
    return {};
  }
  base::Error err = base::Error::New(base::Sprintf("not a valid log level: %q", name));
  LogFields{"QLOG", "SETLOGLEVEL", err}.Errorf("Set to default log level Error");
  ApplyLevel(kError);
  return err;
}

int GetLevel() { return internal::g_level.load(std::memory_order_relaxed); }

void StderrLine(std::string_view text) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string line(stamp, n);
  for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Exit(int status) {
  TheLogger().logger.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

namespace internal {

bool EnterSlow(int level) {
  Logger& l = TheLogger();
  // Initialising may itself log (an invalid level from ZooKeeper); that nested call must not
  // initialise again.
  static thread_local bool initialising = false;
  if (!initialising && !g_initialised.load(std::memory_order_acquire) && MayTry(l)) {
    initialising = true;
    {
      // Two threads may make their first call at once: the second finds the work done, or
      // the failure so recent that it does not try again.
      std::lock_guard lock(l.init_mu);
      if (!g_initialised.load(std::memory_order_acquire) && MayTry(l) && !InitLocked(l, QlogConfig{})) {
        const auto retry = std::chrono::duration_cast<std::chrono::nanoseconds>(kZooKeeperRetry).count();
        l.next_try_ns.store(NowNs(l) + retry, std::memory_order_relaxed);
      }
    }
    initialising = false;
    if (g_initialised.load(std::memory_order_acquire)) return level <= g_level.load(std::memory_order_relaxed);
  }
  return level <= l.level.load(std::memory_order_relaxed);
}

void SetClockForTest(base::Clock& clock) { TheLogger().clock.store(&clock); }

void Emit(int level, std::string_view message, const std::source_location& loc) {
  Logger& l = TheLogger();
  const bool with_source = g_level.load(std::memory_order_relaxed) == kDebug;
  std::string line = FormatLine(l.with_file.load(std::memory_order_relaxed), level, message,
                                with_source ? &loc : nullptr, std::chrono::system_clock::now());
  l.logger.log(SpdLevel(level), std::string_view(line));
}

}  // namespace internal
}  // namespace qlog
