// Volumes, pools and file-event epochs through the management files of a wuqfs mount.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform.h"
#include "shared/manage/file_event.h"
#include "shared/manage/request.h"
#include "shared/manage/volume.h"
#include "shared/vfs/kbpcon.h"
#include "shared/vfs/mount_table.h"
#include "shared/vfs/pools.h"

namespace manage_test {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Returns an empty string if the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ManageWuqfsTest, VolumeInfoOfAMountedVolume) {
  auto p = Platform::Start({"VOL1"});
  ASSERT_TRUE(p) << p.error().Text();
  auto info = manage::GetVolumeInfo("INIT", "VOL1");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->State, "mounted");
  EXPECT_EQ(info->PoolName, "POOL1");

  // The control changes the reported state without unmounting anything.
  ASSERT_FALSE((*p)->Control("state VOL1 deactivated"));
  EXPECT_EQ(manage::GetVolumeInfo("INIT", "VOL1")->State, "deactivated");
  EXPECT_EQ(manage::GetVolumeInfo("INIT", "NOPE").error().Text(), "Error occurred fetching volume information");
  // The control fails only the next request: the first call errors and the second succeeds again.
  ASSERT_FALSE((*p)->Control("fail getVolumeInfo 1"));
  EXPECT_FALSE(manage::GetVolumeInfo("INIT", "VOL1"));
  EXPECT_TRUE(manage::GetVolumeInfo("INIT", "VOL1"));
}

TEST(ManageWuqfsTest, AddedVolumeIsMountedAndInItsPoolUntilRemoved) {
  auto p = Platform::Start({"VOL1"});
  ASSERT_TRUE(p) << p.error().Text();
  // The path is computed before the volume exists and is compared against every lookup below.
  const std::string mount = (*p)->mount().VolumePath("VOL1_KIV");

  ASSERT_FALSE(manage::AddVolume("POOL1", "VOL1_KIV"));
  EXPECT_EQ(vfs::GetMountPathFromVolumeName("VOL1_KIV").value_or("?"), mount);
  EXPECT_EQ(vfs::GetBareVolumeFromMountPath(mount).value_or("?"), "VOL1_KIV");
  // A newly added volume gets a ._VELMARK folder on its mount.
  EXPECT_TRUE(std::filesystem::is_directory(mount + "/._VELMARK"));
  EXPECT_THAT(ReadFile((*p)->mount().MtabPath()), ::testing::HasSubstr("VOL1_KIV " + mount + " wuqvol"));
  EXPECT_THAT(vfs::GetVolumeList("POOL1").value_or(std::vector<std::string>{}), Contains("VOL1_KIV"));
  auto details = vfs::GetPoolDetailsForVolume("VOL1_KIV");
  ASSERT_TRUE(details) << details.error().Text();
  EXPECT_EQ(details->Name, "POOL1");
  EXPECT_FALSE(details->Shared);
  EXPECT_EQ(manage::GetVolumeInfo("INIT", "VOL1_KIV")->State, "mounted");

  // Adding a volume that already exists, or adding to an unknown pool, is refused with the same
  // text.
  EXPECT_EQ(manage::AddVolume("POOL1", "VOL1_KIV").Text(), "Did not receive zOK for adding new volume");
  EXPECT_EQ(manage::AddVolume("NOPOOL", "VOL9").Text(), "Did not receive zOK for adding new volume");

  // The file makes the mount non-empty; removal still deletes the whole folder.
  std::ofstream(mount + "/stub.txt") << "data";  // a volume goes with what is on it
  ASSERT_FALSE(manage::RemoveVolume("VOL1_KIV"));
  EXPECT_FALSE(vfs::GetMountPathFromVolumeName("VOL1_KIV"));
  EXPECT_FALSE(std::filesystem::exists(mount));
  EXPECT_THAT(vfs::GetVolumeList("POOL1").value_or(std::vector<std::string>{"?"}), Not(Contains("VOL1_KIV")));
  EXPECT_EQ(vfs::GetPoolDetailsForVolume("VOL1_KIV").error().Text(), "Invalid volume name");
  EXPECT_EQ(manage::RemoveVolume("VOL1_KIV").Text(), "Did not get zOK for removing volume");

  // With addVolume failing, no mount is created, so nothing is left behind to clean up.
  ASSERT_FALSE((*p)->Control("fail addVolume 1"));
  EXPECT_TRUE(manage::AddVolume("POOL1", "VOL3"));
  EXPECT_FALSE(vfs::GetMountPathFromVolumeName("VOL3"));
}

