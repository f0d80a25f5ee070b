/*
 * Serves the job-control RPC methods: it registers the handlers on one lazily built rpc::Server,
 * wires that server into an HTTP router, and runs the listener on its own thread. RunPolicyHandler
 * turns a wire job into a JobRequest on the work queue after recording the run as running.
 * Collector queues a request that holds only a path, and StopRunHandler and RunStatusHandler
 * change and read the run table. JobControlServer builds the server once, with the registrars
 * added before that first call, and the routes and the listener do nothing further when it could
 * not be built.
 */
#include "clients/jex/agents/jobctl/rpcManager.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/gofmt.h"

#include "base/gojson.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/rpc_peers.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "clients/jex/agents/platform/cbvremove.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

constexpr const char* kRPCAddress = ":65300";

// Registers the built-in handlers first, then each added registrar in order, and returns the first
// registration error it meets.
base::Error RegisterAll(rpc::Server& srv, AgentEnv& env, const std::vector<MethodRegistrar>& added) {
  using rpc::CBVRemove, rpc::Lmq2AgentJob, rpc::RPCResp, rpc::RunInfo, rpc::StopInfo;
  AgentEnv* e = &env;
  // Every built-in registration has already been attempted before any error is checked, because
  // the initializer list evaluates all its elements first.
  for (base::Error err : {
           srv.Register<Lmq2AgentJob, RPCResp>(
               "Handler.RunPolicyHandler",
               [e](const Lmq2AgentJob& job, RPCResp& reply) { return Handler::RunPolicyHandler(*e, job, reply); }),
           srv.Register<std::string, RPCResp>(
               "Handler.Collector",
               [e](const std::string& path, RPCResp& reply) { return Handler::Collector(*e, path, reply); }),
           srv.Register<StopInfo, bool>(
               "Handler.StopRunHandler",
               [e](const StopInfo& info, bool& reply) { return Handler::StopRunHandler(*e, info, reply); }),
           srv.Register<RunInfo, RPCResp>(
               "Handler.RunStatusHandler",
               [e](const RunInfo& info, RPCResp& reply) { return Handler::RunStatusHandler(*e, info, reply); }),
           srv.Register<CBVRemove, bool>("Handler.CBVAttributeRemoveHandler", &Handler::CBVAttributeRemoveHandler),
       }) {
    if (err) return err;
  }
  // The methods of the stages above the job control (the configuration update; the volume
  // list, tiers, move-on-modify and the flip as they land), handed over by the entry.
  for (const MethodRegistrar& add : added) {
    if (base::Error err = add(srv)) return err;
  }
  return {};
}

// The job as Go's %v prints the record.
std::string JobText(const rpc::Lmq2AgentJob& j) {
  // Fields are printed in the record's order, with the policy's name, version and rule group in
  // their own braces.
  return base::Sprintf("{%d %d %d %s {%s %d %s} %d %s %s}", j.RunID, j.Instance, j.TierId, j.PrimaryVolume, j.Policy.Name,
                       j.Policy.Version, j.Policy.RuleGroup, j.PolicyType, j.ShadowVolume, j.Epoch);
}

std::string RunDataJson(std::uint64_t run_id, const std::string& status) {
  // For run 7 and status "running" this gives {"runId":7,"status":"running"}; the status is
  // appended as a JSON string.
  std::string out = "{\"runId\":" + std::to_string(run_id) + ",\"status\":";
  base::AppendJsonString(out, status);
  out += '}';
  return out;
}

}  // namespace

recallType JobKindFromWire(const rpc::Lmq2AgentJob& job) {
  // The master policy with no shadow volume is a recall-all job whatever its PolicyType; otherwise
  // PolicyType 0 to 3 picks the kind, and any other value gives RecallTypeNone.
  if (job.Policy.Name == kMasterPolicyName && job.ShadowVolume.empty()) return RecallTypeRecallAll;
  switch (job.PolicyType) {
    case 0: return RecallTypeMigrate;
    case 1: return RecallTypeRecall;
    case 2: return RecallTypeEstimateMigrate;
    case 3: return RecallTypeEstimateRecall;
    default: return RecallTypeNone;
  }
}

