#include "clients/jex/agents/process/agent.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/flags.h"
#include "base/gofmt.h"
#include "base/rpc/debug_listener.h"
#include "base/rpc/listener.h"
#include "base/system_path.h"
#include "clients/jex/agents/flip/flipHandler.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/rpcManager.h"
#include "clients/jex/agents/jobctl/worker.h"
#include "clients/jex/agents/modify/file_status_handler.h"
#include "clients/jex/agents/platform/arena.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/process/agent_context.h"
#include "clients/jex/agents/process/ipcserv_kbp.h"
#include "clients/jex/agents/process/register.h"
#include "clients/jex/agents/process/startup_config.h"
#include "clients/jex/agents/process/update_agent_config.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/tier/tierRpc.h"
#include "shared/httpclient/init_client.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

constexpr const char* kLogFile = "/var/opt/tolvar/log/kivagent/agent.log";

// The context of the running agent: made first thing by Main and never freed, because the
// debug listener's connections may read it until the process ends.
Agent* g_agent = nullptr;

// Registers the flags in their fixed order and parses them. Exits 0 for -h/-help and 2 for
// an undefined flag or a malformed value, with the usage list on standard error. A worker
// count or a chunk size below 1 counts as malformed: an agent started with one would accept
// jobs that no worker ever runs.
void ParseFlags(int argc, char** argv) {
  base::FlagSet fs(argc > 0 ? argv[0] : "kivagents");
  std::int64_t* njob = fs.IntAtLeast("njob", 10, 1, "The number of job workers to start");
  std::int64_t* nfile = fs.IntAtLeast("nfile", 50, 1, "The number of file workers to start");
  std::int64_t* nchunk = fs.IntAtLeast("nchunk", 100, 1, "The number of chunk workers to start");
  std::int64_t* npxtjob = fs.IntAtLeast("npxtjob", 5, 1, "The number of pxt job workers to start");
  std::int64_t* npxtfile = fs.IntAtLeast("npxtfile", 25, 1, "The number of pxt file workers to start");
  std::int64_t* nttl = fs.IntAtLeast("nttl", 2, 1, "The number of ttl workers to start");
  std::int64_t* ndir = fs.IntAtLeast("ndir", 10000, 1, "The number of directory workers to start to process Directories");
  std::int64_t* maxprocs = fs.Int("maxprocs", 0, "The number of cpu cores to run");
  std::string* capabilities = fs.String("capabilities", "differentialScan,migration,dryRun", "The capabilites for the agent");
  std::int64_t* chunksize = fs.IntAtLeast("chunksize", 4096, 1, "Size of one chunk (unit of upload to LMQ (in kilobytes))");
  bool* two_pass = fs.Bool("two-pass-migration", false, "Two pass migration");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::kOk: break;
    case base::FlagSet::Outcome::kHelp:
      std::fputs(fs.Usage().c_str(), stderr);
      qlog::Exit(0);
    case base::FlagSet::Outcome::kError:
      std::fputs((fs.Error() + "\n" + fs.Usage()).c_str(), stderr);
      qlog::Exit(2);
  }
  g_agent->env.flags = AgentFlags{*njob, *nfile, *nchunk, *npxtjob, *npxtfile, *nttl, *ndir, *maxprocs, *capabilities, *chunksize, *two_pass};
}

// Lets at most `n` threads run program code at once, by keeping the process on the first n
// processors it may use. Threads started later inherit the limit.
void LimitProcessors(std::int64_t n) {
  cpu_set_t current;
  if (sched_getaffinity(0, sizeof current, &current) != 0) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  std::int64_t kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  sched_setaffinity(0, sizeof limited, &limited);
}

// The signal queue: SIGINT and SIGTERM write one byte each; the main thread reads the first.
// A later signal only writes another byte that nobody reads, so it is absorbed. Global: a
// signal handler reaches nothing else.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void SubscribeSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The read side blocks; the write side must never block inside the handler.
  ::fcntl(g_signal_pipe[0], F_SETFL, 0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void ShutdownAgent(rpc::DebugListener& debug) {
  qlog::Infof("Received signal, stopping agent\n");
  debug.Shutdown();
  ShutdownCh().Close();
}

void WaitForSignal(rpc::DebugListener& debug) {
  SubscribeSignals();
  char byte;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ShutdownAgent(debug);
}

}  // namespace

