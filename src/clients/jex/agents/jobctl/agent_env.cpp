#include "clients/jex/agents/jobctl/agent_env.h"

#include <algorithm>
#include <atomic>

namespace agents {
namespace {

// The default set: lives until exit, since threads of tests and tools may wait on its
// signal to the end.
AgentEnv& DefaultEnv() {
  static auto* env = new AgentEnv;
  return *env;
}

std::atomic<AgentEnv*> g_env{nullptr};

AgentEnv& Env() {
  AgentEnv* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? *env : DefaultEnv();
}

}  // namespace

std::string AgentEnv::Port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

shared::ChunkBufferPool& AgentEnv::ChunkBuffers() {
  std::call_once(buffers_once_, [this] {
    const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(ChunkBytes(), 0));
    buffers_ = std::make_unique<shared::ChunkBufferPool>(std::max(bytes, shared::ChunkBufferSize));
  });
  return *buffers_;
}

void AgentEnv::SetPort(std::string port) {
  std::lock_guard lock(port_mu_);
  port_ = std::move(port);
}

AgentEnv* InstallAgentEnv(AgentEnv& env) { return g_env.exchange(&env, std::memory_order_acq_rel); }
void RestoreAgentEnv(AgentEnv* previous) { g_env.store(previous, std::memory_order_release); }

const AgentFlags& Flags() { return Env().flags; }
base::StopSignal& ShutdownCh() { return Env().shutdown; }
base::WaitGroup& WorkerWaitGroup() { return Env().workers; }
std::string AgentPort() { return Env().Port(); }
base::Clock& AgentClock() { return Env().Clock(); }
AgentEnv& CurrentAgentEnv() { return Env(); }
std::int64_t ChunkBytes() { return Env().ChunkBytes(); }
shared::ChunkBufferPool& ChunkBufferPool() { return Env().ChunkBuffers(); }
void SetAgentPort(std::string port) { Env().SetPort(std::move(port)); }

}  // namespace agents
