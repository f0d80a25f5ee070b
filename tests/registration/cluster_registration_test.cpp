// Registration of a clustered file server against lmqsim: the cluster resources come from the
// cluster management files of a wuqfs mount (ClusterConfig.cmd, ClusterManage.cmd).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/process/register.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"
#include "shared/lmqerr/lmqerr.h"
#include "testbed/lmqsim/harness.h"
#include "tests/manage/platform.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

// Tests how the agent registers a clustered file server with a simulated server, covering
// RegisterWithLMQ for the whole node and RegisterResourceWithLMQ for one resource. The fixture
// builds a simulated platform whose node is FILER1 and which has pool resources on both nodes. It
// then starts the simulator, installs the agent certificates and points the HTTP client at the
// simulator. Each test scripts the simulator's replies to the register path, makes one call with a
// NoWaitClock, and checks the recorded requests, the error returned and the sleeps between
// retries.
constexpr const char* kRegister = "/api/v1/policy/agents/register";
constexpr const char* kToken = "/api/v1/auth/srv/gettoken";
// Tail of every expected register body, including the JSON object's closing brace, so each
// expected string is a prefix plus kCaps.
constexpr const char* kCaps = R"("capabilities":["differentialScan","migration","dryRun"]})";

// Sleeps return at once; each one is recorded.
class NoWaitClock final : public base::Clock {
 public:
  TimePoint Now() override { return now_; }
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    // A deadline not after now records nothing; otherwise the wait is logged and the clock jumps
    // to the deadline, so each retry pause becomes one entry in sleeps_.
    if (deadline > now_) sleeps_.push_back(deadline - now_), now_ = deadline;
    return false;
  }
  std::vector<Duration> sleeps_;

 private:
  // A fixed start keeps the recorded durations the same on every run.
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
};

// Returns each recorded request's "body" in the order the simulator received it.
std::vector<std::string> Bodies(const nlohmann::json& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r["body"]);
  return out;
}

// A two-node cluster seen from node FILER1: APOOL_SERVER and BPOOL_SERVER run here,
// CPOOL_SERVER runs on the other node, OFF_SERVER runs nowhere, and a resource that is not a
// pool resource runs here too.
class ClusterRegistration : public ::testing::Test {
 protected:
  // Order matters: the certificates go into the platform root before the client is initialised,
  // and the node name in ydq.conf must match the resources' location for them to count as running
  // here.
  void SetUp() override {
    auto p = manage_test::Platform::Start({"VOL1", "AVOL", "BVOL", "CVOL"});
    ASSERT_TRUE(p) << p.error().Text();
    platform_ = std::move(*p);
    ASSERT_FALSE(platform_->Control(
        "pool APOOL shared\npool BPOOL shared\npool CPOOL shared\n"
        "volume AVOL APOOL\nvolume BVOL BPOOL\nvolume CVOL CPOOL\n"
        "resource BPOOL_SERVER BPOOL dn=cn=CLUSTER_BPOOL,ou=nodes,o=corp location=FILER1\n"
        "resource APOOL_SERVER APOOL dn=cn=CLUSTER_APOOL,o=corp location=FILER1\n"
        "resource CPOOL_SERVER CPOOL dn=cn=CLUSTER_CPOOL,o=corp location=FILER2\n"
        "resource OFF_SERVER POOL1 dn=cn=CLUSTER_OFF,o=corp state=Offline location=\n"
        "resource IP_SERVER POOL1 dn=cn=CLUSTER_IP,o=corp type=ip location=FILER1\n"));
    platform_->Write("/etc/opt/tolvar/ombrelane/conf/ydq.conf",
                     "ydq.server-name=FILER1\nydq.server-context=OU=sys.O=org\n");
    sim_ = lmqsim::Sim::Start();
    sim_->InstallAgentCerts(platform_->root());
    ASSERT_FALSE(httpclient::InitClient());
    ASSERT_FALSE(httpclient::SetServers({sim_->Https()}, {}));
    // The host and port are sent as "kivagent.test:<port>", and this fdn is sent only for the
    // server itself; resources send their own dn.
    reg_.kiv_info = {{sim_->Https()}, "kivagent.test", "CN=FILER1,OU=sys,O=org"};
  }

