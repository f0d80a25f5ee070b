// GetAllClusterVols with the test bed's libhrlsdk.so, run in a process of its own so that each
// case loads the library it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "testbed/harness/process.h"

namespace manage_test {
namespace {

using ::testing::HasSubstr;

// Runs the probe with `env` added to the environment; its standard output.
std::string Probe(const std::vector<std::string>& env) {
  // The inherited library path and HRLSDK_ settings are left out so that only `env` decides which
  // library and pools the probe sees.
  auto ran = testbed::Run(
      {.argv = {CLUSTER_VOLS_PROBE}, .env = testbed::EnvironmentWithout({"LD_LIBRARY_PATH=", "HRLSDK_"}, env)});
  EXPECT_TRUE(ran) << ran.error().Text();
  // An empty string is returned on failure; the EXPECT above has already recorded it.
  return ran ? ran->output : "";
}

// This points the dynamic loader at the test bed's working libhrlsdk.so.
const std::string kSdk = std::string("LD_LIBRARY_PATH=") + HRLSDK_DIR;

TEST(ClusterVolsTest, TwoPoolsWithThreeVolumes) {
  // Pools are separated by ';' and volumes by ','. The result joins every volume name with a
  // trailing space: a, b and c give "a b c ".
  std::string out = Probe({kSdk, "HRLSDK_POOLS=P1=a,b;P2=c"});
  EXPECT_EQ(out,
            "number of pools = 2\npool name = P1\nnum volumes = 2\npool name = P2\nnum volumes = 1\n"
            "RESULT \"a b c \"\n");
}

TEST(ClusterVolsTest, NoPoolsGiveAnEmptyText) {
  EXPECT_EQ(Probe({kSdk, "HRLSDK_POOLS="}), "number of pools = 0\nRESULT \"\"\n");
  // A pool with no volumes also gives an empty, though non-null, text.
  EXPECT_THAT(Probe({kSdk, "HRLSDK_POOLS=P1="}), HasSubstr("num volumes = 0\nRESULT \"\"\n"));
}

TEST(ClusterVolsTest, FailuresGiveNothing) {
  // This library is found but lacks HRL_WhatVolumes, so loading the symbol fails and nothing is
  // returned.
  EXPECT_EQ(Probe({std::string("LD_LIBRARY_PATH=") + HRLSDK_MISSING_SYMBOL_DIR, "HRLSDK_POOLS=P1=a"}),
            "Failed to load HRL_WhatVolumes symbol, error: " + std::string(HRLSDK_MISSING_SYMBOL_DIR) +
                "/libhrlsdk.so: undefined symbol: HRL_WhatVolumes\nRESULT none\n");
  EXPECT_THAT(Probe({"LD_LIBRARY_PATH=/nonexistent"}),
              ::testing::StartsWith("Failed to dlopen hrl sdk library, error: libhrlsdk.so: cannot open shared object"));
  // HRLSDK_FAIL makes the named call return the given code, which the output echoes; here the
  // failure comes before any pool is counted.
  EXPECT_EQ(Probe({kSdk, "HRLSDK_POOLS=P1=a", "HRLSDK_FAIL=HRL_NumPools=0x1f"}),
            "Getting number of pools failed error: 0x1fRESULT none\n");
  EXPECT_EQ(Probe({kSdk, "HRLSDK_POOLS=P1=a", "HRLSDK_FAIL=HRL_WherePools=0x2a"}),
            "number of pools = 1\nGetting list of pools failed error: 0x2a\nRESULT none\n");
}

// Without HRLSDK_POOLS, the library reports the pools of the mounted volume file system.
TEST(ClusterVolsTest, SharedPoolsOfTheVolumeFileSystem) {
  auto p = Platform::Start({"VOL1", "CVOL", "CVOLX"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE((*p)->Control("pool CPOOL shared\nvolume CVOL CPOOL\nvolume CVOLX CPOOL\n"));
  EXPECT_THAT(Probe({kSdk}), HasSubstr("pool name = CPOOL\nnum volumes = 2\nRESULT \"CVOL CVOLX \"\n"));
}

}  // namespace
}  // namespace manage_test