int Main(int argc, char** argv) {
  // 1. The context with the shutdown signal, and the stage operations of this build.
  g_agent = new Agent;
  InstallAgentEnv(&g_agent->env);
  g_agent->env.stages = AgentStages(g_agent->env);
  JobControlService& service = g_agent->service;
  service.AddJobControlMethods([](rpc::Server& srv) { return RegisterConfigUpdateMethod(srv, g_agent->config); });
  service.AddJobControlMethods([](rpc::Server& srv) { return RegisterTierMethods(srv, g_agent->tiers); });
  service.AddJobControlMethods([](rpc::Server& srv) { return RegisterFileStatusMethods(srv, g_agent->env.queues); });
  service.AddJobControlMethods([](rpc::Server& srv) { return RegisterFlipMethods(srv, g_agent->flips); });

  // 2. The log file: appended to, created if missing; its folder is not created.
  const std::string log_path = base::SystemPath(kLogFile);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    qlog::StderrLine(base::Sprintf("Error while initializing qlog %s", base::Error::FromErrno(errno, "open", log_path)));
    qlog::Exit(1);
  }

  // 3. The logging facade, at level Error.
  qlog::QlogInit({log_fd, "Error", "QMV-AGENT"});

  // 4. Two allocator arenas. A failed start must not look like a clean exit: status 1, and
  // every such exit says why on standard error (the service's journal) too.
  if (base::Error err = malloc_set_malloc_arena_max(2)) {
    qlog::Errorf("Error setting arena max\n");
    qlog::StderrLine(base::Sprintf("Error setting arena max: %v", err));
    ::close(log_fd);
    qlog::Exit(1);
  }

  // Each connection and call takes descriptors: the soft limit of a service (often 1024)
  // is raised to the hard one.
  if (auto files = rpc::RaiseOpenFileLimit(); !files) qlog::Errorf("Cannot raise the open-file limit: %v", files.error());

  // 5-6. Flags and the processor limit.
  ParseFlags(argc, argv);
  if (g_agent->env.flags.maxprocs > 0) LimitProcessors(g_agent->env.flags.maxprocs);

  // 7. The HTTPS client. A failed start must not look like a clean exit: status 1.
  if (base::Error err = httpclient::InitClient()) {
    qlog::Error("Error while setting the client parameters\n");
    qlog::StderrLine(base::Sprintf("Error while setting the client parameters: %v", err));
    ::close(log_fd);
    qlog::Exit(1);
  }

  // 8-9. Discovery (exits 32 after two failures); 10-13. the configuration (exits 255 when
  // it cannot be fetched for seven days, 0 when it disables the agent), the local copy (written
  // in the background), the agent port.
  DiscoverServer(g_agent->registration);
  ConfigureAgent(g_agent->config);

  // 14. The debug listener.
  rpc::DebugListener debug(
      "localhost:6061",  // this machine only: 127.0.0.1 and ::1
      [](const std::string& line) { qlog::Error(line); },
      [](const std::string& path) { qlog::Errorf("Refused the diagnostics page %s to a remote peer", path); });
  rpc::StartDebugListener(debug, [](const base::Error& err) { qlog::Error(err); });

  // 15-21. Shared maps, recall pools, dispatchers, event socket, share-mode database, RPC
  // server, registration.
  // The shared maps are made empty on first use, before any thread that uses them can run.
  // 16-17. The recall pools, then the worker pools and their dispatchers. Their few hundred
  // threads come up on a starter thread, the recall pools' first, so no worker runs before
  // the recall pools are there; the RPC service and registration do not wait for them, and an
  // item handed to a pool waits for its first idle worker. A shutdown waits for the starter.
  StartDispatcher(g_agent->env, [] { InitRecallDispatcher(g_agent->env.recall_pools); });
  // 18. The event socket of the file-sharing server.
  g_agent->events = std::make_unique<KbpEventServer>(
      KbpEventSink{&g_agent->env.volumes, kScannerAddress,
                   [](const std::string& resource) { return RegisterResourceWithLMQ(g_agent->registration, resource); }});
  (void)g_agent->events->Start();  // a failure is logged
  // 19. The Samba share-mode database.
  qlog::Infof("Samba database open status : %d", g_agent->env.share_locks.Open() ? -1 : 0);
  // 20. The job-control RPC server.
  service.InstallJobControlRoutes(rpc::DebugRouter());
  g_agent->rpc = std::make_unique<JobControlListener>(service);
  setUpRPCServer(*g_agent->rpc);

  // 21. Registration; a failure is retried in the background.
  RegisterAgent(g_agent->registration);

  // 22. Wait for SIGINT or SIGTERM, then stop in order: the running flips (they hand work to
  // the pools), the pools, the background threads (epoch keep-alives, a registration retry),
  // the recall pools, the event socket and the RPC service (each joined).
  WaitForSignal(debug);
  g_agent->flips.Stop();
  WorkerWaitGroup().Wait();
  CloseWorkerQueues();
  g_agent->env.dispatcher->WaitDispatchers();
  g_agent->env.background.JoinAll();
  StopRecallDispatcher(g_agent->env.recall_pools);
  g_agent->events->Stop();
  g_agent->rpc.reset();
  ::close(log_fd);
  // Still running, and ended with the process: the debug listener's connections and a
  // delayed self-stop (the stop it makes is what ended this run).
  qlog::Exit(0);
}

}  // namespace agents