TEST(ManageWuqfsTest, SecondaryTakesThePrimarysAttributes) {
  auto p = Platform::Start({"VOL1", "VOL2"});
  ASSERT_TRUE(p) << p.error().Text();
  manage::VolumeAttributes a;
  a.Compression = a.Salvage = a.VolumeAdEnabled = a.Snapshot = true;
  // Fourteen true flags, so every attribute set in `a` is applied, including those it leaves
  // false.
  manage::VolumeAttributeMask all{true, true, true, true, true, true, true, true, true, true, true, true, true, true};
  ASSERT_FALSE(manage::SetVolumeInfo("TIERCREATE", "VOL1", a, all));
  auto primary = manage::GetVolumeInfo("INIT", "VOL1");
  ASSERT_TRUE(primary);
  // Migration reads back as set even though `a` does not set it; UserQuota stays off.
  EXPECT_TRUE(primary->Attributes.Compression && primary->Attributes.Salvage && primary->Attributes.Migration);
  EXPECT_FALSE(primary->Attributes.UserQuota);

  manage::VolumeAttributeMask no_snapshot = all;
  no_snapshot.Snapshot = false;
  // The primary's attributes are copied, but with Snapshot masked out VOL2 keeps it false.
  ASSERT_FALSE(manage::SetVolumeInfo("TIERCREATE", "VOL2", primary->Attributes, no_snapshot));
  auto secondary = manage::GetVolumeInfo("INIT", "VOL2");
  ASSERT_TRUE(secondary);
  EXPECT_TRUE(secondary->Attributes.Compression && secondary->Attributes.VolumeAdEnabled);
  EXPECT_FALSE(secondary->Attributes.Snapshot);

  // With no count given the fault is not limited to one request, and the error text carries the
  // request that was sent.
  ASSERT_FALSE((*p)->Control("fail modifyVolumeInfo"));
  EXPECT_THAT(manage::SetVolumeInfo("TIERCREATE", "VOL2", a, all).Text(),
              ::testing::StartsWith("Error occurred modify volume information: request : <modifyVolumeInfo>"));
}

