#include "clients/jex/agents/jobctl/agent_env.h"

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

void AgentEnv::SetPort(std::string port) {
  std::lock_guard lock(port_mu_);
  port_ = std::move(port);
}

void InstallAgentEnv(AgentEnv& env) { g_env.store(&env, std::memory_order_release); }

const AgentFlags& Flags() { return Env().flags; }
base::StopSignal& ShutdownCh() { return Env().shutdown; }
base::WaitGroup& WorkerWaitGroup() { return Env().workers; }
std::string AgentPort() { return Env().Port(); }
void SetAgentPort(std::string port) { Env().SetPort(std::move(port)); }

}  // namespace agents
