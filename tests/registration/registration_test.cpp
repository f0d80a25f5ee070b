// Registration against lmqsim: the request bodies, the shared attempt counter with its
// 503 resends, and the background retry loop with its schedule and its exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/process/register.h"
#include "clients/jex/agents/process/startup_config.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "testbed/lmqsim/harness.h"

namespace agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

constexpr const char* kRegister = "/api/v1/policy/agents/register";

// Sleeps end at once, moving time to their deadline (unless told to stand still); each sleep
// is recorded.
class JumpClock final : public base::Clock {
 public:
  explicit JumpClock(bool advance = true) : advance_(advance) {}
  TimePoint Now() override { return now_; }
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    if (deadline > now_) {
      sleeps_.push_back(deadline - now_);
      if (advance_) now_ = deadline;
    }
    return false;
  }
  bool advance_;
  std::vector<Duration> sleeps_;

 private:
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = lmqsim::Sim::Start();
    char tmpl[] = "/tmp/registration-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KIV_ROOT", root_.c_str(), 1);
    sim_->InstallAgentCerts(root_);
    fs::create_directories(root_ + "/etc/opt/tolvar/ombrelane/conf");
    std::ofstream(root_ + "/etc/opt/tolvar/ombrelane/conf/ydq.conf")
        << "ydq.server-name=FILER1\nydq.server-context=OU=sys.O=org\nbase.tree-name=TREE\n";
    ASSERT_FALSE(httpclient::InitClient());
    ASSERT_FALSE(httpclient::SetServers({sim_->Https()}, {}));
    reg_.kiv_info = {{sim_->Https()}, "kivagent.test", "CN=FILER1,OU=sys,O=org"};
  }
  void TearDown() override {
    ::unsetenv("KIV_ROOT");
    fs::remove_all(root_);
  }
  std::unique_ptr<lmqsim::Sim> sim_;
  std::string root_;
  AgentEnv env_;  // its port and capabilities
  Registration reg_{env_};
};

TEST_F(RegistrationTest, TheServerRegistersItselfWithTheCertificateNameAndPort) {
  JumpClock clock;
  ASSERT_FALSE(RegisterWithLMQ(reg_, "65300", clock));
  EXPECT_EQ(reg_.LocalServerName(), "FILER1");
  const auto reqs = sim_->Requests(kRegister);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"],
            R"({"name":"FILER1","iscluster":false,"host":"kivagent.test:65300","fdn":"CN=FILER1,OU=sys,O=org",)"
            R"("capabilities":["differentialScan","migration","dryRun"]})");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"][0], httpclient::AuthToken().Load());
  EXPECT_EQ(sim_->Requests("/api/v1/auth/srv/gettoken").size(), 1u);
}

TEST_F(RegistrationTest, BusyRepliesAreResentSixTimesThenTheCallFails) {
  struct Case {
    int busy;
    bool ok;
  } cases[] = {{6, true}, {7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    sim_->ClearRequests();
    sim_->Script(kRegister, {{{"status", 503}, {"count", c.busy}, {"body", "busy"}}});
    JumpClock clock;
    base::Error err = RegisterWithLMQ(reg_, "65300", clock);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(sim_->Requests(kRegister).size(), 7u);  // six resends either way
    EXPECT_THAT(clock.sleeps_, ElementsAreArray(std::vector<base::Clock::Duration>(6, 1s)));
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "busy");
    }
    sim_->Script(kRegister, nlohmann::json::array());
  }
}

TEST_F(RegistrationTest, ARefusalFailsAtOnce) {
  sim_->Script(kRegister, {{{"status", 500}, {"count", 1}, {"body", "no such agent"}}});
  JumpClock clock;
  EXPECT_EQ(RegisterWithLMQ(reg_, "65300", clock).Text(), "no such agent");
  EXPECT_EQ(sim_->Requests(kRegister).size(), 1u);
}

TEST(RetryLoop, RetriesAtOnceThenAfterDoublingWaitsAndGivesUpAfter102Failures) {
  JumpClock clock(/*advance=*/false);  // the waits soon exceed what a time point can hold
  int attempts = 0;
  const base::Error err = RetryLoop([&] { return base::Error::New("down " + std::to_string(++attempts)); }, clock);
  EXPECT_EQ(err.Text(), "down 102");  // the last attempt's error, not a stop
  EXPECT_FALSE(err.Is(base::ErrorCode::kAborted));
  EXPECT_EQ(attempts, 102);
  ASSERT_EQ(clock.sleeps_.size(), 101u);
  EXPECT_EQ(clock.sleeps_[0], 240s);
  EXPECT_EQ(clock.sleeps_[1], 480s);
  EXPECT_EQ(clock.sleeps_[2], 960s);
  // Doubling while the deadline stays representable, then saturating; never shrinking.
  for (std::size_t i = 1; i < clock.sleeps_.size(); ++i) {
    EXPECT_GE(clock.sleeps_[i], clock.sleeps_[i - 1]) << i;
    const bool doubled = clock.sleeps_[i] == clock.sleeps_[i - 1] * 2;
    const bool saturated = clock.sleeps_[i] == base::Clock::Duration::max() / 2;
    EXPECT_TRUE(doubled || saturated) << i;
  }
  EXPECT_EQ(clock.sleeps_[20], base::Clock::Duration(240s) * (1 << 20));  // still doubling
  EXPECT_EQ(clock.sleeps_.back(), base::Clock::Duration::max() / 2);    // saturated
}

