/*
 * Applies agent configuration pushed by a configuration server through the job-control method
 * Handler.UpdateAgentConfig, ordering it against start-up's write of the local copy.
 * RefreshLocalConfigCopy stores a shared future in ConfigUpdates, and each update waits on it
 * before taking the mutex. Start-up's older configuration is therefore written first and never
 * overwrites an update. The RPC body converts the wire record to discovery::AgtKivInfo, runs
 * UpdateAgentConfig and turns its error into the reply.
 */
#include "clients/jex/agents/process/update_agent_config.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/rpc/records.h"
#include "clients/acfg/acfg.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/rpc_peers.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/process/register.h"
#include "shared/qlog/qlog.h"

namespace agents {

void RefreshLocalConfigCopy(ConfigUpdates& updates, discovery::AgtKivInfo cfg, ThreadGroup& threads) {
  // The promise is held by shared_ptr so that the thread's closure keeps it alive after this
  // function returns. Its future is stored before the thread starts, so a later update always
  // finds it.
  auto done = std::make_shared<std::promise<void>>();
  updates.startup_copy = done->get_future().share();
  auto refresh = [cfg = std::move(cfg), done] {
    if (base::Error err = acfg::CheckAndUpdateIPCConf(cfg)) {
      qlog::Debugf("Failed to update conf into ipc conf file, err: %v", err);
    }
    done->set_value();
  };
  try {
    threads.Start(refresh);
  } catch (const std::system_error&) {  // no thread to be had: done here
    refresh();
  }
}

base::Error UpdateAgentConfig(ConfigUpdates& updates, const discovery::AgtKivInfo& cfg, base::Clock& clock) {
  if (updates.startup_copy.valid()) updates.startup_copy.wait();  // start-up's older copy goes first
  std::lock_guard lock(updates.mu);
  AgentEnv& env = updates.registration.env;

  if (acfg::Writeconfigfile(cfg)) {
    qlog::Errorf("Error while writing to agent config ipc file");
    return RefusalError(FixedReply::kInternalError400, "Error while writing to agent config ipc file");
  }
  acfg::CompareAndUpdate(cfg);
  acfg::SetCurrentAgentConfig(cfg);

  const std::string port = env.Port();
  // An empty port means ConfigureAgent has not set one yet, so nothing was registered and nothing
  // registers again. A changed port, say 8443 to 9443, registers anew with the new one.
  if (!port.empty() && port != cfg.Asi.AgtPort) {
    env.SetPort(cfg.Asi.AgtPort);  // before registering: a running retry then uses it too
    if (RegisterWithLMQ(updates.registration, cfg.Asi.AgtPort, clock)) {
      StartRegistrationRetry(updates.registration, clock);
    }
  }

  std::string enabled = cfg.Asi.AgentsIsEnabled;
  // Unlike the start-up check, this comparison ignores case, so "No" or "NO" also disables the
  // agent.
  std::transform(enabled.begin(), enabled.end(), enabled.begin(), [](unsigned char c) { return std::tolower(c); });
  if (enabled == "no") {
    qlog::Info("Agent disabled exiting...");
    acfg::StartDelayedSelfStop(clock).detach();  // the stop it makes ends the process
  }
  return {};
}

namespace {

discovery::TextList Texts(const std::vector<std::string>& v) {
  discovery::TextList out(v.begin(), v.end());
  out.null = v.empty();  // gob carries no empty list: an empty one was nil
  return out;
}

base::Error UpdateAgentConfigMethod(ConfigUpdates& updates, const rpc::AgtKivInfo& in, rpc::RPCResp& reply) {
  discovery::AgtKivInfo cfg;
  cfg.Agi = {in.Agi.Version, in.Agi.Fdn, in.Agi.AllowDataInSecure};
  const rpc::AgtSpecInfo& a = in.Asi;
  cfg.Asi = {a.Version, a.Fdn, a.Id, Texts(a.GatewayServers), Texts(a.DataServers), a.AgentsIsEnabled, a.AgtPort,
             a.RcAgtPort, a.ScanPort, a.Throttleenabled, a.Throttleduration, a.Throttlefilelimit,
             a.IsOfflineModeActive, a.LogLvl};
  const base::Error err = UpdateAgentConfig(updates, cfg);
  // The method itself always returns success; a failed update reaches the caller only inside the
  // reply, which is built from the refusal error.
  reply = err ? ReplyFor(err, FixedReply::kInternalError400) : rpc::RPCResp{};
  return {};
}


}  // namespace

base::Error RegisterConfigUpdateMethod(rpc::Server& srv, ConfigUpdates& updates) {
  // The handler holds `updates` by reference, so the ConfigUpdates must outlive the server's use
  // of this method.
  if (base::Error err = srv.Register<rpc::AgtKivInfo, rpc::RPCResp>(
          "Handler.UpdateAgentConfig",
          [&updates](const rpc::AgtKivInfo& in, rpc::RPCResp& reply) { return UpdateAgentConfigMethod(updates, in, reply); }))
    return err;
  // Which servers the agent trusts is changed only by one of them, never by a local caller.
  srv.RestrictMethod("Handler.UpdateAgentConfig", IsConfiguredServerFd);
  return {};
}

}  // namespace agents
