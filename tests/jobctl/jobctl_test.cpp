// The job-control service called by Go's net/rpc client (lmqsim rpc), and the job status
// reports of runs sent to lmqsim.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/gofmt.h"
#include "base/rpc/client.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/run.h"
#include "clients/jex/agents/recall/run.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/rpcManager.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "clients/jex/agents/process/update_agent_config.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"
#include "testbed/lmqsim/harness.h"

namespace agents {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A private KIV_ROOT with a mount table naming VOL1 (and its secondary) and the agent's
// certificates for lmqsim; the agent's HTTPS client pointed at lmqsim.
class JobControl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("jobctl." + std::to_string(::getpid()));
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "mnt/VOL1");
    std::ofstream(root_ / "etc/mtab") << "VOL1 " << (root_ / "mnt/VOL1").string() << " wuqvol rw 0 0\n"
                                      << "VOL1_KIV " << (root_ / "mnt/VOL1_KIV").string() << " wuqvol rw 0 0\n";
    ::setenv("KIV_ROOT", root_.c_str(), 1);
    sim_ = lmqsim::Sim::Start();
    sim_->InstallAgentCerts(root_.string());
    ASSERT_FALSE(httpclient::InitClient()) << "HTTPS client";
    ASSERT_FALSE(httpclient::SetServers({sim_->Https()}, {}));
  }
  void TearDown() override {
    sim_.reset();
    ::unsetenv("KIV_ROOT");
    fs::remove_all(root_);
  }
  std::string Mount(const std::string& v) const { return (root_ / "mnt" / v).string(); }

  AgentEnv env_;                // this test's run table, policies and queues
  ScopedAgentEnv scoped_{env_};

  // The job status reports lmqsim received, as their JSON bodies.
  std::vector<json> Reports(std::size_t n) const {
    std::vector<json> out;
    for (const json& r : sim_->AwaitRequests("/api/v1/policy/jobs/agent_update_job_status", n)) {
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<lmqsim::Sim> sim_;
};

// Calls one method through lmqsim's Go client; the reply as JSON.
json Call(int port, const std::string& method, const json& arg) {
  return json::parse(lmqsim::RpcCall("127.0.0.1:" + std::to_string(port), method, arg.dump()));
}

json Job(std::uint64_t run, const std::string& volume, const std::string& policy, int type = 0,
         const std::string& rules = R"({"components":[]})", const std::string& shadow = "") {
  return {{"RunID", run}, {"Instance", 1}, {"TierId", 9}, {"PrimaryVolume", volume},
          {"Policy", {{"Name", policy}, {"Version", 1}, {"RuleGroup", rules}}}, {"PolicyType", type},
          {"ShadowVolume", shadow}};
}

JobRequest Queued() {
  JobRequest w;
  EXPECT_EQ(WorkQueue().TryRecv(w), base::RecvStatus::kValue) << "nothing was queued";
  return w;
}

// The log lines of a job's arrival and of a file's work print the items in their old queued
// form: the volume name, the run's key, the path, the policy, the run's shared members, the
// extras and then the file's two roots.
TEST(WorkItemText, JobsAndFilesPrintInTheirQueuedForm) {
  JobRequest job;
  job.Run = {.TierId = 9, .RunId = 1, .Instance = 2};
  job.Path = "/mnt/VOL1";
  job.AuxillaryInfo.PolicyType = RecallTypeMigrate;
  const std::string pol = job.Pol.MarshalJSON().value_or("");
  EXPECT_EQ(base::Sprintf("%v", QueuedJobText{job}), "{ 9 1 2 /mnt/VOL1 " + pol + " <nil> <nil> <nil> <nil> {   false 3}  }");

  const FileRequest file{.VolName = "VOL1", .Path = "/mnt/VOL1/a", .SourceRoot = "/mnt/VOL1",
                         .DestRoot = "/mnt/VOL1_KIV/", .Run = job.Run, .AuxillaryInfo = job.AuxillaryInfo};
  EXPECT_EQ(base::Sprintf("%v", file),
            "{VOL1 9 1 2 /mnt/VOL1/a " + pol + " <nil> <nil> <nil> <nil> {   false 3} /mnt/VOL1 /mnt/VOL1_KIV/}");
}

TEST_F(JobControl, RunPolicyHandlerAcceptsRefusesAndRecordsRuns) {
  JobControlService service(env_);
  JobControlListener listener(service);
  auto port = listener.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  const json ok = {{"Err", false}, {"HttpErrorCode", ""}, {"HttpOrigErr", nullptr}, {"HttpErrorMessage", ""},
                   {"HttpRespCode", 0}, {"JsonBytes", ""}};
  auto refused = [](const char* code, const char* message) {
    return json{{"Err", true}, {"HttpErrorCode", code}, {"HttpOrigErr", nullptr}, {"HttpErrorMessage", message},
                {"HttpRespCode", 400}, {"JsonBytes", ""}};
  };

  // Accepted: queued with the mount path as its root, recorded as running.
  EXPECT_EQ(Call(*port, "submit", Job(1, "VOL1", "p1")), ok);
  JobRequest w = Queued();
  EXPECT_EQ(w.Path, Mount("VOL1"));
  EXPECT_EQ(w.Run, (RunKey{.TierId = 9, .RunId = 1, .Instance = 1}));  // the job's whole key, once
  EXPECT_EQ(w.AuxillaryInfo.PolicyType, RecallTypeMigrate);
  EXPECT_EQ(running_jobs::Get(1), (jobinfo{1, 1, "running", "VOL1"}));

  // The same policy again while it runs: refused, nothing queued.
  EXPECT_EQ(Call(*port, "submit", Job(2, "VOL1", "p1")), refused("ErrQmvAgentIncorrectJobData", "Job already running on agent."));
  JobRequest none;
  EXPECT_EQ(WorkQueue().TryRecv(none), base::RecvStatus::kEmpty);

  // After a stop the same policy is accepted again.
  EXPECT_EQ(Call(*port, "stop", {{"RunID", 1}}), json(true));
  EXPECT_EQ(Call(*port, "submit", Job(3, "VOL1", "p1")), ok);
  Queued();
  // Another policy name is accepted while a run is going on.
  EXPECT_EQ(Call(*port, "submit", Job(4, "VOL1", "p2")), ok);
  Queued();

  // The master policy recalls everything, unless the job names a shadow volume.
  EXPECT_EQ(Call(*port, "submit", Job(5, "VOL1", "___MASTER_POLICY___")), ok);
  EXPECT_EQ(Queued().AuxillaryInfo.PolicyType, RecallTypeRecallAll);
  EXPECT_EQ(Call(*port, "submit", Job(6, "VOL1", "___MASTER_POLICY___", 0, "not json", "/mnt/shadow")), ok);
  w = Queued();
  EXPECT_EQ(w.AuxillaryInfo.PolicyType, RecallTypeMigrate);
  EXPECT_EQ(w.Path, "/mnt/shadow");

  // An unknown wire kind selects nothing but is recorded as running.
  EXPECT_EQ(Call(*port, "submit", Job(7, "VOL1", "p7", 7)), ok);
  EXPECT_EQ(Queued().AuxillaryInfo.PolicyType, RecallTypeNone);
  EXPECT_EQ(running_jobs::Get(7).status, "running");

  // Bad policy text and an unknown volume.
  EXPECT_EQ(Call(*port, "submit", Job(8, "VOL1", "p8", 0, "")),
            refused("ErrQmvAgentIncorrectPolicyData", "Incorrect policy data"));
  EXPECT_EQ(Call(*port, "submit", Job(9, "NOVOL", "p9")), refused("ErrQmvAgentIncorrectJobData", "Incorrect job data"));
  EXPECT_EQ(WorkQueue().TryRecv(none), base::RecvStatus::kEmpty);
  EXPECT_EQ(running_jobs::Get(8), jobinfo{});
}

TEST_F(JobControl, RunStatusCollectorAndSignatureRemovalAnswers) {
  JobControlService service(env_);
  JobControlListener listener(service);
  auto port = listener.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  running_jobs::Put(41, {41, 2, "running", "VOL1"});

  json r = Call(*port, "status", {{"RunID", 41}, {"Instance", 2}});
  EXPECT_EQ(r["HttpRespCode"], 200);
  EXPECT_EQ(r["JsonBytes"], R"({"runId":41,"status":"running"})");
  r = Call(*port, "status", {{"RunID", 41}, {"Instance", 3}});
  EXPECT_EQ(r["JsonBytes"], R"({"runId":41,"status":"unknown"})");
  r = Call(*port, "status", {{"RunID", 0}, {"Instance", 0}});
  EXPECT_EQ(r["JsonBytes"], R"({"runId":0,"status":""})");

  EXPECT_EQ(Call(*port, "stop", {{"RunID", 77}}), json(true));
  EXPECT_EQ(running_jobs::Get(77), (jobinfo{0, 0, "stopped", ""}));

  r = Call(*port, "collect", "");
  EXPECT_EQ(r["Err"], true);
  EXPECT_EQ(r["HttpErrorCode"], "");
  EXPECT_EQ(r["HttpErrorMessage"], "Internal Server Error");
  EXPECT_EQ(r["HttpRespCode"], 400);
  r = Call(*port, "collect", "/some/path");
  EXPECT_EQ(r["Err"], false);
  JobRequest w = Queued();
  EXPECT_EQ(w.Path, "/some/path");
  EXPECT_EQ(w.Run, RunKey{});

  EXPECT_EQ(Call(*port, "cbvremove", {{"Volume", "NOVOL"}}), json(false));
}

// Each check that ends a run before its walk reports "failed" at once.
TEST_F(JobControl, FailedVolumeChecksReportAtOnce) {
  policyrules::Policy empty;
  FileQueue q(10);
  // V1: the root is no volume's mount path.
  running_jobs::Put(11, {11, 1, "running", "VOL1"});
  MigrateFilesForVolumePath(CurrentEnv(), {5, 11, 1}, "/not/a/mount", empty, &q, {.PolicyType = RecallTypeMigrate}, nullptr);
  // V2: a shadow-volume run whose job names no primary.
  MigrateFilesForVolumePath(CurrentEnv(), {5, 12, 1}, "/mnt/shadow", empty, &q, {.ShadowVolume = "/mnt/shadow", .PolicyType = RecallTypeMigrate}, nullptr);
  // V3: the volume is in the mount table, but its state cannot be read as "mounted".
  MigrateFilesForVolumePath(CurrentEnv(), {5, 13, 1}, Mount("VOL1"), empty, &q, {.PolicyType = RecallTypeMigrate}, nullptr);
  // R1: recall from a root that is no volume's.
  RecallFilesForVolumePath(CurrentEnv(), {5, 14, 2}, "/not/a/mount", empty, &q, {.PolicyType = RecallTypeRecall});
  // V3 on the recall side.
  RecallFilesForVolumePath(CurrentEnv(), {5, 15, 2}, Mount("VOL1"), empty, &q, {.PolicyType = RecallTypeRecall});

  const std::vector<json> got = Reports(5);
  auto want = [](std::uint64_t run, int instance) {
    return json{{"tierId", 5}, {"id", run}, {"instance", instance}, {"status", "failed"},
                {"ErrorDetails", "volume offline"}, {"deletestatus", 0}, {"estimatedspace", 0},
                {"estimateForRecall", 0}};
  };
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], want(11, 1));
  EXPECT_EQ(got[1], want(12, 1));
  EXPECT_EQ(got[2], want(13, 1));
  EXPECT_EQ(got[3], want(14, 2));
  EXPECT_EQ(got[4], want(15, 2));
  // The exact body, keys in order, and the one header besides the transport's own.
  const json first = sim_->Requests("/api/v1/policy/jobs/agent_update_job_status")[0];
  EXPECT_EQ(first["body"],
            R"({"tierId":5,"id":11,"instance":1,"status":"failed","ErrorDetails":"volume offline","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})");
  EXPECT_FALSE(first["headers"].contains("Content-Type"));
  // The report forgets the run locally.
  EXPECT_EQ(running_jobs::Get(11), jobinfo{});
}

