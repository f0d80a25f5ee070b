/*
 * Turns the run's counts, error and report into a Summary; the report is moved out of the run.
 */
#include "clients/jex/kivutil/walk/run.h"

#include "base/gofmt.h"

namespace processors {

Summary ActionRun::Finish(base::Error err) {
  Summary s;
  s.processed = processed_.load();
  s.failed = failed_.load();
  if (!err && s.failed != 0) err = base::Error::New(base::Sprintf("%d part(s) of the walk failed", s.failed));
  s.err = std::move(err);
  s.report = std::move(report);
  return s;
}

}  // namespace processors
