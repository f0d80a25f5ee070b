#include "clients/jex/agents/jobctl/agent_env.h"

#include <algorithm>
#include <atomic>

namespace agents {
namespace {

// The default set, for tools and for what runs before the entry installs its own: lives
// until exit, since threads of tools may wait on its signal to the end.
AgentEnv& DefaultEnv() {
  static auto* env = new AgentEnv;
  return *env;
}

// The installed context: the entry's (or a test's) for the chains that do not carry one.
std::atomic<AgentEnv*> g_env{nullptr};

}  // namespace

AgentEnv& CurrentEnv() {
  AgentEnv* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? *env : DefaultEnv();
}

AgentEnv::~AgentEnv() {
  // These threads read the members: they must end first.
  shutdown.Close();
  background.JoinAll();
  dispatcher.reset();
}

std::string AgentEnv::Port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

shared::ChunkBufferPool& AgentEnv::ChunkBuffers() {
  std::call_once(buffers_once_, [this] {
    const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(ChunkBytes(), 0));
    // Its grace period runs on the real clock whatever clock the owner hands: freeing memory
    // is no part of what a test's fake time drives, and the pool's thread must not outlive
    // the clock it waits on.
    buffers_ = std::make_unique<shared::ChunkBufferPool>(std::max(bytes, shared::ChunkBufferSize), base::Clock::Real());
  });
  return *buffers_;
}

UploadSlot AgentEnv::TakeUploadSlot() {
  const std::int64_t chunk = std::max<std::int64_t>(ChunkBytes(), 1);
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(upload_bytes_in_flight / chunk, 1));
  return upload_slots.Take(limit, shutdown);
}

void AgentEnv::SetPort(std::string port) {
  std::lock_guard lock(port_mu_);
  port_ = std::move(port);
}

AgentEnv* InstallAgentEnv(AgentEnv* env) { return g_env.exchange(env, std::memory_order_acq_rel); }

base::StopSignal& ShutdownCh() { return CurrentEnv().shutdown; }
base::WaitGroup& WorkerWaitGroup() { return CurrentEnv().workers; }
std::string AgentPort() { return CurrentEnv().Port(); }
void SetAgentPort(std::string port) { CurrentEnv().SetPort(std::move(port)); }
void OnVolumeOnline(const std::string& volume) { CurrentEnv().volumes.Set(volume, kVolumeOnline); }
void OnVolumeOffline(const std::string& volume) { CurrentEnv().volumes.Set(volume, kVolumeOffline); }
std::int32_t VolumeEventState(const std::string& volume) { return CurrentEnv().volumes.State(volume); }
std::int64_t ChunkBytes() { return CurrentEnv().ChunkBytes(); }
shared::ChunkBufferPool& ChunkBufferPool() { return CurrentEnv().ChunkBuffers(); }
UploadSlot TakeUploadSlot() { return CurrentEnv().TakeUploadSlot(); }

}  // namespace agents
