#include "clients/jex/kivutil/walk/setup.h"

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "clients/jex/kivutil/config/crypt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "shared/vfs/mount_table.h"

namespace processors::internal {

Setup::~Setup() {
  if (db_open) db::Instance().ShutDown();
}

bool OpenDatabase(Setup& s) {
  auto password = decrypt(s.config.Database.Password);
  if (!password) {
    util::Logln("Failed to decrypt Database password. ", password.error());
    return false;
  }
  s.config.Database.Password = *password;
  if (base::Error err = db::Instance().Init(s.config)) {
    util::Logf("Failed to initialize Datastore: %v", err);
    return false;
  }
  s.db_open = true;
  return true;
}

base::Result<std::string> RootFolderId(const model::Config& config, bool agentRequired) {
  if (config.FDN.empty()) {
    if (agentRequired) {
      util::LogLine("FDN is empty,exiting..");
      return base::Fail("FDN is empty");
    }
    auto root = db::Instance().GetVolumeIdByName(config.VolumeName);
    if (!root) util::Logln(root.error());
    return root;
  }
  auto agent = db::Instance().GetAgentID(config.FDN);
  if (!agent) {
    util::Logf("Error while getting agent id %s", agent.error());
    return base::Fail(agent.error());
  }
  if (agent->empty()) {
    util::LogLine("Error while getting agent id , agentid is empty. exiting");
    return base::Fail("agent id is empty");
  }
  util::Logf("AgentID from db is %s", *agent);
  auto root = db::Instance().GetVolumeIdByAgentID(*agent, config.VolumeName);
  if (!root) util::Logln(root.error());
  return root;
}

void ApplyDefaults(model::Config& config) {
  if (config.Options.Workers <= 0) config.Options.Workers = 20;
  if (config.Options.LoadAvg <= 0) config.Options.LoadAvg = 30.0;
}

bool StartPool(pool::WorkerPool& pool, const char* name) {
  base::Error err = pool.Do(name);
  if (!err) return true;
  util::Logln(err);
  const std::string line = base::Sprintf("Failed to start the workers of the configuration (\"Worker\"): %v\n", err);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return false;
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string MountPath(const std::string& volume) {
  auto mount = vfs::GetMountPathFromVolumeName(volume);
  if (!mount || mount->empty()) return "";
  return "/" + TrimSlashes(*mount);
}

std::string SecondaryMountPath(const std::string& volume) {
  auto name = vfs::GetSecondaryName(volume, false);
  if (!name) {
    util::Logf("Failed to fetch the Secondary volume Mount Path for the Volume: %v", volume);
    return "";
  }
  std::string mount = MountPath(*name);
  if (mount.empty()) util::Logf("Failed to fetch the Mount Path for the Volume: %v", volume);
  return mount;
}

void Pause(std::int64_t ms) {
  if (ms > 0) base::Clock::Real().SleepFor(std::chrono::milliseconds(ms));
}

}  // namespace processors::internal
