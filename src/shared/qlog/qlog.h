// qlog/qlog.h: the logging facade of the system.
//
// One line per call, written whole. Initialised with a file (the agent):
//   time="2026-12-14T06:31:15Z" level=error msg="Failed to open" source="x.cpp:ns::F:12"
// values bare when made only of letters, digits and "-._/@^+", else Go-quoted. Without a file
// (the utility) the same pairs go to standard output without time, every value quoted.
// "source" (file, qualified function and line of the caller) appears only at debug level.
//
//   qlog::Errorf("Unable to open %s: %v", path, err);   // formatted; the format is a literal
//   qlog::Error("Error while setting the client parameters\n");  // list form: "[...]"
//   qlog::LogFields{"THREADPOOL", "STOP"}.Info("Received stop request");
//
// A call below the current level returns at once and formats nothing. Any thread may log.
// Before QlogInit the facade is at debug level and a call first tries to initialise it
// (level from ZooKeeper, output to standard output). When ZooKeeper gives no level, the
// facade stays at debug level and tries again at most once a minute, so an ensemble that
// cannot be reached costs one wait, not one per line.
#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "shared/qlog/level.h"

namespace qlog {

struct QlogConfig {
  int File = -1;          // an open file descriptor; -1 means standard output
  std::string Level;      // a level name; empty means "ask ZooKeeper"
  std::string Component;  // not used
};

// Initialises the facade: output, line format and level. Always succeeds.
void QlogInit(const QlogConfig& config);

// Sets the level from a name (case-insensitive: panic, fatal, error, warn/warning, info,
// debug, trace). An unknown name logs "Set to default log level Error", sets level error
// and returns the parse error.
base::Error SetLogLevel(std::string_view name);

// The current facade level.
int GetLevel();

// Ends the process with `status` after the log is flushed, without running static
// destructors (other threads may still be running).
[[noreturn]] void Exit(int status);

// Writes `text` as one line on standard error, in one write, with the local date and time in
// front ("2006/01/02 15:04:05 "), whatever the level: for what a service manager's journal
// must show, such as why a start failed. Line feeds inside `text` become spaces.
void StderrLine(std::string_view text);

// A format string: always a literal, so a caller's text can never be taken for a format.
struct Format {
  template <std::size_t N>
  consteval Format(const char (&s)[N], std::source_location l = std::source_location::current())
      : text(s, N - 1), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The first value of a list-form call, carrying the caller's location.
struct Head {
  template <class T>
  Head(const T& v, std::source_location l = std::source_location::current())
      : arg(base::gofmt_internal::MakeArg(v)), loc(l) {}
  base::gofmt_internal::Arg arg;
  std::source_location loc;
};

namespace internal {

// The log's gate (qlog.cpp), read inline by every logging call.
extern std::atomic<int> g_level;
extern std::atomic<bool> g_initialised;

// The lazy part of the gate: initialises if needed, then asks the logger.
bool EnterSlow(int level);

// How long the facade waits after a failed lazy initialisation before it asks ZooKeeper again.
inline constexpr std::chrono::seconds kZooKeeperRetry{60};

// The clock of that wait (the real clock unless a test sets another, which must outlive
// every later log call).
void SetClockForTest(base::Clock& clock);

// Whether a call at `level` writes anything.
inline bool Enter(int level) {
  if (g_initialised.load(std::memory_order_relaxed)) return level <= g_level.load(std::memory_order_relaxed);
  return EnterSlow(level);
}

void Emit(int level, std::string_view message, const std::source_location& loc);

template <class... Args>
void Formatted(int level, const Format& f, const Args&... args) {
  if (!Enter(level)) return;
  Emit(level, base::Sprintf(f.text, args...), f.loc);
}

template <class... Args>
void Listed(int level, const Head& head, const Args&... rest) {
  if (!Enter(level)) return;
  std::string message = "[";
  base::gofmt_internal::AppendArg(message, head.arg, false);
  ((message += ' ', base::gofmt_internal::AppendValue(message, rest, false)), ...);
  message += ']';
  Emit(level, message, head.loc);
}

}  // namespace internal

template <class... A> void Errorf(Format f, const A&... a) { internal::Formatted(kError, f, a...); }
template <class... A> void Warnf(Format f, const A&... a) { internal::Formatted(kWarning, f, a...); }
template <class... A> void Infof(Format f, const A&... a) { internal::Formatted(kInfo, f, a...); }
template <class... A> void Debugf(Format f, const A&... a) { internal::Formatted(kDebug, f, a...); }

// Writes the line at fatal level and ends the process with status 1; when the level filters
// fatal lines out (level panic) it writes nothing and returns.
template <class... A>
void Fatalf(Format f, const A&... a) {
  if (!internal::Enter(kFatal)) return;
  internal::Emit(kFatal, base::Sprintf(f.text, a...), f.loc);
  Exit(1);
}

template <class... A> void Error(Head h, const A&... a) { internal::Listed(kError, h, a...); }
template <class... A> void Warn(Head h, const A&... a) { internal::Listed(kWarning, h, a...); }
template <class... A> void Info(Head h, const A&... a) { internal::Listed(kInfo, h, a...); }
template <class... A> void Debug(Head h, const A&... a) { internal::Listed(kDebug, h, a...); }

// Tags of a log call. They describe the call for the reader of the code; the line written is
// exactly that of the untagged call.
struct LogFields {
  std::string_view Component;
  std::string_view Operation;
  base::Error Err = {};

  template <class... A> void Error(Head h, const A&... a) const { internal::Listed(kError, h, a...); }
  template <class... A> void Info(Head h, const A&... a) const { internal::Listed(kInfo, h, a...); }
  template <class... A> void Debug(Head h, const A&... a) const { internal::Listed(kDebug, h, a...); }
  template <class... A> void Errorf(Format f, const A&... a) const { internal::Formatted(kError, f, a...); }
  template <class... A> void Infof(Format f, const A&... a) const { internal::Formatted(kInfo, f, a...); }
  template <class... A> void Debugf(Format f, const A&... a) const { internal::Formatted(kDebug, f, a...); }
};

}  // namespace qlog
