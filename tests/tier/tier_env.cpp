#include "tests/tier/tier_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "clients/jex/agents/tier/tierHandler.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"
#include "shared/vfs/secondary_cache.h"

namespace tiertest {
namespace fs = std::filesystem;
namespace {

// Every pause is over at once.
class InstantClock final : public base::Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  // Returns at once without waiting on the condition variable, so the agent's timed pauses take no
  // time.
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint) override { return false; }
};

InstantClock g_clock;
std::atomic<int> g_serial{0};

}  // namespace

// Example: Field("VOL1", 64) is "VOL1" plus 60 zero bytes, and a 70-character text keeps only its
// first 64 bytes, with no terminating zero.
std::string Field(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, '\0');
  return out;
}

// Little-endian: U32(0x01020304) yields the bytes 04 03 02 01.
std::string U32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}

void TierTest::SetUp() {
  auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {"VOL1", "VOL2"}});
  ASSERT_TRUE(mount) << mount.error().Text();
  fs_ = std::move(*mount);
  // Links /_admin and /admin under the root to the mount, so paths built from KIV_ROOT reach the
  // mount's management files.
  for (const char* top : {"/_admin", "/admin"}) {
    std::error_code ec;
    fs::create_directory_symlink(fs_->MountPoint() + top, fs_->Root() + top, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  fs::create_directories(fs_->Root() + "/tmp");
  ::setenv("KIV_ROOT", fs_->Root().c_str(), 1);

  const std::string tag = std::to_string(::getpid()) + "." + std::to_string(g_serial++);
  kbp_name_ = "@/tmp/.kbpserv.tiertest." + tag;
  cifs_name_ = "@/tmp/.kbp2cifs.tiertest." + tag;
  auto kbp = tierpeer::Peer::Start(kbp_name_);
  ASSERT_TRUE(kbp) << kbp.error().Text();
  kbp_ = std::move(*kbp);
  auto cifs = tierpeer::Peer::Start(cifs_name_);
  ASSERT_TRUE(cifs) << cifs.error().Text();
  cifs_ = std::move(*cifs);
  // The agent code under test receives these names through room_ and NewTier instead of fixed
  // server names.
  room_.sockets = {kbp_name_, cifs_name_, agents::kCifsClientPath};
  room_.clock = &g_clock;

  log_path_ = fs_->Root() + "/agent.log";
  // The log is opened for appending so each write adds to it; Log reads the whole file back.
  log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd_, 0);
  qlog::QlogInit({.File = log_fd_, .Level = "debug", .Component = ""});
}

void TierTest::TearDown() {
  // Logging is pointed away from the file before its descriptor is closed, so no later log call
  // writes to a closed descriptor.
  qlog::QlogInit({.File = -1, .Level = "error", .Component = ""});
  if (log_fd_ >= 0) ::close(log_fd_);
  // Drops VOL1's entry from the secondary-name cache, so the next test's fresh mount does not see
  // a secondary cached in this one.
  vfs::VolumeSecondaryNameCache().Erase("VOL1");
  kbp_.reset();
  cifs_.reset();
  fs_.reset();
  ::unsetenv("KIV_ROOT");
}

void TierTest::Manage(const std::string& command) {
  std::ofstream out(fs_->MountPoint() + "/.wuqfs-manage.ctl");
  out << command << "\n";
  out.close();
  // The stream is checked after close, so a command whose write or flush failed fails the test.
  ASSERT_TRUE(out) << command;
}

bool TierTest::VolumeExists(std::string_view volume) const {
  return vfs::GetMountPathFromVolumeName(volume).has_value();
}

std::vector<std::string> TierTest::StateLines() const {
  std::vector<std::string> lines;
  // A missing state file opens as a failed stream, so the loop reads nothing and the result is
  // empty.
  std::ifstream in(Mount("VOL1") + "/._VELMARK/.vol.kiv.state");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool TierTest::StateFileExists() const { return Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv.state"); }

void TierTest::WriteState(const std::vector<std::string>& lines) {
  std::ofstream out(Mount("VOL1") + "/._VELMARK/.vol.kiv.state", std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
  ASSERT_TRUE(out);
}

std::string TierTest::ReadFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TierTest::Exists(const std::string& path) const {
  struct stat st;
  // lstat rather than stat, so a symlink counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

rpc::RPCResp TierTest::Request(rpc::Kiv2AgentTierOperationReqT req) {
  rpc::RPCResp reply;
  // -1 can only survive if the handler never sets a response code, and the tests' expectations on
  // the code would then fail.
  reply.HttpRespCode = -1;  // must be overwritten
  EXPECT_FALSE(agents::TierHandler(room_, req, reply));
  return reply;
}

rpc::RPCResp TierTest::Create(const std::string& secondary, const std::string& suffix) {
  return Request(Req("VOL1", secondary, suffix));
}

rpc::RPCResp TierTest::Delete(const std::string& primary) { return Request(Req(primary, "", "", "", true)); }

std::string TierTest::Log() const { return ReadFile(log_path_); }

}  // namespace tiertest