  std::unique_ptr<manage_test::Platform> platform_;
  AgentEnv env_;              // its port and capabilities
  // reg_ is built from env_, which is declared above it so it is constructed first; the test that
  // sets env_'s port shows reg_ reads the port at call time.
  Registration reg_{env_};
  std::unique_ptr<lmqsim::Sim> sim_;
};

// CPOOL_SERVER on FILER2, OFF_SERVER with no location and the non-pool IP_SERVER must all be
// absent. One token request serves all three bodies, and the empty sleep list shows no retries.
TEST_F(ClusterRegistration, TheServerThenEachPoolResourceRunningHereInReplyOrder) {
  NoWaitClock clock;
  ASSERT_FALSE(RegisterWithLMQ(reg_, "65300", clock));
  const auto reqs = sim_->Requests(kRegister);
  EXPECT_THAT(Bodies(reqs),
              ::testing::ElementsAre(
                  std::string(R"({"name":"FILER1","iscluster":false,"host":"kivagent.test:65300",)"
                              R"("fdn":"CN=FILER1,OU=sys,O=org",)") + kCaps,
                  std::string(R"({"name":"CLUSTER_APOOL","iscluster":true,"host":"kivagent.test:65300",)"
                              R"("fdn":"cn=CLUSTER_APOOL,o=corp",)") + kCaps,
                  std::string(R"({"name":"CLUSTER_BPOOL","iscluster":true,"host":"kivagent.test:65300",)"
                              R"("fdn":"cn=CLUSTER_BPOOL,ou=nodes,o=corp",)") + kCaps));
  const std::string token = httpclient::AuthToken().Load();
  ASSERT_FALSE(token.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["Authorization"][0], token);
    EXPECT_EQ(r["headers"]["Content-Type"][0], "application/json");
  }
  EXPECT_EQ(sim_->Requests(kToken).size(), 1u);
  EXPECT_TRUE(clock.sleeps_.empty());
}

TEST_F(ClusterRegistration, WithoutTheClusterFilesOnlyTheServerIsRegistered) {
  // Removes the cluster management files, so only the plain server body with iscluster false is
  // sent.
  ASSERT_FALSE(platform_->Control("cluster off"));
  NoWaitClock clock;
  ASSERT_FALSE(RegisterWithLMQ(reg_, "65300", clock));
  const auto reqs = sim_->Requests(kRegister);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0]["body"].get<std::string>(), ::testing::HasSubstr(R"("iscluster":false)"));
}

TEST_F(ClusterRegistration, AnUnreadableResourceListStillRegistersTheServer) {
  // An unreadable resource list does not fail the node call; only the server is sent.
  ASSERT_FALSE(platform_->Control("garble listClusterResources 1"));
  NoWaitClock clock;
  ASSERT_FALSE(RegisterWithLMQ(reg_, "65300", clock));
  EXPECT_EQ(sim_->Requests(kRegister).size(), 1u);
}

TEST_F(ClusterRegistration, ARefusalOfTheServerLeavesTheResourcesUnsent) {
  sim_->Script(kRegister, {{{"status", 500}, {"body", "unknown agent"}}});
  NoWaitClock clock;
  // The error text is the reply body, and no resource is tried after the server is refused.
  EXPECT_EQ(RegisterWithLMQ(reg_, "65300", clock).Text(), "unknown agent");
  EXPECT_EQ(sim_->Requests(kRegister).size(), 1u);
}

