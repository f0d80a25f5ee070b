// walk/setup.h: the set-up steps the processors share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/jex/kivutil/config/config.h"
#include "clients/jex/kivutil/walk/run.h"
#include "shared/pool/pool.h"

namespace processors::internal {

// What a processor's set-up found; the run's database is shut down with it once opened.
struct Setup {
  explicit Setup(ActionRun& run) : run(run) {}
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup();

  ActionRun& run;
  std::string primary, secondary;  // mount paths, without trailing "/"
  model::Config config;            // password decrypted, option defaults applied
  bool db_open = false;
};

// Decrypts the password into s.config and opens the run's database; logs why and returns the
// error on failure.
base::Error OpenDatabase(Setup& s);
// The root folder id of the configuration's volume. With an FDN it is the volume of that
// agent's tier (a volume name that several tiers share stays unambiguous); without one it is
// looked up by the volume's name, or, when agentRequired, refused ("FDN is empty,exiting..").
// Every failure is logged.
base::Result<std::string> RootFolderId(db::sqlDb& db, const model::Config& config, bool agentRequired);
// Options.Workers 0 -> 20, Options.LoadAvg 0 -> 30.
void ApplyDefaults(model::Config& config);
// Starts the action's worker pool under `name`; when the machine cannot start it, says why
// in the log and returns the error, which names the configuration's "Worker".
base::Error StartPool(pool::WorkerPool& pool, const char* name);
// `err` with `what` in front ("<what>: <err>"), its code kept: the failure of an action as
// the command line shows it.
base::Error Because(std::string_view what, const base::Error& err);
// The mount path of volume without trailing "/"; kNotFound when it is not mounted.
base::Result<std::string> MountPath(const std::string& volume);
// The secondary's mount path; logs why and returns the error on failure.
base::Result<std::string> SecondaryMountPath(const std::string& volume);
// Nil unless a folder on the way from root to root + "/" + relativePath, that one included, is
// a symbolic link, which a walk never follows out of its volume. The way ends at the first
// folder that is not there.
base::Error LinkOnTheWay(const std::string& root, const std::string& relativePath);
std::string TrimSlashes(std::string_view s);
void Pause(std::int64_t ms);

}  // namespace processors::internal
