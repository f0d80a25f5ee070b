// Cluster resources and their scripts through the cluster management files of a wuqfs mount.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/cluster_script.h"
#include "shared/manage/request.h"
#include "shared/vfs/pools.h"
#include "shared/vfs/resources.h"

namespace manage_test {
namespace {

// A cluster of one node with the shared pool CPOOL (volumes CVOL and CVOLX) served by the
// resource CPOOL_SERVER, beside the local pool POOL1 (VOL1).
base::Result<std::unique_ptr<Platform>> StartCluster() {
  // The list gives each volume a mount; POOL1 comes with it and holds VOL1, so only the pools,
  // volumes and resources added below are cluster-specific.
  auto p = Platform::Start({"VOL1", "CVOL", "CVOLX"});
  // A failed start is returned unchanged, so the caller sees the mount's own error text.
  if (!p) return p;
  if (auto err = (*p)->Control("pool CPOOL shared\nvolume CVOL CPOOL\nvolume CVOLX CPOOL\n"
                               "resource CPOOL_SERVER CPOOL dn=cn=CLUSTER_CPOOL_SERVER,o=corp location=node1\n"
                               "resource IDLE_SERVER POOL1 dn=cn=CLUSTER_IDLE,o=corp state=Offline location=\n")) {
    return base::Fail(err);
  }
  (*p)->Write("/etc/opt/tolvar/ombrelane/conf/ydq.conf", "server-name=node1\n");
  return p;
}

TEST(ClusterTest, NoClusterFilesMeansNotACluster) {
  auto p = Platform::Start({"VOL1"});
  ASSERT_TRUE(p) << p.error().Text();
  // With no cluster set up, the manage list is empty rather than an error, while the plain
  // resource list does fail.
  auto list = vfs::GetResourcesToManageList(true);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(vfs::GetResourceList());
  std::vector<std::string> local;
  vfs::GetAllVolumesForLocalPools(local);
  EXPECT_EQ(local, std::vector<std::string>{"VOL1"});
}

TEST(ClusterTest, ResourceLookups) {
  auto p = StartCluster();
  ASSERT_TRUE(p) << p.error().Text();

  auto pools = vfs::GetPoolList();
  ASSERT_TRUE(pools) << pools.error().Text();
  // POOL1 comes from the platform itself and is the one pool printed as not shared.
  EXPECT_EQ(base::Sprintf("%v", *pools), "[{CPOOL true} {POOL1 false}]");
  std::vector<std::string> local;
  vfs::GetAllVolumesForLocalPools(local);
  EXPECT_EQ(local, std::vector<std::string>{"VOL1"});
  auto details = vfs::GetPoolDetailsForVolume("CVOLX");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Name, "CPOOL");
  EXPECT_TRUE(details->Shared);

  // value_or turns a failed lookup into "?", so the comparison fails instead of dereferencing an
  // error.
  EXPECT_EQ(vfs::GetResourceNameForSharedPool("CPOOL").value_or("?"), "CPOOL_SERVER");
  EXPECT_EQ(vfs::GetResourceNameForSharedPool("NOPOOL").error().Text(), "Invalid pool name");
  // The lookup matches the cn (CLUSTER_CPOOL_SERVER), not the resource name, and gives an empty
  // string when nothing matches.
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("CLUSTER_CPOOL_SERVER"), "CPOOL");
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("CPOOL_SERVER"), "");
  auto unique = vfs::GetUniqueNameFromResourceName("CPOOL_SERVER");
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->Cn, "CLUSTER_CPOOL_SERVER");
  EXPECT_EQ(unique->Fdn, "cn=CLUSTER_CPOOL_SERVER,o=corp");
  EXPECT_EQ(vfs::GetUniqueNameFromResourceName("X").error().Text(), "Could not find resource in cluster");
  auto virtual_server = vfs::GetUniqueNameFromVirtualServerName("CLUSTER_CPOOL_SERVER");
  ASSERT_TRUE(virtual_server);
  EXPECT_EQ(virtual_server->Fdn, "cn=CLUSTER_CPOOL_SERVER,o=corp");
  auto invalid = vfs::GetUniqueNameFromVirtualServerName("X");
  ASSERT_FALSE(invalid);
  // This error carries an lmqerr::ErrorT whose message is checked, not only the outer text.
  EXPECT_EQ(invalid.error().As<lmqerr::ErrorT>()->Message(), "Error in getting unique name from virtual server name");

  // Running resources only: the one running on this node.
  std::vector<vfs::ResourceData> registered;
  // The call returns an error, so a falsy result means success; the vector is filled by reference.
  ASSERT_FALSE(vfs::GetResourcesToRegister(registered, true));
  EXPECT_EQ(base::Sprintf("%+v", registered), "[{Cn:CLUSTER_CPOOL_SERVER Fdn:cn=CLUSTER_CPOOL_SERVER,o=corp Name:CPOOL_SERVER}]");
  registered.clear();
  ASSERT_FALSE(vfs::GetResourcesToRegister(registered, false));
  // The count is 2 because IDLE_SERVER, which has an empty location, is added when not limited to
  // running resources.
  EXPECT_EQ(registered.size(), 2u);  // also the one running nowhere

  // The control makes the next resource listing fail once: the call right after it returns an
  // error and the one after that succeeds again.
  ASSERT_FALSE((*p)->Control("garble listClusterResources 1"));
  EXPECT_TRUE(vfs::GetResourcesToRegister(registered, true));
  EXPECT_FALSE(vfs::GetResourcesToRegister(registered, true));
}