TEST_F(ClusterRegistration, OneAttemptCounterServesAllNamesOfTheCall) {
  // Five busy replies for the server use the counter up to 5; the first resource's busy reply
  // is resent once more (counter 6), and its second busy reply ends the call.
  sim_->Script(kRegister, {{{"status", 503}, {"count", 5}, {"body", "busy"}},
                           {{"count", 1}},
                           {{"status", 503}, {"count", 2}, {"body", "still busy"}}});
  NoWaitClock clock;
  EXPECT_EQ(RegisterWithLMQ(reg_, "65300", clock).Text(), "still busy");
  const auto bodies = Bodies(sim_->Requests(kRegister));
  ASSERT_EQ(bodies.size(), 8u);
  for (int i = 0; i < 6; ++i) EXPECT_THAT(bodies[i], ::testing::HasSubstr(R"("name":"FILER1")")) << i;
  EXPECT_THAT(bodies[6], ::testing::HasSubstr(R"("name":"CLUSTER_APOOL")"));
  EXPECT_THAT(bodies[7], ::testing::HasSubstr(R"("name":"CLUSTER_APOOL")"));
  // Six one-second pauses: five before the server's resends and one before the resource's resend.
  // The eighth request fails with no pause and ends the call.
  EXPECT_EQ(clock.sleeps_, std::vector<base::Clock::Duration>(6, 1s));
}

TEST_F(ClusterRegistration, AResourceComingOnlineIsRegisteredAloneWithTheCurrentPortAndToken) {
  httpclient::AuthToken().Store("current-token");
  env_.SetPort("65301");
  NoWaitClock clock;
  // Uses the stored token without requesting a new one, and the port set just above.
  ASSERT_FALSE(RegisterResourceWithLMQ(reg_, "CLUSTER_BPOOL", clock));
  const auto reqs = sim_->Requests(kRegister);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], std::string(R"({"name":"CLUSTER_BPOOL","iscluster":true,"host":"kivagent.test:65301",)"
                                         R"("fdn":"cn=CLUSTER_BPOOL,ou=nodes,o=corp",)") +
                                 kCaps);
  EXPECT_EQ(reqs[0]["headers"]["Authorization"][0], "current-token");
  EXPECT_TRUE(sim_->Requests(kToken).empty());
}

TEST_F(ClusterRegistration, AResourceComingOnlineGetsItsOwnAttemptCounter) {
  env_.SetPort("65300");
  struct Case {
    int busy;
    bool ok;
  } cases[] = {{6, true}, {7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    // Clears earlier requests so each case counts only its own.
    sim_->ClearRequests();
    sim_->Script(kRegister, {{{"status", 504}, {"count", c.busy}, {"body", "gateway"}}});
    NoWaitClock clock;
    EXPECT_EQ(!RegisterResourceWithLMQ(reg_, "CLUSTER_APOOL", clock), c.ok);
    EXPECT_EQ(sim_->Requests(kRegister).size(), 7u);
    EXPECT_EQ(clock.sleeps_, std::vector<base::Clock::Duration>(6, 1s));
    // Resets the script so the next case starts with only its own replies.
    sim_->Script(kRegister, nlohmann::json::array());
  }
}

TEST_F(ClusterRegistration, AnUnknownVirtualServerIsNotSent) {
  env_.SetPort("65300");
  struct Case {
    const char* control;
    const char* name;
  } cases[] = {{"", "CLUSTER_NOWHERE"}, {"garble listClusterResources 1", "CLUSTER_APOOL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.control) {
      ASSERT_FALSE(platform_->Control(c.control));
    }
    NoWaitClock clock;
    base::Error err = RegisterResourceWithLMQ(reg_, c.name, clock);
    ASSERT_TRUE(err);
    // As returns null when the error is not an lmqerr record; the text is then printed.
    const auto* rec = err.As<lmqerr::ErrorT>();
    ASSERT_NE(rec, nullptr) << err.Text();
    EXPECT_EQ(rec->Code(), lmqerr::ErrInternalError);
    EXPECT_EQ(rec->Message(), "Error in getting unique name from virtual server name");
  }
  // Neither failure sends any register request.
  EXPECT_TRUE(sim_->Requests(kRegister).empty());
}

}  // namespace
}  // namespace agents
