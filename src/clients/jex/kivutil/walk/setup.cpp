/*
 * Holds the set-up steps the processors share: decrypting the database password and opening the
 * run's database, finding the root folder id, applying option defaults, starting the worker pool
 * and finding mount paths. Several steps log a failure and wrap it with Because, which puts a
 * description in front and keeps the error's code. Setup's destructor shuts the database down only
 * when OpenDatabase has marked it open, so a set-up that fails earlier leaves nothing to close.
 */
#include "clients/jex/kivutil/walk/setup.h"

#include <sys/stat.h>

#include <chrono>

#include "base/clock.h"
#include "base/gofmt.h"
#include "clients/jex/kivutil/config/crypt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "shared/vfs/mount_table.h"

namespace processors::internal {

Setup::~Setup() {
  if (db_open) run.db.ShutDown();
}

base::Error OpenDatabase(Setup& s) {
  auto password = decrypt(s.config.Database.Password);
  if (!password) {
    util::Logln("Failed to decrypt Database password. ", password.error());
    return Because("Failed to decrypt Database password", password.error());
  }
  // The decrypted password replaces the encrypted one in s.config before Init reads the
  // configuration.
  s.config.Database.Password = *password;
  if (base::Error err = s.run.db.Init(s.config)) {
    util::Logf("Failed to initialize Datastore: %v", err);
    return Because("Failed to initialize Datastore", err);
  }
  // Set only after Init succeeds, so ~Setup never shuts down a database that did not open.
  s.db_open = true;
  return {};
}

base::Result<std::string> RootFolderId(db::sqlDb& db, const model::Config& config, bool agentRequired) {
  if (config.FDN.empty()) {
    if (agentRequired) {
      util::LogLine("FDN is empty,exiting..");
      return base::Fail("FDN is empty");
    }
    auto root = db.GetVolumeIdByName(config.VolumeName);
    if (!root) util::Logln(root.error());
    return root;
  }
  auto agent = db.GetAgentID(config.FDN);
  if (!agent) {
    util::Logf("Error while getting agent id %s", agent.error());
    return base::Fail(agent.error());
  }
  // A lookup can succeed with an empty id; that is refused too rather than passed to the volume
  // query.
  if (agent->empty()) {
    util::LogLine("Error while getting agent id , agentid is empty. exiting");
    return base::Fail("agent id is empty");
  }
  util::Logf("AgentID from db is %s", *agent);
  auto root = db.GetVolumeIdByAgentID(*agent, config.VolumeName);
  if (!root) util::Logln(root.error());
  return root;
}

void ApplyDefaults(model::Config& config) {
  // Zero and negative values both take the default.
  if (config.Options.Workers <= 0) config.Options.Workers = 20;
  if (config.Options.LoadAvg <= 0) config.Options.LoadAvg = 30.0;
}

base::Error StartPool(pool::WorkerPool& pool, const char* name) {
  base::Error err = pool.Do(name);
  if (!err) return {};
  util::Logln(err);
  return Because("Failed to start the workers of the configuration (\"Worker\")", err);
}

base::Error Because(std::string_view what, const base::Error& err) {
  return base::Error::WithCode(err.Code(), std::string(what) + ": " + err.Text());
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

base::Result<std::string> MountPath(const std::string& volume) {
  auto mount = vfs::GetMountPathFromVolumeName(volume);
  // A lookup error passes through unchanged; only an empty path means the volume is not mounted.
  if (!mount) return mount;
  if (mount->empty())
    return base::Fail(
        base::Error::WithCode(base::ErrorCode::kNotFound, base::Sprintf("volume %s is not mounted", volume)));
  // "vol/x/" and "//vol/x" both become "/vol/x".
  return "/" + TrimSlashes(*mount);
}

base::Result<std::string> SecondaryMountPath(const std::string& volume) {
  auto name = vfs::GetSecondaryName(volume, false);
  if (!name) {
    util::Logf("Failed to fetch the Secondary volume Mount Path for the Volume: %v", volume);
    return base::Fail(Because("Failed to fetch the Secondary volume Mount Path for the Volume: " + volume, name.error()));
  }
  auto mount = MountPath(*name);
  if (!mount) {
    util::Logf("Failed to fetch the Mount Path for the Volume: %v", volume);
    return base::Fail(Because("Failed to fetch the Mount Path for the Volume: " + volume, mount.error()));
  }
  return mount;
}

void Pause(std::int64_t ms) {
  // Zero or a negative ms returns at once without sleeping.
  if (ms > 0) base::Clock::Real().SleepFor(std::chrono::milliseconds(ms));
}

base::Error LinkOnTheWay(const std::string& root, const std::string& relativePath) {
  std::string at = root;
  for (std::size_t start = 0; start < relativePath.size();) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) end = relativePath.size();
    // Root /m with relativePath "a/b" examines /m/a, then /m/a/b.
    at.append("/").append(relativePath, start, end - start);
    struct stat st{};
    // lstat examines a link itself rather than its target; a name that cannot be examined ends the
    // check with nil, leaving the walk's own open to report it.
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode))
      return base::Error::WithCode(base::ErrorCode::kInvalidInput,
                                   base::Sprintf("Directory %s is left out: %s is a symbolic link", root + "/" + relativePath, at));
    start = end + 1;
  }
  return {};
}

}  // namespace processors::internal
