// walk/setup.h: the set-up steps the processors share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/jex/kivutil/config/config.h"
#include "shared/pool/pool.h"

namespace processors::internal {

// What a processor's set-up found; the database is shut down with it once opened.
struct Setup {
  std::string primary, secondary;  // mount paths, without trailing "/"
  model::Config config;            // password decrypted, option defaults applied
  bool db_open = false;
  Setup() = default;
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup();
};

// Decrypts the password into s.config and opens the database; logs and returns false on
// failure.
bool OpenDatabase(Setup& s);
// The root folder id of the configuration's volume. With an FDN it is the volume of that
// agent's tier (a volume name that several tiers share stays unambiguous); without one it is
// looked up by the volume's name, or, when agentRequired, refused ("FDN is empty,exiting..").
// Every failure is logged.
base::Result<std::string> RootFolderId(const model::Config& config, bool agentRequired);
// Options.Workers 0 -> 20, Options.LoadAvg 0 -> 30.
void ApplyDefaults(model::Config& config);
// Starts the action's worker pool under `name`; when the machine cannot start it, says why
// in the log and on standard error and returns false.
bool StartPool(pool::WorkerPool& pool, const char* name);
// The mount path of volume without trailing "/"; an empty text when it is not mounted.
std::string MountPath(const std::string& volume);
// The secondary's mount path; logs why and returns "" on failure.
std::string SecondaryMountPath(const std::string& volume);
std::string TrimSlashes(std::string_view s);
void Pause(std::int64_t ms);

}  // namespace processors::internal
