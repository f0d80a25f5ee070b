// The local configuration copy: start-up refreshes it in the background, and an update that
// comes in meanwhile is never overwritten by it.
#include "clients/jex/agents/process/update_agent_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "clients/acfg/acfg.h"
#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {
namespace {

TEST(LocalConfigCopy, AnUpdateRightAfterStartUpIsWhatTheCopyKeeps) {
  char tmpl[] = "/tmp/kiv-ipcconf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/etc/opt/tolvar/kivagent");
  ::setenv("KIV_ROOT", root.c_str(), 1);
  AgentEnv env;  // no agent port: an update registers nothing
  Registration registration(env);
  ConfigUpdates updates(registration);

  discovery::AgtKivInfo started, updated;
  started.Asi.AgentsIsEnabled = updated.Asi.AgentsIsEnabled = "yes";
  started.Asi.LogLvl = updated.Asi.LogLvl = "Error";
  started.Asi.Id = "at start-up";
  updated.Asi.Id = "updated";
  // The race is short: many rounds, each from no copy at all.
  for (int round = 0; round < 30; ++round) {
    std::filesystem::remove(root + "/etc/opt/tolvar/kivagent/.configipc.conf");
    RefreshLocalConfigCopy(updates, started, env.background);
    EXPECT_FALSE(UpdateAgentConfig(updates, updated).Err);
    env.background.JoinAll();
    auto copy = acfg::Readconfigfile();
    ASSERT_TRUE(copy.has_value()) << copy.error().Text();
    ASSERT_EQ(copy->Asi.Id, "updated") << "round " << round;
  }
  // Alone, the refresh writes the start-up configuration.
  RefreshLocalConfigCopy(updates, started, env.background);
  env.background.JoinAll();
  auto copy = acfg::Readconfigfile();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Asi.Id, "at start-up");
  ::unsetenv("KIV_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agents
