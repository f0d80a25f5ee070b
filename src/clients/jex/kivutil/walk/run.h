// walk/run.h: one action's run and what it gives back.
//
// An action makes one ActionRun and hands it by reference down its walk and to its tasks:
// the run holds the action's database, its load throttle, its progress line, the console the
// command line handed it, the counts of its findings and failures, and its report. When the
// walk is over (every task done) the action turns the run into its Summary, which the command
// line prints, logs and saves.
//
//   processors::Summary VerifyKivSecondary(const Console& console, const model::Config& c, bool kivcheck) {
//     processors::ActionRun run(console);
//     base::Error err = ...walk...(run, ...);
//     return run.Finish(std::move(err));
//   }
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "clients/jex/kivutil/walk/console.h"
#include "clients/jex/kivutil/walk/progress.h"
#include "clients/jex/kivutil/walk/throttle.h"
#include "clients/jex/volfmt/report.h"

namespace processors {

// What an action did.
struct Summary {
  // Why the action failed, already logged; nil when it succeeded.
  base::Error err;
  // Findings: files recovered or found broken, directories given a signature, files without
  // a signature.
  std::uint64_t processed = 0;
  // Parts of the walk that failed (a query, a directory that could not be examined, a
  // refused name or report entry); any makes err non-nil.
  std::uint64_t failed = 0;
  // The folders found broken (verify actions; empty otherwise).
  volfmt::ReportStore report;

  // The action status of the command line: 0 or 1.
  int Status() const { return err ? 1 : 0; }
};

class ActionRun {
 public:
  // `console` must outlive the run.
  explicit ActionRun(const Console& console) : console(console), progress(console) {}
  ActionRun(const Console& console, base::Clock& clock, std::string loadavg_path)
      : console(console), throttle(clock, std::move(loadavg_path)), progress(console) {}
  ActionRun(const ActionRun&) = delete;
  ActionRun& operator=(const ActionRun&) = delete;

  // Counts one finding, or one failed part of the walk; any thread.
  void Found() { processed_.fetch_add(1, std::memory_order_relaxed); }
  void Failed(std::uint64_t n = 1) { failed_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t FailedSoFar() const { return failed_.load(); }

  // The run's summary: `err`, or, when it is nil and part of the walk failed, an error
  // saying how many parts did. Call once, when no task runs any more.
  Summary Finish(base::Error err);

  const Console& console;
  db::sqlDb db;          // opened by the action's set-up, closed with the run at the latest
  LoadThrottle throttle;  // the walking thread only
  Progress progress;
  volfmt::ReportStore report;  // the folders found broken; any thread

 private:
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace processors
