/*
 * Tests the cluster resource lookups in two ways: the readers (ReadResourceList,
 * ReadResourcesToManage, GetCnFromDn) are fed XML or name strings directly, while the file-driven
 * lookups run inside a TempRoot whose management files the test writes or leaves absent, with
 * LogCapture holding the log lines they emit. Results are compared as base::Sprintf("%+v") texts,
 * which print each entry's fields by name in declaration order, so renaming or reordering a struct
 * field changes the expected strings.
 */
#include "shared/vfs/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/manage_testing.h"
#include "shared/manage/request.h"

namespace vfs {
namespace {

using manage::testing::LogCapture;
using manage::testing::TempRoot;

// Of the four entries only "pool" and "sharedpool" are kept; "ip" is dropped, and so is "Pool",
// which shows the type test is case-sensitive.
TEST(ResourcesTest, OnlyPoolResourcesAreTaken) {
  auto list = ReadResourceList(
      "<clusterConfig><listClusterResources>"
      "<resourceInfo><name>POOL1_SERVER</name><resourceType>pool</resourceType><ipAddress>10.0.0.1</ipAddress>"
      "<distinguishedName>cn=CLUSTER1_POOL1_SERVER,o=corp</distinguishedName><poolName>POOL1</poolName>"
      "</resourceInfo>"
      "<resourceInfo><name>IP</name><resourceType>ip</resourceType></resourceInfo>"
      "<resourceInfo><name>CAPS</name><resourceType>Pool</resourceType></resourceInfo>"
      "<resourceInfo><name>SUB</name><resourceType>sharedpool</resourceType><poolName>P2</poolName></resourceInfo>"
      "</listClusterResources></clusterConfig>");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  // Elements the struct has no field for, such as ipAddress, are ignored, and SUB, which has no
  // distinguishedName element, prints that field empty.
  EXPECT_EQ(base::Sprintf("%+v", *list),
            "[{Name:POOL1_SERVER DistinguishedName:cn=CLUSTER1_POOL1_SERVER,o=corp PoolName:POOL1} "
            "{Name:SUB DistinguishedName: PoolName:P2}]");
}

// R3 is running but of type ip, so neither reading keeps it; R2 lacks location, incarnation and
// upSince, which come out empty, and revision is never carried.
TEST(ResourcesTest, ResourcesToManageFilterRunning) {
  const std::string reply =
      "<clusterManage><listClusterResources>"
      "<resourceInfo><name>R1</name><resourceType>pool</resourceType><state>Running</state><location>node1</location>"
      "<incarnation>4</incarnation><revision>2</revision><upSince>today</upSince></resourceInfo>"
      "<resourceInfo><name>R2</name><resourceType>pool</resourceType><state>Offline</state></resourceInfo>"
      "<resourceInfo><name>R3</name><resourceType>ip</resourceType><state>Running</state></resourceInfo>"
      "</listClusterResources></clusterManage>";
  auto all = ReadResourcesToManage(reply, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(base::Sprintf("%+v", *all),
            "[{Name:R1 State:Running Location:node1 Incarnation:4 UpSince:today} "
            "{Name:R2 State:Offline Location: Incarnation: UpSince:}]");
  // With only_running set, R2 ("Offline") is dropped as well, leaving R1 alone.
  auto running = ReadResourcesToManage(reply, true);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].Name, "R1");
}

// The cases trace the rule in the header: "CLUSTER1,cn=x" gives "" because the part before the
// first comma has no "=", "a=b=c" gives "b", spaces are kept, and the attribute name ("ou") is not
// checked.
TEST(ResourcesTest, CommonNameFromDistinguishedName) {
  struct Case {
    const char* dn;
    const char* cn;
  } cases[] = {
      {"cn=CLUSTER1_POOL1_SERVER,o=corp", "CLUSTER1_POOL1_SERVER"},
      {"CLUSTER1,cn=x", ""},
      {"a=b=c,d=e", "b"},
      {"cn= spaced ,o=x", " spaced "},
      {"ou=x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCnFromDn(c.dn), c.cn) << c.dn;
}

// With no ClusterManage.cmd under the root, the run-state list is empty rather than an error, the
// debug line names the relocated path, and GetResourcesToRegister succeeds without appending, so
// the one entry already present is all that remains.
TEST(ResourcesTest, NoClusterManageFileMeansNoCluster) {
  TempRoot root;
  LogCapture log;
  auto list = GetResourcesToManageList(true);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(log.Has(root.Path(manage::kClusterManagePath) +
                          " not found, server doesn't appear to be a cluster environment",
                      "debug"))
      << log.All();
  std::vector<ResourceData> registered{{"SERVER", "cn=SERVER", "SERVER"}};
  EXPECT_FALSE(GetResourcesToRegister(registered, true));
  EXPECT_EQ(registered.size(), 1u);
}

TEST(ResourcesTest, ResourceListFailuresCarryTheirTexts) {
  TempRoot root;
  root.Write(manage::kClusterConfigPath, "");  // answers with the request, which is no <hrlReply>
  // The failure text is the lookup's own prefix followed by the error from reading the hrl reply.
  auto list = GetResourceList();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(),
            "Error in get resource list, error processing hrl request: expected element type <hrlReply> but have "
            "<virtualIO>");
  // The pool lookup turns the failure into "", while the shared-pool lookup passes the same error
  // text on unchanged.
  EXPECT_EQ(GetPoolNameFromResourceName("X"), "");
  EXPECT_EQ(GetResourceNameForSharedPool("P").error().Text(), list.error().Text());

  // The virtual-server lookup wraps the failure in an lmqerr record holding exactly one original
  // error, and logs the asked-for name at error level.
  LogCapture log;
  auto unique = GetUniqueNameFromVirtualServerName("VS");
  ASSERT_FALSE(unique);
  const auto* rec = unique.error().As<lmqerr::ErrorT>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code(), lmqerr::ErrInternalError);
  EXPECT_EQ(rec->Message(), "Error in getting unique name from virtual server name");
  ASSERT_EQ(rec->OrigErrs().size(), 1u);
  EXPECT_TRUE(log.Has("Error in getting unique name from virtual server name: VS", "error")) << log.All();
}

TEST(ResourcesTest, ResourceDataJsonKeys) {
  // Plain nlohmann::json sorts its keys, which here coincides with the insertion order that
  // ordered_json keeps, so both dumps read cn, fdn, name.
  nlohmann::json j = ResourceData{"CN1", "cn=CN1,o=x", "R1"};
  EXPECT_EQ(j.dump(), R"({"cn":"CN1","fdn":"cn=CN1,o=x","name":"R1"})");
  nlohmann::ordered_json o = ResourceData{"CN1", "F", "R1"};
  EXPECT_EQ(o.dump(), R"({"cn":"CN1","fdn":"F","name":"R1"})");
  EXPECT_EQ(base::Sprintf("%+v", std::vector<ResourceData>{{"a", "b", "c"}}), "[{Cn:a Fdn:b Name:c}]");
}

}  // namespace
}  // namespace vfs
