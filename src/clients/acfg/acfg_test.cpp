// The agent configuration: the fetch and its back-off against lmqsim, applying a
// configuration (change line, addresses, log level), the local copy and the self-stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/killed_write.h"
#include "clients/acfg/acfg.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "testbed/lmqsim/harness.h"

namespace acfg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Reads the whole file as bytes. On a fifo, it blocks until a writer has opened it and reads until
// that writer closes it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clock whose sleeps end at once, moving time to their deadline; it records each sleep.
class JumpClock final : public base::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Never sleeps. It ignores the caller's lock and condition variable, records the gap to a later
  // deadline in whole seconds and jumps the time there, so a week of back-off runs at once. A
  // deadline that is not later than now is not recorded.
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    std::lock_guard lock(mu_);
    if (deadline > now_) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - now_).count());
      now_ = deadline;
    }
    return false;
  }
  std::vector<long> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
  std::vector<long> sleeps_;
};

// The waits of a server that never answers: 120 s doubling for the first hour, hourly to a
// day, daily to seven days.
std::vector<long> SevenDaySchedule() {
  // The running totals are 120, 360, 840, 1800 and 3720 s: the fifth sleep starts at 1800 s, under
  // an hour, so 1920 s is the last doubling.
  std::vector<long> waits = {120, 240, 480, 960, 1920};
  // Twenty-three hourly sleeps take the total from 3720 to 86520 s, just past a day (86400 s).
  for (int i = 0; i < 23; ++i) waits.push_back(3600);
  // Six daily sleeps reach 604920 s, past 168 hours (604800 s), after which the fetch gives up
  // without another attempt.
  for (int i = 0; i < 6; ++i) waits.push_back(86400);
  return waits;
}

// The log file main() points qlog at. Every test appends to it, so checks look for a substring.
std::string g_log_path;

std::string LogText() { return Slurp(g_log_path); }

class AcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/acfg-test-XXXXXX";
    // A fresh root for each test. KIV_ROOT then places the local copy at the path IpcPath()
    // builds.
    root_ = ::mkdtemp(tmpl);
    ::setenv("KIV_ROOT", root_.c_str(), 1);
    ::unsetenv("LOGLEVEL");
    // The copy's folder must exist: AMissingFolderFailsTheWrite shows the write does not create
    // it.
    fs::create_directories(root_ + "/etc/opt/tolvar/kivagent");
    // The current configuration is process-wide; resetting it keeps an earlier test's
    // configuration out of this one's comparisons.
    SetCurrentAgentConfig(DefaultAgentConfig());
  }
  void TearDown() override {
    ::unsetenv("KIV_ROOT");
    ::unsetenv("LOGLEVEL");
    fs::remove_all(root_);
  }
  std::string IpcPath() const { return root_ + "/etc/opt/tolvar/kivagent/.configipc.conf"; }
  std::string root_;
};

// Sets a few fields of each section and leaves DataServers unset, which the local copy writes as
// null.
discovery::AgtKivInfo Sample() {
  discovery::AgtKivInfo cfg = DefaultAgentConfig();
  cfg.Agi.Fdn = "CN=s,O=o";
  cfg.Asi.Id = "7";
  cfg.Asi.GatewayServers = {"gw:8443"};
  cfg.Asi.AgtPort = "65300";
  cfg.Asi.AgentsIsEnabled = "yes";
  cfg.Asi.Throttleduration = 5;
  return cfg;
}

TEST(FetchWithBackoff, WaitsDoubleForAnHourThenHourlyThenDailyThenGivesUp) {
  JumpClock clock;
  int calls = 0;
  discovery::AgtKivInfo record;
  base::Error err = FetchWithBackoff(
      [&](discovery::AgtKivInfo&) {
        ++calls;
        return base::Error::New("down");
      },
      record, clock);
  EXPECT_TRUE(err);
  EXPECT_THAT(clock.Sleeps(), ElementsAreArray(SevenDaySchedule()));
  // One attempt before each of the 34 sleeps and none after the last, since by then more than 168
  // hours have passed.
  EXPECT_EQ(calls, 34);
}

TEST(FetchWithBackoff, SucceedsOnTheSixthAttemptAfterHalfAnHour) {
  JumpClock clock;
  int calls = 0;
  discovery::AgtKivInfo record;
  // Calls 1 to 5 fail and the sixth succeeds, so exactly five sleeps happen and none follows the
  // success.
  EXPECT_FALSE(FetchWithBackoff([&](discovery::AgtKivInfo&) { return ++calls < 6 ? base::Error::New("down") : base::Error(); },
                                record, clock));
  EXPECT_THAT(clock.Sleeps(), ElementsAre(120, 240, 480, 960, 1920));
}

