// Time stamps and extended-attribute copying on a wuqfs mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cerrno>
#include <ctime>

#include "base/gofmt.h"
#include "clients/jex/shared/timestamps.h"
#include "clients/jex/shared/xattrcopy.h"
#include "mount_env.h"

namespace platform_test {
namespace {

using CopyTest = MountTest;

// ts[0] is the access time and ts[1] the modification time, and times keeps that order. Both carry
// over to b with their nanoseconds.
TEST_F(CopyTest, TimeStampsCarryAcrossToTheNanosecond) {
  std::string a = vol_ + "/a", b = vol_ + "/b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  struct timespec ts[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), ts, 0), 0);

  shared::TimeStampPair times;
  ASSERT_FALSE(shared::GetFileTimeStamps(a, times));
  EXPECT_EQ(times[0], (shared::FileTime{1600000000, 123456789}));
  EXPECT_EQ(times[1], (shared::FileTime{1500000000, 987654321}));
  ASSERT_FALSE(shared::SetFileTimeStamps(b, times));
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

// A failed read leaves the caller's times unchanged.
TEST_F(CopyTest, TimeStampFailuresAreReturnedAndLeaveTheOutputAlone) {
  shared::TimeStampPair times = {shared::FileTime{1, 2}, shared::FileTime{3, 4}};
  base::Error err = shared::GetFileTimeStamps(vol_ + "/missing", times);
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_EQ(times[0], (shared::FileTime{1, 2}));
  EXPECT_EQ(shared::SetFileTimeStamps(vol_ + "/missing", times).Errno(), ENOENT);
  // The failure rule names /VOL1/x before the file exists and still takes effect once it is
  // written.
  ASSERT_FALSE(mount_->Control("fail utimens /VOL1/x EACCES"));
  WriteFile(vol_ + "/x", "x");
  EXPECT_EQ(shared::SetFileTimeStamps(vol_ + "/x", times).Errno(), EACCES);
}

// With TZ set to UTC, the fraction drops trailing zeros: 120000000 ns prints as .12, 0 prints no
// fraction and 5 prints all nine digits.
TEST(FileTimeText, ReadsLikeGoTimeInTheLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(base::Sprintf("%s", shared::FileTime{1700000000, 120000000}), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(base::Sprintf("%s", shared::FileTime{1700000000, 0}), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(base::Sprintf("%s", shared::FileTime{1700000000, 5}), "2023-11-14 22:13:20.000000005 +0000 UTC");
}

TEST_F(CopyTest, CopyXattrCodes) {
  std::string a = vol_ + "/a", b = vol_ + "/b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  // A missing source attribute fails at the getxattr step.
  EXPECT_EQ(shared::CopyXattr(a, b, "absent").Text(), "copyxattr returned with error while executing getxattr");

  ASSERT_EQ(setxattr(a.c_str(), "empty", "", 0, 0), 0);
  // An empty source value counts as success but creates nothing on b, which then reports ENODATA.
  EXPECT_FALSE(shared::CopyXattr(a, b, "empty"));
  EXPECT_EQ(getxattr(b.c_str(), "empty", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(setxattr(a.c_str(), ".cbvsig", "sig", 3, 0), 0);
  ASSERT_EQ(setxattr(b.c_str(), ".cbvsig", "old-signature", 13, 0), 0);
  // An existing destination value is replaced, even when it is longer than the source's.
  EXPECT_FALSE(shared::CopyXattr(a, b, ".cbvsig"));
  EXPECT_EQ(Get(b, ".cbvsig"), "sig");

  // Values around and above the size read in one request arrive whole.
  for (std::size_t size : {1023u, 1024u, 1025u, 5000u}) {
    // The last byte differs so a cut or padded copy would not compare equal.
    std::string value(size, 'v');
    value.back() = 'e';
    ASSERT_EQ(setxattr(a.c_str(), "user.sized", value.data(), value.size(), 0), 0);
    EXPECT_FALSE(shared::CopyXattr(a, b, "user.sized")) << size;
    EXPECT_EQ(Get(b, "user.sized"), value) << size;
  }

  ASSERT_FALSE(mount_->Control("fail setxattr /VOL1/b EIO name=.cbvsig"));
  EXPECT_EQ(shared::CopyXattr(a, b, ".cbvsig").Text(), "copyxattr returned with error while executing setxattr");
  // The text equals the one XattrCopyFailed builds for the write step.
  EXPECT_EQ(shared::CopyXattr(a, b, ".cbvsig").Text(), shared::XattrCopyFailed(shared::XattrStep::kWrite).Text());
}

TEST_F(CopyTest, CopyMetadata2OntoAFolder) {
  std::string a = vol_ + "/a", d = vol_ + "/d";
  WriteFile(a, "a");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  std::string custom(300, 'm');
  ASSERT_EQ(setxattr(a.c_str(), "velmark.metadata2", custom.data(), custom.size(), 0), 0);
  // The destination may be a folder.
  EXPECT_FALSE(shared::CopyXattr(a, d, "velmark.metadata2"));
  EXPECT_EQ(Get(d, "velmark.metadata2"), custom);
}

// Every source name is copied and overwrites what b had; a name only on b is kept.
// velmark.metadata2 is compared as read from a, so it matches even when neither file has it.
TEST_F(CopyTest, CopyAllAttributesCopiesEveryNameAndKeepsDestinationOnlyOnes) {
  std::string a = vol_ + "/a", b = vol_ + "/b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  ASSERT_EQ(setxattr(a.c_str(), ".cbvsig", "sig", 3, 0), 0);
  ASSERT_EQ(setxattr(a.c_str(), "one", "1", 1, 0), 0);
  ASSERT_EQ(setxattr(b.c_str(), "one", "old", 3, 0), 0);
  ASSERT_EQ(setxattr(b.c_str(), "mine", "m", 1, 0), 0);
  // The source's attribute word and creation time travel with its record.
  std::string rec(112, '\0');
  rec[0] = '\xff', rec[1] = '\xfe', rec[2] = 1;
  PutLe64(rec, 8, 1);
  PutLe64(rec, 16, 0x400002);
  PutLe64(rec, 24, 0xFFFFFFFF);
  ASSERT_EQ(setxattr(a.c_str(), "velmark.kbpstat", rec.data(), rec.size(), 0), 0);

  EXPECT_FALSE(shared::CopyAllAttributes(a, b));
  EXPECT_EQ(Get(b, ".cbvsig"), "sig");
  EXPECT_EQ(Get(b, "one"), "1");
  EXPECT_EQ(Get(b, "mine"), "m");
  EXPECT_EQ(Le64(Get(b, "velmark.kbpstat"), 16), 0x400002u);
  EXPECT_EQ(Get(b, "velmark.metadata2"), Get(a, "velmark.metadata2"));
}

TEST_F(CopyTest, CopyAllAttributesGoesOnPastOneUnwritableAttribute) {
  std::string a = vol_ + "/a", b = vol_ + "/b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  for (const char* n : {"x1", "x2", "x3"}) ASSERT_EQ(setxattr(a.c_str(), n, n, 2, 0), 0);
  ASSERT_FALSE(mount_->Control("fail setxattr /VOL1/b EIO name=x2"));
  // A failed write of x2 is reported, but x1 and x3 are still copied.
  EXPECT_EQ(shared::CopyAllAttributes(a, b).Text(), "copyxattr returned with error while executing setxattr");
  EXPECT_EQ(Get(b, "x1"), "x1");
  EXPECT_EQ(Get(b, "x3"), "x3");
  EXPECT_EQ(getxattr(b.c_str(), "x2", nullptr, 0), -1);

  // "clear" drops the earlier rule before the new one is added, so only the read or list failure
  // applies.
  ASSERT_FALSE(mount_->Control("clear\nfail getxattr /VOL1/a EIO name=x1"));
  EXPECT_EQ(shared::CopyAllAttributes(a, b).Text(), "copyxattr returned with error while executing getxattr");
  ASSERT_FALSE(mount_->Control("clear\nfail listxattr /VOL1/a EIO"));
  EXPECT_EQ(shared::CopyAllAttributes(a, b).Text(), "copyxattr returned with error while executing listxattr");
}

TEST_F(CopyTest, CopyAllAttributesFromAFileWithoutAttributesChangesNothing) {
  // Files on the volume always carry velmark.kbpstat; an ordinary file may carry none.
  std::string plain = mount_->Root() + "/plain", b = vol_ + "/b";
  WriteFile(plain, "p");
  WriteFile(b, "b");
  ASSERT_EQ(setxattr(b.c_str(), "mine", "m", 1, 0), 0);
  std::string before = Get(b, "velmark.kbpstat");
  EXPECT_FALSE(shared::CopyAllAttributes(plain, b));
  EXPECT_EQ(Get(b, "mine"), "m");
  EXPECT_EQ(Get(b, "velmark.kbpstat"), before);
  // A missing source fails at the first step, listing the names.
  EXPECT_EQ(shared::CopyAllAttributes(vol_ + "/missing", b).Text(),
            "copyxattr returned with error while executing listxattr");
}

}  // namespace
}  // namespace platform_test
