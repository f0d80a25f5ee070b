// tests/migration/migration_env.h: a primary and a secondary wuqfs volume paired by their
// marker, lmqsim with the agent's certificates, and the agent's HTTPS client pointed at it.
//
//   auto env = migtest::Env::Start();        // KIV_ROOT set to the mount's root
//   env->Write("dir/a.bin", bytes);          // a file on the primary
//   ... run the code under test ...
//   env->Sim().State()["journal"]
//
// Test-only code: setup failures throw. One Env per test process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"

#include <nlohmann/json.hpp>

#include "testbed/lmqsim/harness.h"
#include "wuqfs_mount.h"

namespace migtest {

inline constexpr const char* kPrimary = "VOL1";
inline constexpr const char* kSecondary = "VOL1_KIV";

class Env {
 public:
  struct Options {
    bool with_sim = true;
    std::string parent = "/tmp";  // where the file system's folders are made
    std::vector<int> server_cpus{};  // the processors lmqsim runs on; empty: this process's
  };
  static std::unique_ptr<Env> Start(Options options);
  static std::unique_ptr<Env> Start() { return Start(Options{}); }
  ~Env();

  wuqfs::testing::WuqfsMount& Fs() { return *fs_; }
  lmqsim::Sim& Sim() { return *sim_; }
  std::string PrimaryRoot() const { return fs_->VolumePath(kPrimary); }
  std::string SecondaryRoot() const { return fs_->VolumePath(kSecondary); }
  std::string P(std::string_view rel) const { return PrimaryRoot() + "/" + std::string(rel); }
  std::string S(std::string_view rel) const { return SecondaryRoot() + "/" + std::string(rel); }

  // Writes a file on the primary (parents created), returns its path.
  std::string Write(std::string_view rel, std::string_view content);
  // A file of n pseudo-random bytes (seeded by its name).
  std::string WriteRandom(std::string_view rel, std::size_t n);
  void Control(std::string_view command);

 private:
  std::unique_ptr<wuqfs::testing::WuqfsMount> fs_;
  std::unique_ptr<lmqsim::Sim> sim_;
};

// A clock whose sleeps return at once, advancing its time and recording each pause.
class InstantClock final : public base::Clock {
 public:
  TimePoint Now() override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;
  std::vector<Duration> Pauses();

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
  std::vector<Duration> pauses_;
};

// Hands an InstantClock to the installed agent values for one test.
class ScopedInstantClock {
 public:
  ScopedInstantClock();
  ~ScopedInstantClock();
  InstantClock& operator*() { return clock_; }
  InstantClock* operator->() { return &clock_; }

 private:
  InstantClock clock_;
  base::Clock* previous_;
};

// Small dispatcher pools on the entry's queues for whole runs: 4 file workers, 8 chunk
// workers taking chunks of 1 KiB: the installed agent values name them while they live.
class RunPools {
 public:
  RunPools();
  ~RunPools();
  RunPools(const RunPools&) = delete;
  RunPools& operator=(const RunPools&) = delete;
  agents::Dispatcher& Dispatcher() { return *dispatcher_; }

 private:
  base::StopSignal quit_;
  base::WaitGroup wg_;
  std::int64_t chunksize_before_ = 0;
  std::unique_ptr<agents::Dispatcher> dispatcher_;
};

std::string Slurp(const std::string& path);
// The paths under `root` that this process holds descriptors open on.
std::vector<std::string> OpenUnder(const std::string& root);
// The value of one extended attribute of the entry at `path` (a final link not followed), or
// "<none>" when it has none or it cannot be read.
std::string GetX(const std::string& path, const char* name);
std::string RandomBytes(std::size_t n, std::uint64_t seed);

// The reassembled bytes of a committed file, downloaded from lmqsim in its chunk order.
std::string DownloadFile(lmqsim::Sim& sim, const std::string& file_id);

}  // namespace migtest
