/*
 * Checks the file-event requests and reply readers against ordinary files under a temporary root.
 * Such a file returns the bytes written into it, so each exchange reads back its own request.
 * TempRoot relocates the platform paths for the test, and LogCapture records the log lines that
 * the checks look for.
 */
#include "shared/manage/file_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/manage/manage_testing.h"
#include "shared/manage/request.h"

namespace manage {
namespace {

using testing::LogCapture;
using testing::TempRoot;

// Every code from 0 to 6 has its own request; codes outside that range give an empty text.
TEST(FileEventTest, RequestForEachCode) {
  struct Case {
    int code;
    const char* request;
  } cases[] = {
      {0, "<fileEventList><startEventEpoch/></fileEventList>"},
      {1, "<fileEventList><listFileEvents epochNumber=\"17\"/></fileEventList>"},
      {2, "<fileEventList><pingEpoch epochNumber=\"17\"/></fileEventList>"},
      {3, "<fileEventList><removeEventEpoch epochNumber=\"17\"/></fileEventList>"},
      {4, "<fileEventList><getInactiveEpochInterval/></fileEventList>"},
      {5, "<fileEventList><listEpochs/></fileEventList>"},
      {6, "<fileEventList><changeEventEpoch epochNumber=\"17\"/></fileEventList>"},
      {7, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileEventRequest(c.code, "17"), c.request) << c.code;
  // Quotes and angle brackets in the epoch are escaped, so the epoch stays inside one attribute
  // value.
  EXPECT_EQ(FileEventRequest(kPingEpoch, "1\"/><x a=\""),
            "<fileEventList><pingEpoch epochNumber=\"1&#34;/&gt;&lt;x a=&#34;\"/></fileEventList>");
}

TEST(FileEventTest, RequestGoesToTheVolumesFileWithoutHeader) {
  TempRoot root;
  LogCapture log;
  const std::string path = "/_admin/Manage_WUQ/Volume/SHADOW1/FileEvents.xml";
  // The file must exist beforehand, because the exchange opens it without creating it.
  root.Write(path, "");
  // An ordinary file answers with the request itself: a <wuqRequest>, not a <wuqReply>.
  auto reply = DoFileEvent("LISTVOL", kPingEpoch, "SHADOW1", "9");
  ASSERT_FALSE(reply);
  const std::string sent = "<wuqRequest><fileEventList><pingEpoch epochNumber=\"9\"/></fileEventList></wuqRequest>";
  // The file holds exactly the envelope, with no virtualIO header in front.
  EXPECT_EQ(root.Read(path), sent);
  EXPECT_TRUE(log.Has("Sending request to file " + path, "info")) << log.All();
  EXPECT_TRUE(log.Has("Sending request " + sent, "info"));
  // The failure is logged with the element name the reader found and the full raw reply.
  EXPECT_TRUE(log.Has("Error decoding wuq reply, err: expected element type <wuqReply> but have <wuqRequest>, data: " +
                      sent));

  // An unknown code sends an empty envelope.
  root.Write(path, "");
  // The file was emptied first because the exchange does not truncate it; a shorter request would
  // otherwise leave the tail of the earlier one.
  ASSERT_FALSE(DoFileEvent("LISTVOL", 42, "SHADOW1", "9"));
  EXPECT_EQ(root.Read(path), "<wuqRequest></wuqRequest>");
}

TEST(FileEventTest, ListingCopiesTheRawReplyToALocalFile) {
  TempRoot root;
  const std::string path = "/_admin/Manage_WUQ/Volume/V1/FileEvents.xml";
  root.Write(path, "");
  // The old copy is longer than the new reply, so a missing truncation would show.
  root.Write("/etc/opt/tolvar/kivagent/V1.xml", "old content that is longer than the new one............");
  auto local = DoFileEvent("LISTVOL", kListFileEvents, "V1", "3");
  ASSERT_TRUE(local) << local.error().Text();
  // The result is the relocated local path, not the reply text.
  EXPECT_EQ(*local, root.Path("/etc/opt/tolvar/kivagent/V1.xml"));
  EXPECT_EQ(root.Read("/etc/opt/tolvar/kivagent/V1.xml"),
            "<wuqRequest><fileEventList><listFileEvents epochNumber=\"3\"/></fileEventList></wuqRequest>");
}

// Only a zero <result> with a valued <newEpoch> yields an epoch; a non-zero or unreadable result,
// a missing or empty <newEpoch>, another element, or an empty reply each give an empty string.
TEST(FileEventTest, EpochNumberOnlyFromASuccessfulStart) {
  struct Case {
    const char* reply;
    const char* epoch;
  } cases[] = {
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\"0\"/></startEventEpoch>", "17"},
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\"5\"/></startEventEpoch>", ""},
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\"x\"/></startEventEpoch>", ""},
      {"<startEventEpoch><result value=\"0\"/></startEventEpoch>", ""},
      {"<startEventEpoch><newEpoch/><result value=\"0\"/></startEventEpoch>", ""},
      {"<listEpochs/>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEpochNumber(c.reply), c.epoch) << c.reply;
}

// A negative interval is kept. A value with a unit, an empty value, a leading blank, a non-zero
// result, a missing interval, or text that is not XML each give 1209600.
TEST(FileEventTest, InactiveIntervalFallsBackToFourteenDays) {
  struct Case {
    const char* reply;
    std::int64_t seconds;
  } cases[] = {
      {"<getInactiveEpochInterval><interval value=\"3600\"/><result value=\"0\"/></getInactiveEpochInterval>", 3600},
      {"<getInactiveEpochInterval><interval value=\"-5\"/><result value=\"0\"/></getInactiveEpochInterval>", -5},
      {"<getInactiveEpochInterval><interval value=\"1h\"/><result value=\"0\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval value=\"\"/><result value=\"0\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval value=\" 60\"/><result value=\"0\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval value=\"3600\"/><result value=\"1\"/></getInactiveEpochInterval>",
       1209600},
      {"<getInactiveEpochInterval><result value=\"0\"/></getInactiveEpochInterval>", 1209600},
      {"not xml", 1209600},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInactiveEpoch(c.reply), c.seconds) << c.reply;
}

// The reply's result is 9, yet its active epochs are still found, since the list is not checked
// for success.
TEST(FileEventTest, EpochIsActiveOnlyWhenListedActiveExactly) {
  const std::string reply =
      "<listEpochs><activeEpochs><epoch value=\"7\"/><epoch value=\"12\"/></activeEpochs>"
      "<usedEpochs><epoch value=\"3\"/></usedEpochs><result value=\"9\"/></listEpochs>";
  EXPECT_TRUE(IsEpochActive(reply, "7"));
  EXPECT_TRUE(IsEpochActive(reply, "12"));
  // Text comparison: a leading zero does not match.
  EXPECT_FALSE(IsEpochActive(reply, "07"));
  // Epoch 3 appears only under usedEpochs.
  EXPECT_FALSE(IsEpochActive(reply, "3"));
  EXPECT_FALSE(IsEpochActive(reply, ""));
  EXPECT_FALSE(IsEpochActive("<startEventEpoch/>", "7"));
  EXPECT_FALSE(IsEpochActive("", "7"));
}

}  // namespace
}  // namespace manage