class FetchTest : public AcfgTest {
 protected:
  void SetUp() override {
    AcfgTest::SetUp();
    sim_ = lmqsim::Sim::Start();
    // Mutual TLS with the simulator: its CA, then the client certificate and key, all read from
    // its certificate folder.
    auto client = httpclient::Client::Create(
        {}, {Slurp(sim_->CertsDir() + "/ca.pem"), Slurp(sim_->CertsDir() + "/client.pem"),
             Slurp(sim_->CertsDir() + "/client.key")});
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    // Only the first address, the simulator, is ever asked; "kivagent.test" is the name sent as
    // fdn.
    info_ = {{sim_->Https(), "unused:1"}, "kivagent.test", "CN=kivagent.test,O=org"};
  }
  std::unique_ptr<lmqsim::Sim> sim_;
  std::shared_ptr<httpclient::Client> client_;
  discovery::KivInfo info_;
};

constexpr const char* kServedConfig =
    R"({"Agi":{"version":2,"fdn":"CN=kivagent.test,O=org","useinsecure":"no"},)"
    R"("Asi":{"version":3,"fdn":"CN=kivagent.test,O=org","id":"9","gatewayservers":["gw.test:8443"],)"
    R"("dataservers":["ds.test:9443"],"agentisenabled":"yes","agtport":"65300","loglvl":"info"}})";

TEST_F(FetchTest, FetchesFromTheFirstServerWithoutAuthorizationAfterFiveFailures) {
  sim_->SetConfig(nlohmann::json::parse(kServedConfig));
  // The first five requests get 503, so the sixth succeeds after the same five sleeps as the pure
  // back-off test.
  sim_->Script("/api/v1/config/srv/getagtconf", {{{"status", 503}, {"count", 5}}});
  JumpClock clock;
  const discovery::AgtKivInfo cfg = AgentCfgInit(*client_, info_, clock);

  EXPECT_THAT(clock.Sleeps(), ElementsAre(120, 240, 480, 960, 1920));
  const auto reqs = sim_->Requests("/api/v1/config/srv/getagtconf");
  ASSERT_EQ(reqs.size(), 6u);
  // Every attempt, failed or not, sends the same body and no Authorization header.
  for (const auto& r : reqs) {
    EXPECT_EQ(r["body"], R"({"fdn":"kivagent.test"})");
    EXPECT_FALSE(r["headers"].contains("Authorization"));
    EXPECT_EQ(r["headers"]["Content-Type"][0], "application/json");
  }
  EXPECT_EQ(cfg.Asi.AgtPort, "65300");
  EXPECT_EQ(*CurrentAgentConfig(), cfg);
  const auto servers = httpclient::Servers();
  EXPECT_EQ(servers.PolicyServer, "gw.test:8443");
  EXPECT_EQ(servers.DataServer, "ds.test:9443");
  EXPECT_EQ(servers.DataServerList[1], "gw.test:8443");
  // The last failure's line: the sleep that followed it was the fifth, 1920 s.
  EXPECT_THAT(LogText(), HasSubstr("Unable to fetch agent configuration from KIV, going to sleep for 1920 seconds. "
                                   "Error = ErrInternalError: Error in retriving config information from https://" +
                                   sim_->Https() + "/api/v1/config/srv/getagtconf response code 503"));
}

TEST_F(FetchTest, GivesUpAfterSevenDaysWithStatus255) {
  // More 500 answers than the schedule's 34 attempts, so every attempt fails.
  sim_->Script("/api/v1/config/srv/getagtconf", {{{"status", 500}, {"count", 1000}}});
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's lmqsim
  // The child logs to stderr at Warn, where EXPECT_EXIT matches its last two lines against the
  // expression below.
  EXPECT_EXIT(
      {
        qlog::QlogInit({STDERR_FILENO, "Warn", "QMV-AGENT"});
        JumpClock clock;
        AgentCfgInit(*client_, info_, clock);
      },
      ::testing::ExitedWithCode(255),
      // The log's line, then the reason in one dated line for the service's journal.
      "level=warning msg=\"\\[Unable to fetch agent configuration from KIV. Shutting down.\\]\"[^\n]*\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Unable to fetch agent configuration from KIV, giving up: configuration "
      "server unreachable for seven days; the last attempt: [^\n]*response code 500\n$");
  // The child asked 34 times before it gave up.
  EXPECT_EQ(sim_->Requests("/api/v1/config/srv/getagtconf").size(), 34u);
}

