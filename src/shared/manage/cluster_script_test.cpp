/*
 * Exercises the script edits on fixed load and monitor texts, their round trip, the request texts,
 * the readings of raw replies and the store's size limit. LogCapture checks log lines by text and
 * level. TempRoot gives a root with no ClusterConfig.cmd, so any request that gets as far as
 * sending fails when the command file is opened.
 */
#include "shared/manage/cluster_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/manage/manage_testing.h"
#include "shared/manage/request.h"

namespace manage {
namespace {

using testing::LogCapture;
using testing::TempRoot;

// VOL1 and VOL1X share a prefix, so these lines check that the '=' of the mount line keeps the two
// volumes apart.
constexpr std::string_view kLoad =
    "#!/bin/bash\n"
    ". /opt/tolvar/lib/ncs/load_util.sh\n"
    "exit_on_error kbpcon mount VOL1=254 /opt=ns\n"
    "exit_on_error kbpcon mount VOL1X=255 /opt=ns\n"
    "exit 0\n";
constexpr std::string_view kMonitor =
    "#!/bin/bash\n"
    "exit_on_error kbpcon volume VOL1\n"
    "exit_on_error kbpcon volume VOL1X\n"
    "exit 0\n";

TEST(ClusterScriptTest, ScriptEdits) {
  enum Edit { kLoadCreate, kMonitorCreate, kLoadRemove };
  // A case sets either want or error, and a null error means the edit must succeed. Among the
  // cases: CR LF input comes back with LF endings, an already commented secondary counts as
  // missing, an empty script reports the primary first, and a name that is only a prefix of
  // another volume's name does not count as the primary.
  struct Case {
    const char* name;
    Edit edit;
    std::string_view script;
    const char* primary;
    const char* secondary;
    std::string_view want;  // the edited script, or
    const char* error;      // the error
  } cases[] = {
      {"secondary VOL1X is not the primary VOL1", kLoadCreate, kLoad, "VOL1", "VOL1X",
       "#!/bin/bash\n. /opt/tolvar/lib/ncs/load_util.sh\nexit_on_error kbpcon mount VOL1=254 /opt=ns\n"
       "#exit_on_error kbpcon mount VOL1X=255 /opt=ns # KIV Paired shadow\nexit 0\n",
       nullptr},
      {"CRLF lines come back with LF", kLoadCreate,
       "exit_on_error kbpcon mount A=1\r\nexit_on_error kbpcon mount B=2\r\nexit 0", "A", "B",
       "exit_on_error kbpcon mount A=1\n#exit_on_error kbpcon mount B=2 # KIV Paired shadow\nexit 0\n", nullptr},
      {"already commented secondary", kLoadCreate,
       "exit_on_error kbpcon mount A=1\n#exit_on_error kbpcon mount B=2 # KIV Paired shadow\n", "A", "B", "",
       "Secondary volume not found in cluster load script"},
      {"primary missing", kLoadCreate, "exit_on_error kbpcon mount B=2\n", "A", "B", "",
       "Primary volume not found in cluster load script"},
      {"primary missing is reported first", kLoadCreate, "", "A", "B", "",
       "Primary volume not found in cluster load script"},
      {"primary prefix without '=' is not the primary", kLoadCreate,
       "exit_on_error kbpcon mount VOL1X=1\nexit_on_error kbpcon mount VOL1X=2\n", "VOL1", "VOL1X", "",
       "Primary volume not found in cluster load script"},
      {"monitor: only the secondary's line", kMonitorCreate, kMonitor, "VOL1", "VOL1X",
       "#!/bin/bash\nexit_on_error kbpcon volume VOL1\n#exit_on_error kbpcon volume VOL1X\nexit 0\n", nullptr},
      {"monitor: trailing blanks do not match", kMonitorCreate, "exit_on_error kbpcon volume B  \n", "A", "B", "",
       "Secondary volume not found in cluster monitor script"},
      {"monitor: CRLF", kMonitorCreate, "exit_on_error kbpcon volume B\r\n", "A", "B",
       "#exit_on_error kbpcon volume B\n", nullptr},
      {"remove restores the marked line only", kLoadRemove,
       "exit_on_error kbpcon mount A=1\n#exit_on_error kbpcon mount B=2 # KIV Paired shadow\n"
       "#exit_on_error kbpcon mount B=3\n",
       "A", "B", "exit_on_error kbpcon mount A=1\nexit_on_error kbpcon mount B=2\n#exit_on_error kbpcon mount B=3\n",
       nullptr},
      {"remove of an unedited script", kLoadRemove, "exit_on_error kbpcon mount A=1", "A", "B",
       "exit_on_error kbpcon mount A=1\n", nullptr},
      {"remove needs the primary", kLoadRemove, "#exit_on_error kbpcon mount B=2 # KIV Paired shadow\n", "A", "B", "",
       "Primary volume not found in cluster load script"},
  };
  for (const auto& c : cases) {
    // Any failure inside the loop is labelled with the case name.
    SCOPED_TRACE(c.name);
    base::Result<std::string> got;
    switch (c.edit) {
      case kLoadCreate: got = ModifyLoadScriptForCreateTier(c.script, c.primary, c.secondary); break;
      case kMonitorCreate: got = ModifyMonitorScriptForCreateTier(c.script, c.secondary); break;
      case kLoadRemove: got = ModifyLoadScriptForRemoveTier(c.script, c.primary, c.secondary); break;
    }
    if (c.error == nullptr) {
      // When the edit fails unexpectedly, its error text is printed.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Once a line is restored, CR LF becomes LF and the unterminated "x" gets a line feed.
  EXPECT_EQ(ModifyMonitorScriptForRemoveTier("#exit_on_error kbpcon volume B\r\nx", "B"),
            "exit_on_error kbpcon volume B\nx\n");
  // Nothing matches, so the input comes back byte for byte, with its CR LF and its missing final
  // line feed.
  EXPECT_EQ(ModifyMonitorScriptForRemoveTier("a\r\nb", "B"), "a\r\nb");  // nothing to restore: as read
}

TEST(ClusterScriptTest, CreateThenRemoveRestoresTheScriptsByteForByte) {
  auto load = ModifyLoadScriptForCreateTier(kLoad, "VOL1", "VOL1X");
  auto monitor = ModifyMonitorScriptForCreateTier(kMonitor, "VOL1X");
  ASSERT_TRUE(load && monitor);
  // Makes sure the create edit changed something before the round trip is checked.
  EXPECT_NE(*load, kLoad);
  auto load_back = ModifyLoadScriptForRemoveTier(*load, "VOL1", "VOL1X");
  ASSERT_TRUE(load_back);
  // This holds because kLoad and kMonitor use LF endings and end with a line feed; a CR LF script
  // would come back with LF.
  EXPECT_EQ(*load_back, kLoad);
  EXPECT_EQ(ModifyMonitorScriptForRemoveTier(*monitor, "VOL1X"), kMonitor);
}

TEST(ClusterScriptTest, RequestsEscapeTheResourceNameAndCarryScriptsRaw) {
  // The "&" in the resource name is escaped to "&amp;".
  EXPECT_EQ(GetResourceInfoRequest("R&D_POOL"),
            "<hrlRequest><clusterConfig><getResourceInfo><typeOfInfo><scriptInfo/><monitorInfo/><policyInfo/>"
            "<preferredNodeInfo/><protocolInfo/></typeOfInfo><name>R&amp;D_POOL</name></getResourceInfo>"
            "</clusterConfig></hrlRequest>");
  // The scripts already hold "&amp;" and are copied without being escaped a second time.
  EXPECT_EQ(SetResourceInfoRequest("R&D_POOL", "load &amp; go\n", "mon\n"),
            "<hrlRequest><clusterConfig><setResourceInfo><name>R&amp;D_POOL</name><scriptInfo><loadScript><script>"
            "load &amp; go\n</script></loadScript><monitorScript><script>mon\n</script></monitorScript></scriptInfo>"
            "</setResourceInfo></clusterConfig></hrlRequest>");
}

TEST(ClusterScriptTest, ScriptsAreReadRawFromAnyRoot) {
  // The CR LF and the entities survive because each script is taken as raw inner text.
  auto scripts = ReadResourceScripts(
      "<hrlReply><clusterConfig><getResourceInfo><scriptInfo>"
      "<loadScript><script>a &amp;&amp; b\r\nc</script></loadScript>"
      "<monitorScript><script>m &lt; 1</script></monitorScript>"
      "</scriptInfo></getResourceInfo></clusterConfig></hrlReply>");
  ASSERT_TRUE(scripts) << scripts.error().Text();
  EXPECT_EQ(scripts->Load, "a &amp;&amp; b\r\nc");
  EXPECT_EQ(scripts->Monitor, "m &lt; 1");
  // The reply has no unloadScript, so Unload is empty.
  EXPECT_EQ(scripts->Unload, "");

  LogCapture log;
  // The clusterConfig element is never closed, so the strict reader fails.
  auto bad = ReadResourceScripts("<x><clusterConfig></x>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(log.Has("Error unmarshalling for resource load script, err: " + bad.error().Text() +
                      ", data: <x><clusterConfig></x>"));
}

TEST(ClusterScriptTest, StoreReplyMustBeHrlReplyWithResultZero) {
  LogCapture log;
  // EXPECT_FALSE on a base::Error means the call returned no error.
  EXPECT_FALSE(ReadSetResourceInfo(
      "R", "<hrlReply><clusterConfig><setResourceInfo><result value=\"0\"/></setResourceInfo></clusterConfig>"
           "</hrlReply>"));
  auto refused = ReadSetResourceInfo(
      "R",
      "<hrlReply><clusterConfig><setResourceInfo><result value=\"3\"><description>busy</description></result>"
      "</setResourceInfo></clusterConfig></hrlReply>");
  EXPECT_EQ(refused.Text(), "Error updating cluster resource script");
  // The log line carries the result value and the description text, at error level.
  EXPECT_TRUE(log.Has("Error occurred updating cluster resource(R) script, hrl-error: 3: busy", "error"));
  // With no result element, value stays empty, and that counts as a refusal.
  EXPECT_EQ(ReadSetResourceInfo("R", "<hrlReply/>").Text(), "Error updating cluster resource script");
  // For a wrong root, the reader's own error is returned as it stands.
  EXPECT_EQ(ReadSetResourceInfo("R", "<other/>").Text(), "expected element type <hrlReply> but have <other>");
}

TEST(ClusterScriptTest, ScriptSizeLimitIsCheckedBeforeSending) {
  TempRoot root;  // no ClusterConfig.cmd: a request that is sent fails to open
  LogCapture log;
  const std::string at_limit(kMaxResourceScriptSize, 'x');
  const std::string over(kMaxResourceScriptSize + 1, 'x');
  // Scripts of exactly the limit pass the checks, so the request is attempted and fails when
  // opening the missing command file.
  EXPECT_THAT(SetResourceScript("R", at_limit, at_limit, at_limit).Text(), ::testing::StartsWith("open "));

  // Each case places the first over-limit script one position later, showing that the checks run
  // load, unload, monitor in that order and the first one decides.
  struct Case {
    const std::string* load;
    const std::string* unload;
    const std::string* monitor;
    const char* line;
  } cases[] = {
      {&over, &over, &over, "Could not update load script as it's size is bigger than allowed, resource: R, length: 3201"},
      {&at_limit, &over, &over,
       "Could not update unload script as it's size is bigger than allowed, resource: R, length: 3201"},
      {&at_limit, &at_limit, &over,
       "Could not update monitor script as it's size is bigger than allowed, resource: R, length: 3201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetResourceScript("R", *c.load, *c.unload, *c.monitor).Text(), "Error updating cluster script");
    EXPECT_TRUE(log.Has(c.line, "error")) << c.line;
  }
  // None of the refused stores created the command file.
  EXPECT_FALSE(root.Exists(kClusterConfigPath));
}

TEST(ClusterScriptTest, LoadScriptGrowingPastTheLimitIsNotStored) {
  // 3200 bytes before the edit, more after the mark is added: the store refuses it.
  std::string load = "exit_on_error kbpcon mount A=1\nexit_on_error kbpcon mount B=2\n";
  // The filler line makes the load script exactly kMaxResourceScriptSize bytes: the two mount
  // lines, then '#' characters, then a final line feed.
  load += std::string(kMaxResourceScriptSize - load.size() - 1, '#') + "\n";
  ASSERT_EQ(load.size(), kMaxResourceScriptSize);
  auto edited = ModifyLoadScriptForCreateTier(load, "A", "B");
  ASSERT_TRUE(edited);
  // Commenting out B adds a '#' and the mark, which pushes the size past the limit.
  EXPECT_GT(edited->size(), kMaxResourceScriptSize);
  TempRoot root;
  // The store refuses it before anything is sent.
  EXPECT_EQ(SetResourceScript("R", *edited, "", "").Text(), "Error updating cluster script");
}

}  // namespace
}  // namespace manage