TEST(ManageWuqfsTest, EpochStartedPingedListedThenExpires) {
  auto p = Platform::Start({"SHADOW1"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE((*p)->Control("interval 60"));

  auto interval = manage::DoFileEvent("LISTVOL", manage::kGetInactiveEpochInterval, "SHADOW1", "");
  ASSERT_TRUE(interval) << interval.error().Text();
  EXPECT_EQ(manage::GetInactiveEpoch(*interval), 60);

  auto start = manage::DoFileEvent("LISTVOL", manage::kStartEventEpoch, "SHADOW1", "");
  ASSERT_TRUE(start) << start.error().Text();
  const std::string epoch = manage::GetEpochNumber(*start);
  ASSERT_FALSE(epoch.empty()) << *start;

  ASSERT_FALSE((*p)->Control("advance 50"));
  ASSERT_TRUE(manage::DoFileEvent("LISTVOL", manage::kPingEpoch, "SHADOW1", epoch));
  // The ping resets the clock: 100 s since the start is past 60, but 50 s since the ping is not,
  // so the epoch stays active.
  ASSERT_FALSE((*p)->Control("advance 50"));  // 100 s since the start, 50 s since the ping
  auto listed = manage::DoFileEvent("LISTVOL", manage::kListEpochs, "SHADOW1", "");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(manage::IsEpochActive(*listed, epoch)) << *listed;

  // 50 + 61 = 111 s since the ping, more than the 60 s interval, so the listing no longer shows
  // the epoch.
  ASSERT_FALSE((*p)->Control("advance 61"));  // not pinged within the interval
  listed = manage::DoFileEvent("LISTVOL", manage::kListEpochs, "SHADOW1", "");
  ASSERT_TRUE(listed);
  EXPECT_FALSE(manage::IsEpochActive(*listed, epoch)) << *listed;

  // A new epoch, removed: gone at once.
  std::string second = manage::GetEpochNumber(*manage::DoFileEvent("LISTVOL", 0, "SHADOW1", ""));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, epoch);
  ASSERT_TRUE(manage::DoFileEvent("LISTVOL", manage::kRemoveEventEpoch, "SHADOW1", second));
  // Code 5 returns a listing, and the removed epoch is already absent from it.
  EXPECT_FALSE(manage::IsEpochActive(*manage::DoFileEvent("LISTVOL", 5, "SHADOW1", ""), second));

  // An epoch listing is copied raw to the local file, in the agent's configuration folder.
  std::filesystem::create_directories((*p)->root() + "/etc/opt/tolvar/kivagent");
  // The result is the path of the local copy, which is then read back.
  auto copy = manage::DoFileEvent("LISTVOL", manage::kListFileEvents, "SHADOW1", second);
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_THAT(ReadFile(*copy), ::testing::HasSubstr("<wuqReply><fileEventList><listFileEvents>"));

  // An unknown code sends an empty envelope, which has no fileEventList in its reply.
  EXPECT_FALSE(manage::DoFileEvent("LISTVOL", 9, "SHADOW1", ""));
  // An unknown volume fails when the management file is opened.
  EXPECT_THAT(manage::DoFileEvent("LISTVOL", 0, "NOVOL", "").error().Text(), ::testing::HasSubstr("open "));
}

TEST(ManageWuqfsTest, ConcurrentExchangesEachGetTheirOwnReply) {
  std::vector<std::string> volumes;
  for (int i = 0; i < 8; ++i) volumes.push_back("VOL" + std::to_string(i));
  auto p = Platform::Start(volumes);
  ASSERT_TRUE(p) << p.error().Text();
  // Each volume gets a distinct state so that a reply delivered to the wrong thread is detected.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE((*p)->Control("state VOL" + std::to_string(i) + " state" + std::to_string(i)));
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 25; ++i) {
        auto info = manage::GetVolumeInfo("INIT", "VOL" + std::to_string(t));
        if (!info || info->State != "state" + std::to_string(t)) ++wrong;
        auto epoch = manage::DoFileEvent("LISTVOL", 0, "VOL" + std::to_string(t), "");
        // Each thread owns one volume whose epochs count from 1, so iteration i must see i + 1; a
        // reply mixed up with another thread's would break the count.
        if (!epoch || manage::GetEpochNumber(*epoch) != std::to_string(i + 1)) ++wrong;
      }
    });
  }
  // Clearing the vector joins every jthread before the tally is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ManageWuqfsTest, ShadowMapFromKbpconOfMountedVolumes) {
  auto p = Platform::Start({"VOL1", "VOL2", "VOL3", "VOL4", "VOL5", "VOL6"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE((*p)->Control("state VOL5 deactivated"));
  (*p)->Write("/testbed/kbpcon.conf",
              "VOL1 /media/wuq/SHADOW1\nVOL2 (null)\nVOL3 kiv /media/wuq/VOL3\nVOL4 exit 2\nVOL5 /media/wuq/S5\n");
  std::filesystem::create_directories((*p)->root() + "/usr/sbin");
  std::filesystem::create_symlink(KBPCON_BINARY, (*p)->root() + "/usr/sbin/kbpcon");
  // PATH is narrowed to the system folders here and restored at the end of the test.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/sbin:/usr/bin:/bin", 1);

  std::map<std::string, std::string> shadows;
  vfs::InitPXTShadowMap({"VOL1", "VOL2", "VOL3", "VOL4", "VOL5", "VOL6", "NOVOL"}, shadows);
  // Only VOL1 and VOL2 enter the map: VOL3's kiv line, VOL4's exit, deactivated VOL5, VOL6 with no
  // line and the unknown NOVOL are all left out.
  EXPECT_EQ(shadows, (std::map<std::string, std::string>{{"VOL1", "/media/wuq/SHADOW1"}, {"VOL2", "(null)"}}));
  EXPECT_EQ(vfs::RunKbpcon("VOL4").error().Text(), "exit status 2");
  // A volume with no line in the configuration makes kbpcon exit with status 1.
  EXPECT_EQ(vfs::RunKbpcon("VOL6").error().Text(), "exit status 1");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace manage_test
