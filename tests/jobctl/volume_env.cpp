/*
 * Builds one wuqfs-backed agent environment per test and takes it down again. SetUp gives the
 * agent its stages and starts the mount. It links the admin folders, exports KIV_ROOT and pairs
 * VOL1 with VOL1_KIV. It then starts lmqsim, installs the agent's certificates and points the
 * HTTPS client at it with a token. TearDown puts the logger back, clears the cached secondary name
 * and stops lmqsim before the mount. The helpers change the marker, mount table or management
 * files, or read back status reports and the log.
 */
#include "tests/jobctl/volume_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clients/jex/agents/process/agent_context.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/secondary_cache.h"

namespace jobctltest {
namespace fs = std::filesystem;

void VolumeTest::SetUp() {
  agents::CurrentEnv().stages = agents::AgentStages(agents::CurrentEnv());
  auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {"VOL1", "VOL1_KIV"}});
  ASSERT_TRUE(mount) << mount.error().Text();
  fs_ = std::move(*mount);
  // The management files are reached through the fixed admin folders below KIV_ROOT.
  for (const char* top : {"/_admin", "/admin"}) {
    std::error_code ec;
    // The error code turns a failed link into a test failure instead of an exception.
    fs::create_directory_symlink(fs_->MountPoint() + top, fs_->Root() + top, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ::setenv("KIV_ROOT", fs_->Root().c_str(), 1);
  PairWith("VOL1_KIV");
  sim_ = lmqsim::Sim::Start();
  sim_->InstallAgentCerts(fs_->Root());
  // InitClient and SetServers return an error, so a false result means success.
  ASSERT_FALSE(httpclient::InitClient());
  ASSERT_FALSE(httpclient::SetServers({sim_->Https()}, {}));
  httpclient::AuthToken().Store("test-token");
}

void VolumeTest::TearDown() {
  if (log_fd_ >= 0) {
    // The logger is pointed away from the file before the descriptor is closed, so no later line
    // goes to a closed descriptor.
    qlog::QlogInit({.File = -1, .Level = "error", .Component = ""});
    ::close(log_fd_);
    log_fd_ = -1;
  }
  // The cached name is cleared so that the next test reads its own marker.
  vfs::VolumeSecondaryNameCache().Set("VOL1", "");
  sim_.reset();
  fs_.reset();
  ::unsetenv("KIV_ROOT");
}

void VolumeTest::Write(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out) << path;
}

void VolumeTest::PairWith(const std::string& secondary, bool pxt) {
  // A marker line is written as "VOL1 VOL9". The cache is cleared so the next lookup reads this
  // marker rather than an earlier name.
  std::ofstream(Primary() + (pxt ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv")) << "VOL1 " << secondary << "\n";
  vfs::VolumeSecondaryNameCache().Set("VOL1", "");
}

void VolumeTest::AddMountLine(const std::string& line) {
  std::ofstream(fs_->MtabPath(), std::ios::app) << line << "\n";
}

void VolumeTest::Manage(const std::string& command) {
  std::ofstream out(fs_->MountPoint() + "/.wuqfs-manage.ctl");
  out << command << "\n";
  // The stream is closed first so that a failure while flushing also shows in the check below.
  out.close();
  ASSERT_TRUE(out) << command;
}

void VolumeTest::Control(const std::string& command) {
  ASSERT_FALSE(fs_->Control(command)) << command;
}

std::vector<std::string> VolumeTest::StatusBodies() const {
  std::vector<std::string> out;
  for (const auto& r : sim_->Requests("/api/v1/policy/jobs/agent_update_job_status"))
    out.push_back(r["body"].get<std::string>());
  return out;
}

void VolumeTest::CaptureLog() {
  log_path_ = fs_->Root() + "/agent.log";
  log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(log_fd_, 0);
  qlog::QlogInit({.File = log_fd_, .Level = "info", .Component = ""});
}

std::string VolumeTest::Log() const {
  std::ifstream in(log_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace jobctltest