TEST_F(JobControl, StatusReportRetriesBusyRepliesSevenTimesAndTransportFailuresFourTimes) {
  const std::string path = "/api/v1/policy/jobs/agent_update_job_status";
  sim_->Script(path, json::array({{{"status", 503}, {"count", 7}}}));
  CompleteJob({1, 100, 1}, "completed", "", 0);
  EXPECT_EQ(sim_->Requests(path).size(), 8u);  // seven 503s, then the 200

  sim_->ClearRequests();
  sim_->Script(path, json::array({{{"status", 503}, {"count", 8}}}));
  CompleteJob({1, 101, 1}, "completed", "", 0);
  EXPECT_EQ(sim_->Requests(path).size(), 8u);  // gives up after the eighth

  sim_->ClearRequests();
  sim_->Script(path, json::array({{{"drop", true}, {"count", 10}}}));
  CompleteJob({1, 102, 1}, "completed", "", 0);
  EXPECT_EQ(sim_->Requests(path).size(), 5u);
}

// Run in a network namespace with a second local address (see CMakeLists.txt).

TEST(PeerCheck, OnlyLoopbackAndConfiguredServersReachTheService) {
  if (std::getenv("JOBCTL_NETNS") == nullptr) GTEST_SKIP() << "runs in its own network namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.9.9.9/32 dev lo && ip addr add 10.9.9.10/32 dev lo"), 0);
  Registration registration(CurrentEnv());
  ConfigUpdates updates(registration);
  JobControlService service(CurrentEnv());  // with the configuration update, as the entry adds it
  service.AddJobControlMethods([&](rpc::Server& srv) { return RegisterConfigUpdateMethod(srv, updates); });
  JobControlListener listener(service);
  auto port = listener.Start(":0");
  ASSERT_TRUE(port) << port.error().Text();
  const std::string stop = R"({"RunID":5})";
  // Loopback is served.
  EXPECT_EQ(lmqsim::RpcCall("127.0.0.1:" + std::to_string(*port), "stop", stop), "true\n");
  // 10.9.9.9 talking to 10.9.9.10: not a configured server, refused before anything is read.
  auto dial_from = [&](const char* source) -> bool {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(*port));
    ::inet_pton(AF_INET, "10.9.9.10", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return false;
    const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\n\n";
    (void)::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("200 Connected to Go RPC") != std::string::npos;
  };
  EXPECT_FALSE(dial_from("10.9.9.9"));
  // Once 10.9.9.9 is a configured server, it is served.
  ASSERT_FALSE(httpclient::SetServers({"10.9.9.9:443"}, {}));
  EXPECT_TRUE(dial_from("10.9.9.9"));

  // Over loopback only root's sockets are served: any local user can connect from there.
  for (const uid_t uid : {0u, 65534u}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      ::_exit(dial_from("127.0.0.1") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), uid == 0 ? 0 : 1) << "uid " << uid;
  }
}

