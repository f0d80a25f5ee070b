// tests/recall/recall_env.h: a primary and a secondary wuqfs volume, lmqsim with the agent's
// certificates, the agent's HTTPS client pointed at it, and stubs made the way a migration
// leaves them (chunks uploaded and committed on lmqsim, a sparse stub with its .cbvsig).
//
//   auto env = recalltest::Env::Start();
//   auto stub = env->MakeStub("dir/a.bin", bytes, {.chunk_size = 1024});
//   auto status = agents::RecallFile(env->P("dir/a.bin"), stub.path, 7, env->PrimaryRoot());
//
// Test-only code: setup failures throw. One Env per test process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "testbed/lmqsim/harness.h"
#include "wuqfs_mount.h"

namespace recalltest {

inline constexpr const char* kPrimary = "VOL1";
inline constexpr const char* kSecondary = "VOL1_KIV";

struct StubSpec {
  std::uint64_t chunk_size = 1024;
  std::size_t max_ids = 50;      // chunk ids written into .cbvsig (the migration writes 50)
  std::uint64_t attribute_word = 0x400000;  // the stub's velmark.kbpstat attribute word
  std::int64_t mtime = 1'600'000'000;       // seconds
  std::int64_t atime = 1'600'000'100;
};

struct Stub {
  std::string path;                    // on the secondary
  std::string file_id;
  std::vector<std::string> chunk_ids;  // in position order
};

class Env {
 public:
  struct Options {
    bool with_sim = true;
    bool with_servers = true;  // SetServers to the sim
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

  // Uploads `content` in chunks, commits it and makes its stub S(rel).
  Stub MakeStub(std::string_view rel, std::string_view content, const StubSpec& spec);
  void Control(std::string_view command);

 private:
  std::unique_ptr<wuqfs::testing::WuqfsMount> fs_;
  std::unique_ptr<lmqsim::Sim> sim_;
};

std::string Slurp(const std::string& path);
std::string RandomBytes(std::size_t n, std::uint64_t seed);
// POST over plain HTTP to the sim; returns {status, body}.
std::pair<long, std::string> PlainPost(lmqsim::Sim& sim, const std::string& path, const std::string& body,
                                       const std::vector<std::string>& headers = {});
std::string Sha256Hex(std::string_view data);
// A .cbvsig record.
std::string EncodeRecord(const std::string& file_id, std::uint64_t chunk_size, std::uint64_t file_size,
                         const std::vector<std::string>& chunk_ids);
// Bytes of a canonical UUID text.
std::string UuidBytes(const std::string& text);

// A dispatcher with pools of the given sizes for a test that drives one stage through the
// agent's pools: every pool is fed from a queue of this object, except those the test points
// at the agent's own queue (the flip: the pxt-file queue; move-on-modify: the ttl queue).
//
//   recalltest::TestPools pools;
//   auto sources = pools.Own();
//   sources.ttl = &agents::TTLWorkerQ();
//   pools.Start({.njob = 1, ...}, sources);
class TestPools {
 public:
  TestPools() = default;
  ~TestPools() { Stop(); }
  TestPools(const TestPools&) = delete;
  TestPools& operator=(const TestPools&) = delete;

  // This object's queues, one for each pool.
  agents::DispatchSources Own() { return {&work_, &pxt_, &rename_, &ttl_, &dir_}; }
  void Start(const agents::PoolSizes& sizes, const agents::DispatchSources& sources);
  // Stops the pools and waits for their workers; nothing when they were not started.
  void Stop();

 private:
  base::Chan<agents::JobRequest> work_{1};
  base::Chan<agents::PXTFileRequest> pxt_{1};
  base::Chan<agents::RenameFileEFL> rename_{1};
  base::Chan<agents::TTLRequest> ttl_{1};
  base::Chan<agents::DirProcessRequest> dir_{1};
  base::StopSignal quit_;
  base::WaitGroup wg_;
  std::optional<agents::Dispatcher> pool_;
};

}  // namespace recalltest