base::Error Handler::RunPolicyHandler(AgentEnv& env, const rpc::Lmq2AgentJob& job, rpc::RPCResp& reply) {
  AdditionalInfo extras{.ShadowVolume = job.ShadowVolume, .Primary = job.PrimaryVolume, .Epoch = job.Epoch};

  // A shadow volume is itself the walk root; the primary's mount path is looked up only when there
  // is none.
  std::string root = job.ShadowVolume;
  if (root.empty()) {
    auto mount = env.mount_tables.Current()->MountPathFromVolumeName(job.PrimaryVolume);
    if (!mount) {
      qlog::Debugf("Error while fetching volume name, Primary Volume : %s, err: %v", job.PrimaryVolume, mount.error());
      reply = Reply(FixedReply::kIncorrectJobData);
      // A bad job is answered with a fixed reply and no RPC error, so the caller finds the reason
      // in the response.
      return {};
    }
    root = *mount;
  }

  policyrules::Policy policy;
  // Rules are parsed only for jobs without a shadow volume; a shadow-volume job goes on with a
  // default-constructed policy.
  if (job.ShadowVolume.empty() && policy.UnmarshalJSON(job.Policy.RuleGroup)) {
    reply = Reply(FixedReply::kIncorrectPolicyData);
    return {};
  }

  extras.PolicyType = JobKindFromWire(job);
  if (extras.PolicyType == RecallTypeRecallAll) {
    qlog::Infof("Running job with policy recall set to %u", extras.PolicyType);
  } else {
    qlog::Infof("Running job with policy type set to %u", extras.PolicyType);
  }

  qlog::Errorf("The map is %v", env.policies.Dump());
  const std::string last = env.policies.Last(job.PrimaryVolume);
  const std::string status = env.runs.FirstStatusForVolume(job.PrimaryVolume);

  // A policy name equal to the volume's last one is a repeat: it is refused while the volume's
  // first run status is running, and otherwise taken as a restart of a paused job. A new name
  // becomes the volume's last policy.
  if (job.Policy.Name == last) {
    if (status == kJobRunning) {
      qlog::Errorf("Job already running on agent %v, Discarding", JobText(job));
      reply = Reply(FixedReply::kJobAlreadyRunning);
      return {};
    }
    qlog::Infof("Restarting paused job on %s work %v pxt %v policy name %s", root, JobText(job), extras, job.Policy.Name);
  } else {
    env.policies.Set(job.PrimaryVolume, job.Policy.Name);
  }

  JobRequest work;
  work.Run = RunKey{.TierId = job.TierId, .RunId = job.RunID, .Instance = job.Instance};
  work.Path = root;
  work.Pol = std::move(policy);
  work.AuxillaryInfo = extras;
  qlog::Infof("Running job on %s work %v pxt %v policy name %s", root, QueuedJobText{work}, extras, job.Policy.Name);
  qlog::Infof("Running job with policy recall set to %u", extras.PolicyType);

  // Recorded before it is queued: the run's final report deletes the entry, so it must exist
  // by the time a job worker can take the request.
  env.runs.Put(job.RunID, jobinfo{job.RunID, job.Instance, kJobRunning, job.PrimaryVolume});
  env.queues.work.Send(std::move(work));
  reply = rpc::RPCResp{};
  return {};
}

base::Error Handler::Collector(AgentEnv& env, const std::string& path, rpc::RPCResp& reply) {
  if (path.empty()) {
    reply = Reply(FixedReply::kCollectorInternal);
    return {};
  }
  JobRequest work;
  work.Path = path;
  env.queues.work.Send(std::move(work));
  qlog::Debugf("Work request queued");
  reply = rpc::RPCResp{};
  return {};
}

base::Error Handler::StopRunHandler(AgentEnv& env, const rpc::StopInfo& info, bool& reply) {
  // Only marks the run in the table; the reply is true in every case.
  env.runs.MarkStopped(info.RunID);
  reply = true;
  return {};
}

base::Error Handler::RunStatusHandler(AgentEnv& env, const rpc::RunInfo& info, rpc::RPCResp& reply) {
  const jobinfo entry = env.runs.Get(info.RunID);
  qlog::Infof("Getting Job status of run id %u ", info.RunID);
  qlog::Infof("Job running at agent run id %u ", entry.runid);
  // The stored status is given only when the entry's run id and instance both match the request;
  // otherwise the status reads "unknown".
  const std::string status = entry.instance == info.Instance && entry.runid == info.RunID ? entry.status : "unknown";
  qlog::Infof("Job status of run id %u is %v", info.RunID, status);
  const std::string json = RunDataJson(info.RunID, status);
  reply = rpc::RPCResp{};
  reply.HttpRespCode = 200;
  reply.JsonBytes.assign(json.begin(), json.end());
  return {};
}

