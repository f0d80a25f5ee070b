/*
 * Tests request building, reply reading and the error texts of the pool and volume lookups. The
 * Read functions get literal replies. The Get functions run under a TempRoot with no management
 * file, so every request fails.
 */
#include "shared/vfs/pools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "shared/manage/manage_testing.h"
#include "shared/manage/request.h"

namespace vfs {
namespace {

using manage::testing::LogCapture;
using manage::testing::TempRoot;

// "<" and ">" in the pool name must arrive as entities.
TEST(PoolsTest, RequestsEscapeThePoolName) {
  EXPECT_EQ(PoolListRequest(), "<server><listPools/><noSnapshot/></server>");
  EXPECT_EQ(VolumeListRequest("POOL1"), "<pool><getPoolInfo><poolName>POOL1</poolName><volumes/></getPoolInfo></pool>");
  EXPECT_EQ(VolumeListRequest("P<1>"),
            "<pool><getPoolInfo><poolName>P&lt;1&gt;</poolName><volumes/></getPoolInfo></pool>");
}

// The pools come back in reply order. Order-irrelevant elements such as <poolState> are ignored. A
// pool without <enabledAttributes> is not shared.
TEST(PoolsTest, PoolListKeepsOrderAndReadsSharedFromRawAttributes) {
  auto pools = ReadPoolList(
      "<server><listPools>"
      "<poolSimpleInfo><poolName>POOL1</poolName><poolState>active</poolState><enabledAttributes><snapshot/>"
      "</enabledAttributes></poolSimpleInfo>"
      "<poolSimpleInfo><poolName>CPOOL</poolName><enabledAttributes><shared/></enabledAttributes></poolSimpleInfo>"
      "<poolSimpleInfo><poolName>P3</poolName></poolSimpleInfo>"
      "</listPools></server>");
  ASSERT_TRUE(pools) << pools.error().Text();
  ASSERT_EQ(pools->size(), 3u);
  EXPECT_EQ(base::Sprintf("%v", *pools), "[{POOL1 false} {CPOOL true} {P3 false}]");
  EXPECT_EQ(base::Sprintf("%+v", (*pools)[1]), "{Name:CPOOL Shared:true}");
  // The strict reader rejects a reply whose root element is not <server>.
  EXPECT_EQ(ReadPoolList("<pool/>").error().Text(), "expected element type <server> but have <pool>");
}

TEST(PoolsTest, VolumeListLeavesOutEmptyNames) {
  LogCapture log;
  const std::string reply =
      "<pool><getPoolInfo><volumeInfo><volumeName>VOL1</volumeName><volumeName></volumeName>"
      "<volumeName>A&amp;B</volumeName></volumeInfo></getPoolInfo></pool>";
  auto volumes = ReadVolumeList(reply);
  ASSERT_TRUE(volumes);
  EXPECT_EQ(*volumes, (std::vector<std::string>{"VOL1", "A&B"}));
  // The empty name is logged at level "error" with the full reply, and the escaped "A&amp;B" is
  // read as "A&B".
  EXPECT_TRUE(log.Has("No volume name found, xml resp: " + reply, "error")) << log.All();
  EXPECT_FALSE(ReadVolumeList("<server/>"));
}

TEST(PoolsTest, FailuresCarryTheirTexts) {
  // Without the management file, every request fails at open and each caller adds its own prefix.
  TempRoot root;  // no manage.cmd
  const std::string open_error = "open " + root.Path(manage::kManageCmdPath) + ": no such file or directory";
  EXPECT_EQ(GetPoolList().error().Text(), "Failed to get pool list, err: " + open_error);
  EXPECT_EQ(GetVolumeList("P").error().Text(), "Failed to get volume list, error = " + open_error);
  EXPECT_EQ(GetPoolDetailsForVolume("V").error().Text(), "Failed to get pool list, err: " + open_error);
  std::vector<std::string> volumes{"KEPT"};
  // The failed pool list must leave the caller's vector untouched.
  GetAllVolumesForLocalPools(volumes);
  EXPECT_EQ(volumes, std::vector<std::string>{"KEPT"});
}

}  // namespace
}  // namespace vfs