TEST(ClusterTest, TierScriptEditsAndTheirUndo) {
  auto p = StartCluster();
  ASSERT_TRUE(p) << p.error().Text();
  auto before = manage::GetResourceScript("CPOOL_SERVER");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_THAT(before->Load, ::testing::HasSubstr("exit_on_error kbpcon mount CVOLX="));
  EXPECT_THAT(before->Monitor, ::testing::HasSubstr("exit_on_error kbpcon volume CVOLX\n"));

  // Creating the tier comments out the CVOLX mount line, tagging it " # KIV Paired shadow", and
  // comments out its monitor line, leaving Unload untouched.
  ASSERT_FALSE(manage::UpdateClusterScriptForCreateTier("CPOOL_SERVER", "CVOL", "CVOLX"));
  auto created = manage::GetResourceScript("CPOOL_SERVER");
  ASSERT_TRUE(created);
  EXPECT_THAT(created->Load, ::testing::MatchesRegex("(.|\n)*\n#exit_on_error kbpcon mount CVOLX=[^\n]* # KIV Paired shadow\n(.|\n)*"));
  EXPECT_THAT(created->Monitor, ::testing::HasSubstr("\n#exit_on_error kbpcon volume CVOLX\n"));
  EXPECT_EQ(created->Unload, before->Unload);

  // A second create finds nothing to comment out and stores nothing.
  EXPECT_EQ(manage::UpdateClusterScriptForCreateTier("CPOOL_SERVER", "CVOL", "CVOLX").Text(),
            "Secondary volume not found in cluster load script");
  // The failed second create leaves the stored load script exactly as the first create wrote it.
  EXPECT_EQ(manage::GetResourceScript("CPOOL_SERVER")->Load, created->Load);

  // Removing the tier restores all three scripts byte for byte to their state before the create.
  ASSERT_FALSE(manage::UpdateClusterScriptForRemoveTier("CPOOL_SERVER", "CVOL", "CVOLX"));
  auto after = manage::GetResourceScript("CPOOL_SERVER");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Load, before->Load);
  EXPECT_EQ(after->Monitor, before->Monitor);
  EXPECT_EQ(after->Unload, before->Unload);

  // A primary volume that the load script does not name is rejected before anything is written.
  EXPECT_EQ(manage::UpdateClusterScriptForCreateTier("CPOOL_SERVER", "NOVOL", "CVOLX").Text(),
            "Primary volume not found in cluster load script");
  ASSERT_FALSE((*p)->Control("fail setResourceInfo 1"));
  EXPECT_EQ(manage::UpdateClusterScriptForCreateTier("CPOOL_SERVER", "CVOL", "CVOLX").Text(),
            "Error updating cluster resource script");
  EXPECT_EQ(manage::GetResourceScript("CPOOL_SERVER")->Load, before->Load);
}

TEST(ClusterTest, ScriptsWithMarkupTravelRaw) {
  auto p = StartCluster();
  ASSERT_TRUE(p) << p.error().Text();
  // The script holds entity-like text, and the test checks that it comes back unchanged, neither
  // escaped again nor decoded.
  const std::string raw = "exit_on_error kbpcon mount CVOL=1 &amp;&amp; echo \"&lt;ok&gt;\"\n";
  ASSERT_FALSE(manage::SetResourceScript("CPOOL_SERVER", raw, "", "m\n"));
  auto scripts = manage::GetResourceScript("CPOOL_SERVER");
  ASSERT_TRUE(scripts);
  EXPECT_EQ(scripts->Load, raw);
  EXPECT_EQ(scripts->Monitor, "m\n");
}

}  // namespace
}  // namespace manage_test
