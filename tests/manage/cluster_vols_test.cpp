// GetAllClusterVols with the test bed's libhrlsdk.so, run in a process of its own so that each
// case loads the library it names.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"

extern char** environ;

namespace manage_test {
namespace {

using ::testing::HasSubstr;

// Runs the probe with `env` added to the environment; its standard output.
std::string Probe(const std::vector<std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (!v.starts_with("LD_LIBRARY_PATH=") && !v.starts_with("HRLSDK_")) vars.emplace_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = CLUSTER_VOLS_PROBE;
  char* argv[] = {path.data(), nullptr};
  pid_t pid;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return out;
}

const std::string kSdk = std::string("LD_LIBRARY_PATH=") + HRLSDK_DIR;

TEST(ClusterVolsTest, TwoPoolsWithThreeVolumes) {
  std::string out = Probe({kSdk, "HRLSDK_POOLS=P1=a,b;P2=c"});
  EXPECT_EQ(out,
            "number of pools = 2\npool name = P1\nnum volumes = 2\npool name = P2\nnum volumes = 1\n"
            "RESULT \"a b c \"\n");
}

TEST(ClusterVolsTest, NoPoolsGiveAnEmptyText) {
  EXPECT_EQ(Probe({kSdk, "HRLSDK_POOLS="}), "number of pools = 0\nRESULT \"\"\n");
  EXPECT_THAT(Probe({kSdk, "HRLSDK_POOLS=P1="}), HasSubstr("num volumes = 0\nRESULT \"\"\n"));
}

TEST(ClusterVolsTest, FailuresGiveNothing) {
  EXPECT_EQ(Probe({std::string("LD_LIBRARY_PATH=") + HRLSDK_MISSING_SYMBOL_DIR, "HRLSDK_POOLS=P1=a"}),
            "Failed to load HRL_WhatVolumes symbol, error: " + std::string(HRLSDK_MISSING_SYMBOL_DIR) +
                "/libhrlsdk.so: undefined symbol: HRL_WhatVolumes\nRESULT none\n");
  EXPECT_THAT(Probe({"LD_LIBRARY_PATH=/nonexistent"}),
              ::testing::StartsWith("Failed to dlopen hrl sdk library, error: libhrlsdk.so: cannot open shared object"));
  EXPECT_EQ(Probe({kSdk, "HRLSDK_POOLS=P1=a", "HRLSDK_FAIL=HRL_NumPools=0x1f"}),
            "Getting number of pools failed error: 0x1fRESULT none\n");
  EXPECT_EQ(Probe({kSdk, "HRLSDK_POOLS=P1=a", "HRLSDK_FAIL=HRL_WherePools=0x2a"}),
            "number of pools = 1\nGetting list of pools failed error: 0x2a\nRESULT none\n");
}

TEST(ClusterVolsTest, SharedPoolsOfTheVolumeFileSystem) {
  auto p = Platform::Start({"VOL1", "CVOL", "CVOLX"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE((*p)->Control("pool CPOOL shared\nvolume CVOL CPOOL\nvolume CVOLX CPOOL\n"));
  EXPECT_THAT(Probe({kSdk}), HasSubstr("pool name = CPOOL\nnum volumes = 2\nRESULT \"CVOL CVOLX \"\n"));
}

}  // namespace
}  // namespace manage_test
