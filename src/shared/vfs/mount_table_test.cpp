#include "shared/vfs/mount_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/manage/manage_testing.h"
#include "shared/vfs/server_name.h"

namespace vfs {
namespace {

using manage::testing::LogCapture;
using manage::testing::TempRoot;

constexpr std::string_view kMtab =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "VOL1 /media/wuq/VOL1 wuqvol rw 0 0\n"
    "VOL2\t/media/wuq/VOL2\twuqvol\trw 0 0\n"
    "VOL3  /media/wuq/VOL3 wuqvol rw 0 0\n"
    "vol4 /media/wuq/vol4 wuqvol rw\r\n"
    "VOL5 /media/wuq/VOL5 wuqvol\n"
    "VOL6 /media/wuq/VOL6 ext4 rw 0 0\n"
    "VOL1 /media/wuq/VOL1-later wuqvol rw 0 0";

struct Case {
  const char* input;
  const char* want;   // the result, or
  const char* error;  // the error
};

TEST(MountTableTest, MountPathFromVolumeName) {
  TempRoot root;
  root.Write("/etc/mtab", kMtab);
  const Case cases[] = {
      {"VOL1", "/media/wuq/VOL1", nullptr},
      {"  vol1/ ", "/media/wuq/VOL1", nullptr},
      {"/media/wuq/vol1//", "/media/wuq/VOL1", nullptr},
      {"VOL2", "/media/wuq/VOL2", nullptr},  // tabs separate fields here
      {"VOL3", "/media/wuq/VOL3", nullptr},  // so do runs of blanks
      {"VOL4", "/media/wuq/vol4", nullptr},  // four fields, any case, carriage return dropped
      {"VOL5", nullptr, "\"VOL5\" is not a valid WUQ volume"},  // three fields only
      {"VOL6", nullptr, "\"VOL6\" is not a valid WUQ volume"},  // not a wuq volume
      {"sysfs", nullptr, "\"sysfs\" is not a valid WUQ volume"},
      {" / ", nullptr, "\"\" is not a valid WUQ volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = GetMountPathFromVolumeName(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(MountTableTest, BareVolumeFromMountPathSplitsAtSingleBlanks) {
  TempRoot root;
  root.Write("/etc/mtab", kMtab);
  const Case cases[] = {
      {"/media/wuq/VOL1", "VOL1", nullptr},
      {" /media/wuq/VOL1/// ", "VOL1", nullptr},
      {"/sys", "sysfs", nullptr},
      {"/media/wuq/vol1", nullptr, "\"/media/wuq/vol1\" is not a valid WUQ volume"},  // case matters
      {"/media/wuq/VOL2", nullptr, "\"/media/wuq/VOL2\" is not a valid WUQ volume"},  // tabs do not split
      {"/media/wuq/VOL3", nullptr, "\"/media/wuq/VOL3\" is not a valid WUQ volume"},  // field 2 is empty
      {"/", "VOL3", nullptr},  // cleaned to empty, which is VOL3's empty field 2
      {"/media/wuq/vol4", "vol4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = GetBareVolumeFromMountPath(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  root.Write("/etc/mtab", "VOL1 /media/wuq/VOL1 wuqvol rw 0 0\n");
  EXPECT_EQ(GetBareVolumeFromMountPath("/").error().Text(), "\"\" is not a valid WUQ volume");
}

TEST(MountTableTest, VolumeMapTakesEveryWuqVolumeLaterLinesWinning) {
  TempRoot root;
  root.Write("/etc/mtab", kMtab);
  std::map<std::string, std::string> volumes{{"KEPT", "/x"}};
  EXPECT_FALSE(InitVolumeMap(volumes));
  EXPECT_EQ(volumes, (std::map<std::string, std::string>{{"KEPT", "/x"},
                                                         {"VOL1", "/media/wuq/VOL1-later"},
                                                         {"VOL2", "/media/wuq/VOL2"},
                                                         {"VOL3", "/media/wuq/VOL3"},
                                                         {"vol4", "/media/wuq/vol4"}}));
}

TEST(MountTableTest, UnreadableMountTable) {
  TempRoot root;
  const std::string open_error = "open " + root.Path("/etc/mtab") + ": no such file or directory";
  std::map<std::string, std::string> volumes{{"KEPT", "/x"}};
  EXPECT_EQ(InitVolumeMap(volumes).Text(), "Failed to open /etc/mtab file with error " + open_error);
  EXPECT_EQ(volumes.size(), 1u);
  EXPECT_EQ(GetMountPathFromVolumeName("VOL1").error().Text(), "Failed to open /etc/mtab file with error " + open_error);
  EXPECT_EQ(GetBareVolumeFromMountPath("/m").error().Text(), "Failed to open /etc/mtab file with error " + open_error);
}

TEST(MountTableTest, OverlongLineEndsTheLookup) {
  TempRoot root;
  root.Write("/etc/mtab", "VOL0 /m/VOL0 wuqvol rw\n" + std::string(70000, 'x') + "\nVOL1 /m/VOL1 wuqvol rw\n");
  EXPECT_TRUE(GetMountPathFromVolumeName("VOL0"));
  EXPECT_FALSE(GetMountPathFromVolumeName("VOL1"));
}

TEST(MountTableTest, SecondaryNameFromTheTierMarker) {
  TempRoot root;
  const std::string mount = root.Path("/media/wuq/VOL1");
  root.Write("/etc/mtab", "VOL1 " + mount + " wuqvol rw 0 0\n");
  struct MarkerCase {
    const char* name;
    const char* kiv;  // content of .vol.kiv, or null for none
    const char* volume;
    const char* want;
    std::string error;
  } cases[] = {
      {"pair", "VOL1 VOL1_KIV", "VOL1", "VOL1_KIV", ""},
      {"later line", "OTHER X\nVOL1 VOL1_KIV extra", "VOL1", "VOL1_KIV", ""},
      {"primary in another case", "VOL1 VOL1_KIV", "vol1", nullptr, "Cannot fetch secondary volume name"},
      {"empty first line", "\nVOL1 VOL1_KIV", "VOL1", nullptr,
       "Secondary name is missing in .vol.kiv file for volume"},
      {"empty marker", "", "VOL1", nullptr, "Cannot fetch secondary volume name"},
      {"no marker", nullptr, "VOL1", nullptr, "Failed to open tier config file " + mount + "/._VELMARK/.vol.kiv"},
      {"unknown volume", "VOL1 X", "NOPE", nullptr, "\"NOPE\" is not a valid WUQ volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(mount);
    if (c.kiv) root.Write("/media/wuq/VOL1/._VELMARK/.vol.kiv", c.kiv, 0);
    auto got = GetSecondaryName(c.volume, false);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  root.Write("/media/wuq/VOL1/._VELMARK/.vol.kiv", "VOL1 VOL1_KIV", 0);
  root.Write("/media/wuq/VOL1/._VELMARK/.vol.pxt", "VOL1 SHADOW1", 0);
  EXPECT_EQ(GetSecondaryName("VOL1", true).value_or("?"), "SHADOW1");
  EXPECT_EQ(GetSecondaryName("VOL1", false).value_or("?"), "VOL1_KIV");
}

TEST(ServerNameTest, FirstServerNameLineWithAnEqualsSign) {
  TempRoot root;
  const Case cases[] = {
      {"server-name=NODE1\n", "NODE1", nullptr},
      {"# conf\nfoo=bar\n  server-name = NODE1 \r\n", " NODE1 ", nullptr},
      {"server-name\nserver-name=A=B\nserver-name=C\n", "A", nullptr},
      {"my-server-name-is=X", "X", nullptr},
      {"server-name=", "", nullptr},
      {"a=b\n", "", nullptr},
  };
  for (const auto& c : cases) {
    root.Write("/etc/opt/tolvar/ombrelane/conf/ydq.conf", c.input);
    EXPECT_EQ(GetServerName(), c.want) << c.input;
  }
  LogCapture log;
  std::filesystem::remove(root.Path("/etc/opt/tolvar/ombrelane/conf/ydq.conf"));
  EXPECT_EQ(GetServerName(), "");
  EXPECT_TRUE(log.Has("Failed to get server name, error = open " + root.Path("/etc/opt/tolvar/ombrelane/conf/ydq.conf") +
                      ": no such file or directory"))
      << log.All();
}

}  // namespace
}  // namespace vfs