// At shutdown a retry ends quietly: it does not give up (which would end the process) and
// makes no further attempt.
TEST(RetryLoop, EndsWithoutGivingUpOnceTheStopCloses) {
  JumpClock clock;
  base::StopSignal stop;
  int attempts = 0;
  const base::Error err = RetryLoop(
      [&] {
        if (++attempts == 2) stop.Close();
        return base::Error::New("down");
      },
      clock, &stop);
  EXPECT_TRUE(err.Is(base::ErrorCode::kAborted)) << err.Text();
  EXPECT_EQ(attempts, 2);
  EXPECT_THAT(clock.sleeps_, ElementsAreArray({base::Clock::Duration(240s)}));
}

TEST(RetryLoop, StopsAtTheFirstSuccess) {
  JumpClock clock;
  int attempts = 0;
  EXPECT_TRUE(RetryLoop([&] { return ++attempts < 3 ? base::Error::New("down") : base::Error(); }, clock).IsNil());
  EXPECT_THAT(clock.sleeps_, ElementsAreArray({base::Clock::Duration(240s), base::Clock::Duration(480s)}));
}

TEST_F(RegistrationTest, TheRetryEndsTheProcessWithStatus1After102FailedAttempts) {
  sim_->Script("/api/v1/auth/srv/gettoken", {{{"status", 500}, {"count", 1000}}});
  env_.SetPort("65300");
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's lmqsim
  EXPECT_EXIT(
      {
        qlog::QlogInit({STDERR_FILENO, "Error", "QMV-AGENT"});
        JumpClock clock;
        RetryRegisterWithLMQ(reg_, clock);
      },
      ::testing::ExitedWithCode(1),
      // The service's journal gets the reason in one dated line, then the log's fatal line.
      "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed to contact KIV server, giving up: [^\n]+\n"
      "[^\n]*level=fatal msg=\"Failed to contact KIV server, giving up, exiting !!!\"");
  EXPECT_EQ(sim_->Requests("/api/v1/auth/srv/gettoken").size(), 102u);
}

// Discovery without the directory's settings fails twice: exit 32, and the last failure in
// one dated line on standard error after the log's lines.
TEST_F(RegistrationTest, DiscoveryThatFailsTwiceEndsTheProcessWithStatus32AndSaysWhy) {
  std::filesystem::remove(root_ + "/etc/opt/tolvar/ombrelane/conf/ydq.conf");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        qlog::QlogInit({STDERR_FILENO, "Error", "QMV-AGENT"});
        JumpClock clock;
        DiscoverServer(reg_, clock);
      },
      ::testing::ExitedWithCode(32),
      "Giving up!!! Shutting down....\"[^\n]*\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Unable to fetch KIV configuration, giving up: [^\n]*ydq.conf[^\n]*\n$");
}

// Closes `stop` in the third wait of a minute or longer, as a SIGTERM during a retry's wait
// would; shorter waits (the resends of one attempt) pass through to `inner`.
class StoppingClock final : public base::Clock {
 public:
  StoppingClock(JumpClock& inner, base::StopSignal& stop) : inner_(inner), stop_(stop) {}
  TimePoint Now() override { return inner_.Now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    if (deadline - inner_.Now() >= 1min && ++waits_ == 3) {
      lock.unlock();
      stop_.Close();
      lock.lock();
      return true;
    }
    return inner_.WaitUntil(cv, lock, deadline);
  }
  int waits_ = 0;

 private:
  JumpClock& inner_;
  base::StopSignal& stop_;
};

// A registration retried in the background while the agent stops ends its thread and leaves
// the process to its own stop: the retry never takes a stop for giving up.
TEST_F(RegistrationTest, ARetryStoppedAtShutdownEndsWithoutEndingTheProcess) {
  sim_->Script("/api/v1/auth/srv/gettoken", {{{"status", 500}, {"count", 1000}}});
  env_.SetPort("65300");
  auto retry_until_stopped = [this] {
    qlog::QlogInit({STDERR_FILENO, "Error", "QMV-AGENT"});
    JumpClock jump;
    base::StopSignal stop;
    StoppingClock clock(jump, stop);
    RetryRegisterWithLMQ(reg_, clock, &stop);
    std::fprintf(stderr, "retry ended after %d waits\n", clock.waits_);
    std::_Exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's lmqsim
  EXPECT_EXIT(retry_until_stopped(), ::testing::ExitedWithCode(0), "retry ended after 3 waits");
  EXPECT_EQ(sim_->Requests("/api/v1/auth/srv/gettoken").size(), 3u);
}

}  // namespace
}  // namespace agents