base::Error Handler::CBVAttributeRemoveHandler(const rpc::CBVRemove& request, bool& reply) {
  RemoveCBVAttributesForDelete(request.Volume);
  reply = false;
  return {};
}

JobControlService::JobControlService(AgentEnv& env) : env_(env) {}

JobControlService::~JobControlService() = default;

void JobControlService::AddJobControlMethods(MethodRegistrar registrar) {
  std::lock_guard lock(mu_);
  methods_.push_back(std::move(registrar));
}

rpc::Server* JobControlService::JobControlServer() {
  // Runs once: later calls return the same server, or null for good when registration failed, and
  // registrars added after the first call are never registered.
  std::call_once(once_, [this] {
    std::vector<MethodRegistrar> added;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock, so that registration runs without holding mu_.
      added = methods_;
    }
    auto srv = std::make_unique<rpc::Server>();
    if (RegisterAll(*srv, env_, added)) {
      qlog::Errorf("Unable to register handler to rpc server.");
      return;
    }
    server_ = std::move(srv);
  });
  return server_.get();
}

void JobControlService::InstallJobControlRoutes(rpc::Router& router) {
  rpc::Server* srv = JobControlServer();
  // Without a server, no routes are installed.
  if (srv == nullptr) return;
  // The request head has been read by then, nothing else.
  router.HandleTakeover(rpc::kDefaultRPCPath, [srv](int fd, const rpc::HttpRequest& req, std::string buffered) {
    // Each taken-over connection's peer is checked, and a refused peer's socket is closed without
    // any reply.
    if (!IsAllowedRpcPeerFd(fd)) {
      ::close(fd);
      return;
    }
    srv->ServeHTTPConn(fd, req, std::move(buffered));
  });
  router.HandlePage(rpc::kDefaultDebugPath, [srv](const rpc::HttpRequest&) {
    return rpc::HttpResponse{200, "text/html; charset=utf-8", srv->DebugPage()};
  });
}

// The router gets the RPC routes only when the server could be built; the peer filter and the log
// are set in either case.
JobControlListener::JobControlListener(JobControlService& service)
    : service_(service), server_(std::make_unique<rpc::HttpServer>(router_)) {
  // The listener checks the peer before reading.
  if (rpc::Server* srv = service_.JobControlServer(); srv != nullptr) srv->HandleHTTP(router_);
  server_->SetPeerFilter([](int fd, const sockaddr*, socklen_t) { return IsAllowedRpcPeerFd(fd); });
  server_->SetLimits({.log = [](const std::string& line) { qlog::Error(line); }});
}

// Shutdown is called before the join of the serving thread that Start may have started.
JobControlListener::~JobControlListener() {
  Shutdown();
  if (thread_.joinable()) thread_.join();
}

base::Result<int> JobControlListener::Listen(std::string_view address) { return server_->Listen(address); }

// Listens first and starts the serving thread only on success, returning the port that Listen
// reported; an error from Serve is only logged.
base::Result<int> JobControlListener::Start(std::string_view address) {
  auto port = server_->Listen(address);
  if (!port) return port;
  thread_ = std::thread([this] {
    if (base::Error err = server_->Serve(); err) qlog::Errorf("The RPC server stopped: %v", err);
  });
  return port;
}

base::Error JobControlListener::Serve() { return server_->Serve(); }

void JobControlListener::Shutdown() { server_->Shutdown(); }

void setUpRPCServer(JobControlListener& listener) {
  // Nothing starts when the server could not be built, and a listen failure is only logged, so the
  // agent goes on without the RPC server.
  if (listener.Service().JobControlServer() == nullptr) return;
  auto port = listener.Start(kRPCAddress);
  if (!port) {
    qlog::Info("Listening errors ", port.error());
    return;
  }
  qlog::Infof("Starting RPC server in port no 65300");
}

}  // namespace agents
