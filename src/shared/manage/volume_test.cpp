/*
 * Checks the volume requests byte for byte, including the escaping of names and the order and
 * content of modify requests, and checks the reply readers on fixed XML strings. One test instead
 * runs AddVolume against an ordinary file. Such a file echoes the request back, so its unwrapping
 * fails before the word test is reached. LogCapture checks the exact log lines the readers write.
 */
#include "shared/manage/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/manage/manage_testing.h"
#include "shared/manage/request.h"

namespace manage {
namespace {

using testing::LogCapture;
using testing::TempRoot;

TEST(VolumeTest, RequestsHaveTheirExactBytesAndEscapeNames) {
  EXPECT_EQ(GetVolumeInfoRequest("VOL1"),
            "<getVolumeInfo type=\"all\"><volumeName>VOL1</volumeName></getVolumeInfo>");
  // The special characters of a name are escaped into the request, so it still parses with the
  // same structure.
  EXPECT_EQ(GetVolumeInfoRequest("A&<B>"),
            "<getVolumeInfo type=\"all\"><volumeName>A&amp;&lt;B&gt;</volumeName></getVolumeInfo>");
  EXPECT_EQ(AddVolumeRequest("POOL1", "VOL1_KIV"),
            "<volume><addVolume state=\"mounted\"><volumeName>VOL1_KIV</volumeName><poolName>POOL1</poolName>"
            "<ydqName></ydqName><context></context><ydqPoolName></ydqPoolName><updateVLDB/></addVolume></volume>");
  // Quotes in names become numeric references (&#34;, &#39;) rather than named ones.
  EXPECT_EQ(AddVolumeRequest("P'1", "V\"1"),
            "<volume><addVolume state=\"mounted\"><volumeName>V&#34;1</volumeName><poolName>P&#39;1</poolName>"
            "<ydqName></ydqName><context></context><ydqPoolName></ydqPoolName><updateVLDB/></addVolume></volume>");
  EXPECT_EQ(RemoveVolumeRequest("VOL1_KIV"),
            "<volume><removeVolume><volumeName>VOL1_KIV</volumeName><context/><updateVLDB/></removeVolume></volume>");
}

// One attribute record is used with several masks, so only the mask changes what is written.
TEST(VolumeTest, ModifyRequestWritesSelectedAttributesInOrder) {
  VolumeAttributes a;
  a.VolumeEncrypted = true;
  a.Readonly = true;
  a.Compression = true;
  a.ShredCount = 3;
  a.Migration = false;
  a.VolumeAdEnabled = true;

  VolumeAttributeMask none;
  // With an empty mask, only the empty enabledAttributes wrapper is sent.
  EXPECT_EQ(ModifyVolumeInfoRequest("V", a, none),
            "<modifyVolumeInfo><volumeName>V</volumeName><enabledAttributes></enabledAttributes></modifyVolumeInfo>");

  // Every attribute but Snapshot, as a new tier's secondary is given its primary's attributes.
  VolumeAttributeMask all{true, true, true, true, true, true, true, true, false, true, true, true, true, true};
  // Readonly is selected yet missing. Snapshot is unselected so it is absent. Migration is false
  // yet sent as yes. Shredding falls between backup and userTransaction.
  EXPECT_EQ(ModifyVolumeInfoRequest("V", a, all),
            "<modifyVolumeInfo><volumeName>V</volumeName><enabledAttributes>"
            "<volumeEncrypted enabled=\"yes\"/><salvage enabled=\"no\"/><compression enabled=\"yes\"/>"
            "<directoryQuota enabled=\"no\"/><userQuota enabled=\"no\"/><flushFiles enabled=\"no\"/>"
            "<mfl enabled=\"no\"/><backup enabled=\"no\"/><shredding count=\"3\"/>"
            "<userTransaction enabled=\"no\"/><migration enabled=\"yes\"/><volumeADEnabled enabled=\"yes\"/>"
            "</enabledAttributes></modifyVolumeInfo>");

  VolumeAttributeMask readonly_only;
  readonly_only.Readonly = true;
  // Selecting only Readonly produces the same request as selecting nothing.
  EXPECT_EQ(ModifyVolumeInfoRequest("V", a, readonly_only),
            "<modifyVolumeInfo><volumeName>V</volumeName><enabledAttributes></enabledAttributes></modifyVolumeInfo>");
  VolumeAttributeMask snapshot_only;
  snapshot_only.Snapshot = true;
  // A selected attribute that is false is sent as enabled="no", not omitted.
  EXPECT_EQ(ModifyVolumeInfoRequest("V", a, snapshot_only),
            "<modifyVolumeInfo><volumeName>V</volumeName><enabledAttributes><snapshot enabled=\"no\"/>"
            "</enabledAttributes></modifyVolumeInfo>");
}

// The reply lists supported attributes (readonly, snapshot, backup) apart from enabled ones.
// Compression carries an odd attribute and text, and shredding holds a count, so the test can show
// which of these the reader ignores.
constexpr std::string_view kInfoReply =
    "<getVolumeInfo><basicInfo><volumeName>VOL1</volumeName><mountPoint>/media/wuq/VOL1</mountPoint>"
    "<device>x</device><poolName>POOL1</poolName><volumeState>mounted</volumeState></basicInfo>"
    "<attributeInfo><supportedAttributes><readonly/><snapshot/><backup/></supportedAttributes>"
    "<enabledAttributes><salvage/><compression enabled=\"whatever\">x</compression><shredding count=\"3\"/>"
    "<migration/><volumeADEnabled/></enabledAttributes></attributeInfo>"
    "<result value=\"0\"><description>ok</description></result></getVolumeInfo>";

// Only the presence of an element under enabledAttributes sets a flag, so compression counts
// although its enabled value is not "yes".
TEST(VolumeTest, VolumeInfoTakesPoolStateAndPresentAttributes) {
  auto info = ReadVolumeInfo("INIT", "VOL1", kInfoReply);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->PoolName, "POOL1");
  EXPECT_EQ(info->State, "mounted");
  const auto& a = info->Attributes;
  EXPECT_TRUE(a.Salvage);
  EXPECT_TRUE(a.Compression);
  EXPECT_TRUE(a.Migration);
  EXPECT_TRUE(a.VolumeAdEnabled);
  EXPECT_FALSE(a.Readonly);  // supported, not enabled
  EXPECT_FALSE(a.Snapshot);
  EXPECT_FALSE(a.VolumeEncrypted);
  // The shredding count of 3 in the reply is not read back.
  EXPECT_EQ(a.ShredCount, 0u);
}

// The same result elements are fed to both the info reader and the modify reader, so the "0" rule
// is checked in both.
TEST(VolumeTest, OnlyAResultValueOfExactlyZeroIsSuccess) {
  struct Case {
    const char* result;
    bool ok;
  } cases[] = {
      {"<result value=\"0\"/>", true},
      {"<result value=\"00\"/>", false},
      {"<result value=\" 0\"/>", false},
      {"<result value=\"5\"><description>no such volume</description></result>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    LogCapture log;
    // The reply has no volumeState, which shows missing fields do not fail a reply that otherwise
    // succeeds.
    std::string reply = std::string("<getVolumeInfo><basicInfo><poolName>P</poolName></basicInfo>") + c.result +
                        "</getVolumeInfo>";
    auto info = ReadVolumeInfo("INIT", "VOL1", reply);
    EXPECT_EQ(info.has_value(), c.ok);
    std::string modify = std::string("<modifyVolumeInfo>") + c.result + "</modifyVolumeInfo>";
    auto err = ReadModifyVolumeInfo("INIT", "VOL1", "<req/>", modify);
    // A Result converts to true on success, while a base::Error converts to true on failure; hence
    // the negation here.
    EXPECT_EQ(!err, c.ok);
    if (!c.ok) {
      EXPECT_EQ(info.error().Text(), "Error occurred fetching volume information");
      EXPECT_EQ(err.Text(), "Error occurred modify volume information: request : <req/>");
    }
  }
  // A fresh capture, so only this call's log line is checked below.
  LogCapture log;
  ASSERT_FALSE(ReadVolumeInfo("INIT", "VOL1",
                              "<getVolumeInfo><result value=\"5\"><description>gone</description></result>"
                              "</getVolumeInfo>"));
  // The logged result joins the value and description with " - ", and the volume name is included.
  EXPECT_TRUE(log.Has("Error occurred fetching volume information, volume: VOL1, result: 5 - gone", "error"));
}

TEST(VolumeTest, UndecodableVolumeInfoIsLoggedWithItsData) {
  LogCapture log;
  // The XML is well formed but has the wrong root element, so ReadElement rejects it and its text
  // appears in the log.
  auto info = ReadVolumeInfo("INIT", "VOL1", "<other/>");
  ASSERT_FALSE(info);
  EXPECT_TRUE(log.Has("Error decoding get volume information reply, err: expected element type <getVolumeInfo> "
                      "but have <other>, data: <other/>"))
      << log.All();
}

// Words are matched case-sensitively and in any order. A single word or an empty reply fails.
TEST(VolumeTest, AddAndRemoveNeedBothWords) {
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {
      {"<result value=\"0\">zOK</result><description>success</description>", true},
      {"success then zOK", true},
      {"<description>success</description>", false},
      {"zOK only", false},
      {"ZOK SUCCESS", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(!ReadAddVolume(c.reply), c.ok);
    EXPECT_EQ(!ReadRemoveVolume(c.reply), c.ok);
  }
  // Add and remove failures have different texts.
  EXPECT_EQ(ReadAddVolume("no").Text(), "Did not receive zOK for adding new volume");
  EXPECT_EQ(ReadRemoveVolume("no").Text(), "Did not get zOK for removing volume");
}

// The ordinary file echoes the request, whose root is <virtualIO>, so unwrapping the wuqReply
// fails and its error, not the zOK message, is returned.
TEST(VolumeTest, NonXmlReplyFailsAddBeforeTheWordTest) {
  TempRoot root;
  LogCapture log;
  root.Write(kManageCmdPath, "");
  auto err = AddVolume("POOL1", "VOL2");
  ASSERT_TRUE(err);
  // The returned error is exactly the unwrap error, with no text added by AddVolume.
  EXPECT_EQ(err.Text(), "expected element type <wuqReply> but have <virtualIO>");
  EXPECT_TRUE(log.Has("Failed to create volume: VOL2 in pool: POOL1 with error expected element type <wuqReply> but "
                      "have <virtualIO>"))
      << log.All();
}

}  // namespace
}  // namespace manage
