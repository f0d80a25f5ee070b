/*
 * Tests the mount table lookups, the tier marker, snapshot reuse in MountTables and the server
 * name reader. Tests of the free functions write the system table through a TempRoot; the open
 * error texts show it is read from root.Path("/etc/mtab"). The MountTables tests count readings
 * with Reads() and compare snapshot pointers. A pointer is expected to change exactly when the
 * table changed, and to stay the same between changes.
 */
#include "shared/vfs/mount_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "shared/manage/manage_testing.h"
#include "shared/vfs/server_name.h"

namespace vfs {
namespace {

using manage::testing::LogCapture;
using manage::testing::TempRoot;

// Each line tests one parsing rule: blanks, tabs and runs of blanks as separators, a carriage
// return with only four fields, three fields, a type other than "wuqvol", and a second VOL1 line.
// The last line has no newline, so the final line must count without one.
constexpr std::string_view kMtab =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "VOL1 /media/wuq/VOL1 wuqvol rw 0 0\n"
    "VOL2\t/media/wuq/VOL2\twuqvol\trw 0 0\n"
    "VOL3  /media/wuq/VOL3 wuqvol rw 0 0\n"
    "vol4 /media/wuq/vol4 wuqvol rw\r\n"
    "VOL5 /media/wuq/VOL5 wuqvol\n"
    "VOL6 /media/wuq/VOL6 ext4 rw 0 0\n"
    "VOL1 /media/wuq/VOL1-later wuqvol rw 0 0";

// A row of the table-driven tests: exactly one of `want` and `error` is set, and the non-null one
// selects which branch of the loop checks the result.
struct Case {
  const char* input;
  const char* want;   // the result, or
  const char* error;  // the error
};

TEST(MountTableTest, MountPathFromVolumeName) {
  TempRoot root;
  root.Write("/etc/mtab", kMtab);
  // Name matching ignores case and keeps only the last path element, so "vol1/", "  vol1/ " and
  // "/media/wuq/vol1//" all reach the VOL1 line. " / " cleans down to the empty name, which no
  // device matches.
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
  // SCOPED_TRACE puts the input into every failure message, so a failing row can be told apart
  // inside the loop.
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
  // Here lines are cut at single blanks and the path must match exactly. "VOL3  /media/..." splits
  // into "VOL3", "" and "/media/...", so VOL3's second field is empty. The tab-separated VOL2 line
  // is one field up to its first blank.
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
  // Once no line has an empty second field, the same "/" input cleans to "" and finds nothing,
  // which shows the VOL3 match above came from its empty field.
  root.Write("/etc/mtab", "VOL1 /media/wuq/VOL1 wuqvol rw 0 0\n");
  EXPECT_EQ(GetBareVolumeFromMountPath("/").error().Text(), "\"\" is not a valid WUQ volume");
}

TEST(MountTableTest, VolumeMapTakesEveryWuqVolumeLaterLinesWinning) {
  TempRoot root;
  root.Write("/etc/mtab", kMtab);
  // The KEPT entry checks that the map is added to, not cleared.
  std::map<std::string, std::string> volumes{{"KEPT", "/x"}};
  EXPECT_FALSE(InitVolumeMap(volumes));
  // VOL1 holds the later line's path, while VOL5 (three fields), VOL6 (ext4) and sysfs are left
  // out.
  EXPECT_EQ(volumes, (std::map<std::string, std::string>{{"KEPT", "/x"},
                                                         {"VOL1", "/media/wuq/VOL1-later"},
                                                         {"VOL2", "/media/wuq/VOL2"},
                                                         {"VOL3", "/media/wuq/VOL3"},
                                                         {"vol4", "/media/wuq/vol4"}}));
}

// No table is written, so every lookup returns the same open error. The map keeps its one entry.
TEST(MountTableTest, UnreadableMountTable) {
  TempRoot root;
  const std::string open_error = "open " + root.Path("/etc/mtab") + ": no such file or directory";
  std::map<std::string, std::string> volumes{{"KEPT", "/x"}};
  EXPECT_EQ(InitVolumeMap(volumes).Text(), "Failed to open /etc/mtab file with error " + open_error);
  EXPECT_EQ(volumes.size(), 1u);
  EXPECT_EQ(GetMountPathFromVolumeName("VOL1").error().Text(), "Failed to open /etc/mtab file with error " + open_error);
  EXPECT_EQ(GetBareVolumeFromMountPath("/m").error().Text(), "Failed to open /etc/mtab file with error " + open_error);
}

// The long line makes the scan stop, so a volume listed before it is found and one after it is
// not.
TEST(MountTableTest, OverlongLineEndsTheLookup) {
  TempRoot root;
  root.Write("/etc/mtab", "VOL0 /m/VOL0 wuqvol rw\n" + std::string(70000, 'x') + "\nVOL1 /m/VOL1 wuqvol rw\n");
  EXPECT_TRUE(GetMountPathFromVolumeName("VOL0"));
  EXPECT_FALSE(GetMountPathFromVolumeName("VOL1"));
}

// The mount comes from the table, and the marker file is written beneath that mount for each case.
TEST(MountTableTest, SecondaryNameFromTheTierMarker) {
  TempRoot root;
  const std::string mount = root.Path("/media/wuq/VOL1");
  root.Write("/etc/mtab", "VOL1 " + mount + " wuqvol rw 0 0\n");
  struct MarkerCase {
    const char* name;
    const char* kiv;  // content of .vol.kiv, or null for none
    const char* volume;
    const char* want;
    // An empty `error` goes with a non-null `want`; with a null `want` it is the exact expected
    // error text.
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
    // Removing the whole mount tree clears the previous case's marker, so the "no marker" case
    // really has none.
    std::filesystem::remove_all(mount);
    if (c.kiv) root.Write("/media/wuq/VOL1/._VELMARK/.vol.kiv", c.kiv, 0);
    // `false` selects the tier marker .vol.kiv; the shadow marker .vol.pxt is checked after the
    // loop.
    auto got = GetSecondaryName(c.volume, false);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Both markers exist at once here, so the `pxt` flag alone chooses the file.
  root.Write("/media/wuq/VOL1/._VELMARK/.vol.kiv", "VOL1 VOL1_KIV", 0);
  root.Write("/media/wuq/VOL1/._VELMARK/.vol.pxt", "VOL1 SHADOW1", 0);
  EXPECT_EQ(GetSecondaryName("VOL1", true).value_or("?"), "SHADOW1");
  EXPECT_EQ(GetSecondaryName("VOL1", false).value_or("?"), "VOL1_KIV");
}

TEST(MountTablesTest, EveryChangeOfAPlainTableIsSeenOnceAndNothingElseIsRead) {
  TempRoot root;
  const std::string path = root.Path("/etc/mtab");
  root.Write("/etc/mtab", "VOL1 /m/AAA wuqvol rw 0 0\n");
  // The fixed path makes this a plain-file table, watched through change events of its folder or
  // its file identity.
  MountTables tables(path);
  auto first = tables.Current();
  EXPECT_EQ(tables.Current(), first);
  EXPECT_EQ(tables.Current(), first);
  // Two more calls after the first reading must not read again.
  EXPECT_EQ(tables.Reads(), 1u);
  EXPECT_EQ(first->MountPathFromVolumeName("VOL1").value_or("?"), "/m/AAA");

  // Each step changes the table in another way; afterwards exactly one reading must follow, and
  // then the snapshot must be reused.
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* want;  // VOL1's mount afterwards, or null when the table cannot be read
  } steps[] = {
      // Same size, same inode, within the same tick of the file times: only the event tells.
      {"rewritten in place, same size", [&] { root.Write("/etc/mtab", "VOL1 /m/BBB wuqvol rw 0 0\n"); }, "/m/BBB"},
      {"appended", [&] { std::ofstream(path, std::ios::app) << "VOL2 /m/V2 wuqvol rw 0 0\n"; }, "/m/BBB"},
      {"renamed over",
       [&] {
         // Writing a temporary file and renaming it over the table gives the path a new inode
         // while the watched folder stays the same.
         root.Write("/etc/mtab.tmp", "VOL1 /m/CCC wuqvol rw 0 0\n");
         std::filesystem::rename(root.Path("/etc/mtab.tmp"), path);
       },
       "/m/CCC"},
      {"removed", [&] { std::filesystem::remove(path); }, nullptr},
      {"made again", [&] { root.Write("/etc/mtab", "VOL1 /m/DDD wuqvol rw 0 0\n"); }, "/m/DDD"},
      {"its folder made again",
       [&] {
         // Removing the folder drops the watch on it, so the table must still be found when the
         // folder is made again.
         std::filesystem::remove_all(root.Path("/etc"));
         root.Write("/etc/mtab", "VOL1 /m/EEE wuqvol rw 0 0\n");
       },
       "/m/EEE"},
  };
  // Each step is compared against the snapshot that was current after the step before it.
  auto previous = first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::uint64_t reads = tables.Reads();
    s.change();
    auto now = tables.Current();
    // A changed table must always give a new snapshot object, even when the lookup result would be
    // the same, as in the "appended" step.
    EXPECT_NE(now, previous);
    if (s.want) {
      EXPECT_EQ(now->MountPathFromVolumeName("VOL1").value_or("?"), s.want);
      // Read once for the change, then kept.
      EXPECT_EQ(tables.Current(), now);
      EXPECT_EQ(tables.Current(), now);
      EXPECT_EQ(tables.Reads(), reads + 1);
    } else {
      // An unreadable table gives a snapshot that holds the read error. Its reading count is not
      // checked, because such a table is read again at each call.
      EXPECT_THAT(now->MountPathFromVolumeName("VOL1").error().Text(), ::testing::StartsWith("Failed to open /etc/mtab"));
    }
    // The pointer is taken again here, because after the "removed" step the next call may read
    // once more.
    previous = tables.Current();
  }
  // A file beside the table changes nothing.
  const std::uint64_t reads = tables.Reads();
  // Another file in the watched folder changes, but the table does not, so no reading may follow.
  root.Write("/etc/other", "x");
  EXPECT_EQ(tables.Current(), previous);
  EXPECT_EQ(tables.Reads(), reads);
}

// Threads that ask at once share one reading; while the table is rewritten under them each
// sees a whole table, and the last one once the writing stops.
TEST(MountTablesTest, ThreadsShareOneReadingAndSeeWholeTables) {
  TempRoot root;
  const std::string path = root.Path("/etc/mtab");
  root.Write("/etc/mtab", "VOL1 /m/0 wuqvol rw 0 0\n");
  MountTables tables(path);
  const auto first = tables.Current();
  {
    // The jthreads join when the block ends, so Reads() below is checked only after every reader
    // has finished.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        // No thread may cause another reading while the table is unchanged.
        for (int i = 0; i < 200; ++i) EXPECT_EQ(tables.Current(), first);
      });
    }
  }
  EXPECT_EQ(tables.Reads(), 1u);

  constexpr int kVersions = 50;
  {
    std::vector<std::jthread> readers;
    std::atomic<bool> done{false};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!done) {
          // Each rename replaces the whole file at once, so every snapshot must hold a VOL1 line
          // and a reader never sees a partly written table.
          auto mount = tables.Current()->MountPathFromVolumeName("VOL1");
          EXPECT_TRUE(mount) << mount.error().Text();
        }
      });
    }
    for (int v = 1; v <= kVersions; ++v) {
      root.Write("/etc/mtab.tmp", "VOL1 /m/" + std::to_string(v) + " wuqvol rw 0 0\n");
      std::filesystem::rename(root.Path("/etc/mtab.tmp"), path);
    }
    done = true;
  }
  // After the writing stops, the next call must reflect the last rename.
  EXPECT_EQ(tables.Current()->MountPathFromVolumeName("VOL1").value_or("?"), "/m/" + std::to_string(kVersions));
  // At most two readings per version plus the first one, because change events and identity checks
  // may each catch the same rename.
  EXPECT_LE(tables.Reads(), 1u + 2 * kVersions);
}

