// agents/jobctl/rpcManager.h: the job-control RPC service `Handler` that the lmq server drives the
// agent through, and its server.
//
// The service speaks Go's net/rpc over HTTP CONNECT with gob ("CONNECT /_goRPC_"), on TCP
// port 65300 and on the debug listener's port (the same router). Only loopback peers and the
// configured lmq servers are served (rpc_peers.h). Every method answers with no transport
// error; failures travel inside the reply (rpcresp.h). Each call runs on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/rpc/http.h"
#include "base/rpc/records.h"
#include "base/rpc/server.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

inline constexpr const char* kMasterPolicyName = "___MASTER_POLICY___";

// The job kind of a job: the master policy without a shadow volume recalls everything,
// otherwise PolicyType 0 migrate, 1 recall, 2 estimate migration, 3 estimate recall, any other
// value none.
recallType JobKindFromWire(const rpc::Lmq2AgentJob& job);

// The service's methods specified with the job runs, on the run and policy tables and the work
// queue of `env`. Each returns no error.
struct Handler {
  // Accepts a migration or recall job: checks its volume and policy, refuses a repeat of a
  // running (volume, policy name) pair, queues the job on WorkQueue (waiting while it is
  // full) and records the run as "running".
  static base::Error RunPolicyHandler(AgentEnv& env, const rpc::Lmq2AgentJob& job, rpc::RPCResp& reply);
  // Queues a bare collection request for `path` (kind none: selects nothing, never reports).
  static base::Error Collector(AgentEnv& env, const std::string& path, rpc::RPCResp& reply);
  // Marks the run stopped (creating a stopped entry for an unknown run); always answers true.
  static base::Error StopRunHandler(AgentEnv& env, const rpc::StopInfo& info, bool& reply);
  // Answers {"runId":N,"status":"..."}: the run's status, or "unknown" when the run id and
  // instance do not both match an entry.
  static base::Error RunStatusHandler(AgentEnv& env, const rpc::RunInfo& info, rpc::RPCResp& reply);
  // Removes the directory signatures of the volume; answers false once the walk has ended.
  static base::Error CBVAttributeRemoveHandler(const rpc::CBVRemove& request, bool& reply);
};

// Registers methods of a stage above the job control (the configuration update, tiers,
// move-on-modify, the flip) on the service.
using MethodRegistrar = std::function<base::Error(rpc::Server&)>;

// The job-control service: the methods of `Handler` and the ones the stages above add, on one
// RPC server, and its routes. The entry's Agent context owns one and hands it to its listener
// and to the debug listener; it must outlive both, and `env` must outlive it.
class JobControlService {
 public:
  explicit JobControlService(AgentEnv& env);
  // Ends the connections still being served and waits for them.
  ~JobControlService();
  JobControlService(const JobControlService&) = delete;
  JobControlService& operator=(const JobControlService&) = delete;

  // Adds a stage's methods. The entry adds them first thing, before the service is first
  // used; a method added later is not served.
  void AddJobControlMethods(MethodRegistrar registrar);
  // The RPC server with every method of `Handler` and the added ones registered (once). Null
  // after a failed registration, which is logged.
  rpc::Server* JobControlServer();
  // Installs "/_goRPC_" and "/debug/rpc" on `router` (the debug listener's), both behind the
  // peer check.
  void InstallJobControlRoutes(rpc::Router& router);

 private:
  AgentEnv& env_;
  std::mutex mu_;
  std::vector<MethodRegistrar> methods_;
  std::once_flag once_;
  std::unique_ptr<rpc::Server> server_;  // null until registered, and after a failure
};

// A listener of `service` on a router of its own: binds `address` (":65300"; port 0 picks one)
// and serves on a thread of its own until Shutdown. `service` outlives it.
class JobControlListener {
 public:
  explicit JobControlListener(JobControlService& service);
  ~JobControlListener();
  JobControlListener(const JobControlListener&) = delete;
  JobControlListener& operator=(const JobControlListener&) = delete;
  base::Result<int> Start(std::string_view address);
  // Only binds; Serve() then serves on the calling thread.
  base::Result<int> Listen(std::string_view address);
  // Blocks serving on the calling thread; returns what ended the serving.
  base::Error Serve();
  void Shutdown();
  JobControlService& Service() { return service_; }

 private:
  JobControlService& service_;
  rpc::Router router_;
  std::unique_ptr<rpc::HttpServer> server_;
  std::thread thread_;
};

// The agent's RPC server: registers the service and serves it with `listener` on ":65300",
// on the listener's thread, until the listener is shut down. A failure is logged.
void setUpRPCServer(JobControlListener& listener);

}  // namespace agents