TEST(PeerCheck, ConfigurationUpdatesOnlyFromConfiguredServers) {
  if (std::getenv("JOBCTL_NETNS") == nullptr) GTEST_SKIP() << "runs in its own network namespace";
  char root[] = "/tmp/jobctl-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  ::setenv("KIV_ROOT", root, 1);  // where an accepted update writes its local copy
  std::system("ip link set lo up; ip addr add 10.9.9.9/32 dev lo; ip addr add 10.9.9.10/32 dev lo");
  Registration registration(CurrentEnv());
  ConfigUpdates updates(registration);
  JobControlService service(CurrentEnv());  // with the configuration update, as the entry adds it
  service.AddJobControlMethods([&](rpc::Server& srv) { return RegisterConfigUpdateMethod(srv, updates); });
  JobControlListener listener(service);
  auto port = listener.Start(":0");
  ASSERT_TRUE(port) << port.error().Text();
  ASSERT_FALSE(httpclient::SetServers({"10.9.9.9:443"}, {}));
  const std::string addr = "10.9.9.10:" + std::to_string(*port);
  const std::string update = R"({"Asi":{"AgentsIsEnabled":"yes","LogLvl":"Error"}})";
  // Root on loopback may drive jobs, but not rewrite which servers the agent trusts.
  EXPECT_NE(lmqsim::RpcCallFrom("127.0.0.1", "127.0.0.1:" + std::to_string(*port), "config", update)
                .find("Handler.UpdateAgentConfig is not allowed for this caller"),
            std::string::npos);
  EXPECT_EQ(lmqsim::RpcCallFrom("127.0.0.1", "127.0.0.1:" + std::to_string(*port), "stop", R"({"RunID":6})"), "true\n");
  // The configured server may.
  EXPECT_EQ(lmqsim::RpcCallFrom("10.9.9.9", addr, "config", update).find("not allowed"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agents