TEST(MountTablesTest, SystemTableFollowsTheRootOfEachCall) {
  // The default constructor resolves the system path at each call, so a different root is followed
  // without a new MountTables.
  MountTables tables;
  std::shared_ptr<const MountTable> a;
  {
    TempRoot root;
    root.Write("/etc/mtab", "VOL1 /m/A wuqvol rw 0 0\n");
    a = tables.Current();
    EXPECT_EQ(a->MountPathFromVolumeName("VOL1").value_or("?"), "/m/A");
    EXPECT_EQ(tables.Current(), a);
  }
  TempRoot root;
  root.Write("/etc/mtab", "VOL1 /m/B wuqvol rw 0 0\n");
  EXPECT_EQ(tables.Current()->MountPathFromVolumeName("VOL1").value_or("?"), "/m/B");
}

// In a mount namespace of its own, so that no other program's mounts are seen: the table of
// the proc file system is read once, and again after a mount.
TEST(MountTablesTest, ProcTableIsReadAgainOnlyAfterAMount) {
  // The child gets its own mount namespace and reports through its exit code; 77 means the
  // environment cannot give it one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without privilege, a new user namespace is tried as well so that the mount namespace can
    // still be made.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    // Private propagation keeps the test mount from reaching other namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    char dir[] = "/tmp/kivmnt.XXXXXX";
    if (!::mkdtemp(dir)) ::_exit(77);
    int code = 0;
    {
      // This path is on the proc file system, so changes are seen as POLLPRI on the descriptor
      // kept open.
      MountTables tables("/proc/self/mounts");
      auto first = tables.Current();
      if (first->ReadError()) code = 1;
      else if (tables.Current() != first || tables.Current() != first || tables.Reads() != 1) code = 2;
      else if (::mount("KIVTESTVOL", dir, "tmpfs", 0, nullptr) != 0) code = 77;
      else {
        // The tmpfs mount named KIVTESTVOL must cause exactly one more reading.
        auto after = tables.Current();
        if (after == first || tables.Reads() != 2) code = 3;
        else if (after->BareVolumeFromMountPath(dir).value_or("?") != "KIVTESTVOL") code = 4;
        else if (tables.Current() != after || tables.Reads() != 2) code = 5;
        ::umount(dir);
        // The unmount must also be seen as a change and cause a third reading.
        if (code == 0 && (tables.Current() == after || tables.Reads() != 3)) code = 6;
      }
    }
    ::rmdir(dir);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 marks a host without namespace support, so the test is skipped instead of failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: unreadable, 2: read again unchanged, 3: mount not seen, 4: wrong line, "
                                       "5: read again after the mount, 6: unmount not seen";
}

TEST(ServerNameTest, FirstServerNameLineWithAnEqualsSign) {
  TempRoot root;
  // Rows show the reader's rules: the key needs only contain "server-name" and have an '='. The
  // value ends at the next '=' and keeps its blanks, but not the carriage return. A line without
  // '=' is skipped.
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
  // A missing file gives an empty name and logs the open error.
  LogCapture log;
  std::filesystem::remove(root.Path("/etc/opt/tolvar/ombrelane/conf/ydq.conf"));
  EXPECT_EQ(GetServerName(), "");
  EXPECT_TRUE(log.Has("Failed to get server name, error = open " + root.Path("/etc/opt/tolvar/ombrelane/conf/ydq.conf") +
                      ": no such file or directory"))
      << log.All();
}

}  // namespace
}  // namespace vfs