TEST_F(AcfgTest, TheChangeLineListsEveryFieldInOrder) {
  discovery::AgtKivInfo next = Sample();
  next.Asi.DataServers = {"d1", "d2"};
  // Each section numbers its fields from 0. An empty value leaves nothing between "=" and "->", a
  // list prints in brackets with spaces, and every entry, the last included, ends in ", ". The
  // heading runs straight into entry 0.
  EXPECT_EQ(ChangeLine(DefaultAgentConfig(), next),
            "Agent config update values"
            "0: Version = 1 -> 1, 1: Fdn =  -> CN=s,O=o, 2: AllowDataInSecure = no -> no, "
            "0: Version = 1 -> 1, 1: Fdn =  -> , 2: Id =  -> 7, 3: GatewayServers = [] -> [gw:8443], "
            "4: DataServers = [] -> [d1 d2], 5: AgentsIsEnabled =  -> yes, 6: AgtPort =  -> 65300, "
            "7: RcAgtPort =  -> , 8: ScanPort =  -> , 9: Throttleenabled =  -> , 10: Throttleduration = 0 -> 5, "
            "11: Throttlefilelimit = 0 -> 0, 12: IsOfflineModeActive =  -> , 13: LogLvl =  -> , ");
}

TEST_F(AcfgTest, TheLogLevelIsSetOnlyWhenItDiffersFromThePreviousOne) {
  struct Case {
    const char* env;
    const char* old_level;
    const char* new_level;
    int want;  // the facade's level afterwards; it starts at warning
  } cases[] = {
      {"", "", "", qlog::kError},              // neither set: Error
      {"debug", "", "info", qlog::kDebug},     // LOGLEVEL first
      {"", "", "info", qlog::kInfo},           // then "loglvl"
      {"", "info", "info", qlog::kWarning},    // unchanged: not set
      {"", "debug", "", qlog::kError},         // cleared: back to Error
      {"info", "info", "debug", qlog::kWarning},  // LOGLEVEL equals the old "loglvl": not set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "|" + c.old_level + "|" + c.new_level);
    if (*c.env) ::setenv("LOGLEVEL", c.env, 1);
    else ::unsetenv("LOGLEVEL");
    discovery::AgtKivInfo old_cfg = Sample(), new_cfg = Sample();
    old_cfg.Asi.LogLvl = c.old_level;
    new_cfg.Asi.LogLvl = c.new_level;
    SetCurrentAgentConfig(old_cfg);
    // Reset to warning before each case, so a level still at kWarning shows CompareAndUpdate did
    // not set one.
    qlog::SetLogLevel("warning");
    CompareAndUpdate(new_cfg);
    EXPECT_EQ(qlog::GetLevel(), c.want);
  }
  // Back to the debug level main() set, for the rest of the run.
  qlog::SetLogLevel("debug");
}

TEST_F(AcfgTest, AConfigurationWithoutGatewaysLeavesTheAddresses) {
  discovery::AgtKivInfo cfg = Sample();
  CompareAndUpdate(cfg);
  ASSERT_EQ(httpclient::Servers().PolicyServer, "gw:8443");
  cfg.Asi.GatewayServers = {};
  // An empty gateway list keeps the earlier addresses and only logs.
  CompareAndUpdate(cfg);
  EXPECT_EQ(httpclient::Servers().PolicyServer, "gw:8443");
  EXPECT_THAT(LogText(), HasSubstr("Agent configuration without gateway servers"));
}

TEST_F(AcfgTest, TheLocalCopyIsCompactJsonWithMode0600) {
  // An old copy with other content and mode 0644. The rename puts a new file in its place, so
  // neither the content nor the mode survives.
  std::ofstream(IpcPath()) << "old";
  fs::permissions(IpcPath(), fs::perms(0644));
  const discovery::AgtKivInfo cfg = Sample();
  ASSERT_FALSE(Writeconfigfile(cfg));
  // DataServers was never set, so it is written as null; the keys keep their mixed case.
  EXPECT_EQ(Slurp(IpcPath()),
            R"({"Agi":{"version":1,"fdn":"CN=s,O=o","useinsecure":"no"},"Asi":{"version":1,"fdn":"","id":"7",)"
            R"("gatewayservers":["gw:8443"],"dataservers":null,"agentisenabled":"yes","agtport":"65300",)"
            R"("rcagtport":"","scanport":"","throttleenabled":"","throttleduration":5,"Throttlefilelimit":0,)"
            R"("IsOfflineModeActive":"","loglvl":""}})");
  struct stat st {};
  ASSERT_EQ(::stat(IpcPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*Readconfigfile(), cfg);
  // nothing but the copy is left in the folder
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/etc/opt/tolvar/kivagent"), fs::directory_iterator()), 1);
}

// A write killed halfway (by the file-size limit, inside its write) leaves the old copy; the
// next write removes the half-written temporary, so the folder holds the copy alone again.
TEST_F(AcfgTest, AKilledWriteLeavesTheOldCopyAndTheNextWriteCleansUp) {
  std::ofstream(IpcPath()) << "old";
  // Sixty-four bytes is less than Sample()'s JSON, so the write is stopped with only part of it in
  // the temporary.
  ASSERT_TRUE(base::testing::KilledInsideWrite(64, [] { (void)Writeconfigfile(Sample()); }));
  EXPECT_EQ(Slurp(IpcPath()), "old");
  // This write removes the killed one's leftover temporary before creating its own.
  ASSERT_FALSE(Writeconfigfile(Sample()));
  EXPECT_EQ(*Readconfigfile(), Sample());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/etc/opt/tolvar/kivagent"), fs::directory_iterator()), 1);
}

TEST_F(AcfgTest, AMissingFolderFailsTheWrite) {
  fs::remove_all(root_ + "/etc/opt/tolvar/kivagent");
  // The folder cannot be opened, and the error text carries the system's reason.
  EXPECT_THAT(Writeconfigfile(Sample()).Text(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(CheckAndUpdateIPCConf(Sample()));
}

TEST_F(AcfgTest, TheLocalCopyIsRewrittenOnlyWhenItDiffers) {
  // Each rewrite renames a new file over the copy. So a changed inode shows a rewrite, and an
  // unchanged one shows none.
  auto inode = [&] {
    struct stat st {};
    ::stat(IpcPath().c_str(), &st);
    return st.st_ino;
  };
  const discovery::AgtKivInfo cfg = Sample();
  ASSERT_FALSE(CheckAndUpdateIPCConf(cfg));  // missing: written
  const auto first = inode();
  ASSERT_FALSE(CheckAndUpdateIPCConf(cfg));  // equal: left alone
  EXPECT_EQ(inode(), first);

  discovery::AgtKivInfo other = cfg;
  // The null flag is compared too: an empty list written as [] differs from the null one on disk.
  other.Asi.DataServers.null = false;  // [] instead of null is a difference
  ASSERT_FALSE(CheckAndUpdateIPCConf(other));
  EXPECT_NE(inode(), first);
  EXPECT_THAT(Slurp(IpcPath()), HasSubstr(R"("dataservers":[])"));

  // Content that cannot be decoded counts as a difference and is rewritten.
  std::ofstream(IpcPath(), std::ios::trunc) << "{broken";
  ASSERT_FALSE(CheckAndUpdateIPCConf(other));
  EXPECT_EQ(*Readconfigfile(), other);
}

class SelfStopTest : public AcfgTest {
 protected:
  void SetUp() override {
    AcfgTest::SetUp();
    fifo_ = root_ + "/systemctl.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    AcfgTest::TearDown();
  }
  // A systemctl stand-in: writes its arguments into the fifo, then fails when told to.
  void InstallSystemctl(bool fail) {
    fs::create_directories(root_ + "/bin");
    std::ofstream(root_ + "/bin/systemctl") << "#!/bin/sh\necho \"$@\" > " << fifo_ << "\n"
                                            << (fail ? "echo 'Unit not loaded.' >&2\nexit 5\n" : "exit 0\n");
    fs::permissions(root_ + "/bin/systemctl", fs::perms(0755));
  }
  std::string fifo_, old_path_;
};

TEST_F(SelfStopTest, StopsTheServiceThroughSystemctlAfterTenSeconds) {
  InstallSystemctl(false);
  base::FakeClock clock;
  std::thread stop = StartDelayedSelfStop(clock);
  clock.AwaitSleepers(1);
  clock.Advance(9s);
  clock.AwaitSleepers(1);  // still waiting after 9 s
  // The last second reaches the ten-second mark, and the stop runs.
  clock.Advance(1s);
  EXPECT_EQ(Slurp(fifo_), "stop jex-kiv-agent.service\n");
  stop.join();
}

TEST_F(SelfStopTest, AFailingSystemctlIsLogged) {
  InstallSystemctl(true);
  base::FakeClock clock;
  std::thread stop = StartDelayedSelfStop(clock);
  clock.AwaitSleepers(1);
  clock.Advance(10s);
  EXPECT_EQ(Slurp(fifo_), "stop jex-kiv-agent.service\n");
  stop.join();  // the line is written once the stand-in has ended
  EXPECT_THAT(LogText(), HasSubstr("Failed to stop agent exit status 5 Unit not loaded.\\n"));
}

}  // namespace
}  // namespace acfg

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/acfg-log-XXXXXX";
  // The log file outlives every test's temporary root, so LogText() works in each test; it is
  // unlinked only after all tests have run.
  const int fd = ::mkstemp(tmpl);
  acfg::g_log_path = tmpl;
  qlog::QlogInit({fd, "Debug", "QMV-AGENT"});
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  ::unlink(tmpl);
  return rc;
}
