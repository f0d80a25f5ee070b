// Conformance of the volume file system stand-in: each service the system relies on, checked
// through real system calls on a mount.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wuqfs_mount.h"

namespace {

using wuqfs::testing::WuqfsMount;

constexpr const char* kKbpstat = "velmark.kbpstat";

std::uint64_t Le64(const std::string& s, std::size_t off) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}
void PutLe64(std::string& s, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// The attribute's bytes, or "" with errno set.
std::string Get(const std::string& path, const char* name) {
  ssize_t n = getxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return {};
  std::string v(static_cast<std::size_t>(n), '\0');
  n = getxattr(path.c_str(), name, v.data(), v.size());
  if (n < 0) return {};
  v.resize(static_cast<std::size_t>(n));
  return v;
}

std::vector<std::string> List(const std::string& path) {
  char buf[4096];
  ssize_t n = listxattr(path.c_str(), buf, sizeof buf);
  std::vector<std::string> names;
  for (ssize_t i = 0; i < n;) {
    names.emplace_back(buf + i);
    i += static_cast<ssize_t>(names.back().size()) + 1;
  }
  return names;
}

// A view as the system writes it: byte-order mark, version 1, masks and word.
std::string View(std::size_t size, std::uint64_t info, std::uint64_t attrs, std::uint64_t mask) {
  std::string r(size, '\0');
  r[0] = '\xff';
  r[1] = '\xfe';
  r[2] = 1;
  PutLe64(r, 8, info);
  PutLe64(r, 16, attrs);
  PutLe64(r, 24, mask);
  return r;
}

int SetAttrs(const std::string& path, std::uint64_t attrs, std::uint64_t mask) {
  std::string v = View(112, 0x1, attrs, mask);
  return setxattr(path.c_str(), kKbpstat, v.data(), v.size(), 0);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class WuqfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = WuqfsMount::Start({.volumes = {"VOL1", "VOL2"}});
    ASSERT_TRUE(m) << m.error().Text();
    mount_ = std::move(*m);
    vol_ = mount_->VolumePath("VOL1");
  }
  std::unique_ptr<WuqfsMount> mount_;
  std::string vol_;
};

TEST_F(WuqfsTest, MigratedBitWriteThenReadGivesVersionTwoRecordWithSizes) {
  std::string f = vol_ + "/data.bin";
  WriteFile(f, std::string(10000, 'x'));
  ASSERT_EQ(SetAttrs(f, 0x400000, 0x400000), 0) << strerror(errno);

  std::string r = Get(f, kKbpstat);
  ASSERT_EQ(r.size(), 336u);
  EXPECT_EQ(r.substr(0, 4), std::string("\xff\xfe\x02\x00", 4));
  EXPECT_EQ(Le64(r, 16) & 0x400000, 0x400000u);
  EXPECT_EQ(Le64(r, 72), 10000u);  // logical
  EXPECT_EQ(Le64(r, 80), 10000u);  // physical, capped at logical for a fully written file
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(Le64(r, 32), st.st_ino);
  EXPECT_EQ(Le64(r, 96), static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(Le64(r, 104), static_cast<std::uint64_t>(st.st_atim.tv_sec));
}

TEST_F(WuqfsTest, MaskedWriteChangesOnlyMaskedBits) {
  std::string f = vol_ + "/m";
  WriteFile(f, "m");
  ASSERT_EQ(SetAttrs(f, 0x800002, 0xFFFFFFFF), 0);
  ASSERT_EQ(SetAttrs(f, 0x400000 | 0x10000, 0x400000), 0);  // 0x10000 is outside the mask
  EXPECT_EQ(Le64(Get(f, kKbpstat), 16), 0xC00002u);
  ASSERT_EQ(SetAttrs(f, 0, 0x2), 0);
  EXPECT_EQ(Le64(Get(f, kKbpstat), 16), 0xC00000u);
  // Info mask 0: nothing applies, whatever the masks say.
  std::string none = View(336, 0, 0, 0xFFFFFFFF);
  ASSERT_EQ(setxattr(f.c_str(), kKbpstat, none.data(), none.size(), XATTR_REPLACE), 0);
  EXPECT_EQ(Le64(Get(f, kKbpstat), 16), 0xC00000u);
}

TEST_F(WuqfsTest, TimesWriteSetsCreationModificationAndAccessTimes) {
  std::string f = vol_ + "/t";
  WriteFile(f, "t");
  std::string v = View(180, 0x2, 0, 0);
  PutLe64(v, 88, 1111111111);
  PutLe64(v, 96, 1222222222);
  PutLe64(v, 104, 1333333333);
  ASSERT_EQ(setxattr(f.c_str(), kKbpstat, v.data(), v.size(), XATTR_REPLACE), 0);
  std::string r = Get(f, kKbpstat);
  EXPECT_EQ(Le64(r, 88), 1111111111u);
  EXPECT_EQ(Le64(r, 96), 1222222222u);
  EXPECT_EQ(Le64(r, 104), 1333333333u);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1222222222);
  EXPECT_EQ(st.st_atim.tv_sec, 1333333333);
}

TEST_F(WuqfsTest, MalformedRecordWritesAreRefused) {
  std::string f = vol_ + "/bad";
  WriteFile(f, "b");
  for (std::size_t size : {0, 4, 100, 113, 200, 337}) {
    std::string v = View(std::max<std::size_t>(size, 32), 0x1, 0x1, 0x1).substr(0, size);
    EXPECT_EQ(setxattr(f.c_str(), kKbpstat, v.data(), v.size(), 0), -1) << size;
    EXPECT_EQ(errno, EINVAL) << size;
  }
  std::string wrong_order = View(112, 1, 1, 1);
  std::swap(wrong_order[0], wrong_order[1]);
  EXPECT_EQ(setxattr(f.c_str(), kKbpstat, wrong_order.data(), 112, 0), -1);
  EXPECT_EQ(Le64(Get(f, kKbpstat), 16), 0u);
  // Create and replace both apply a well-formed record.
  std::string v = View(112, 1, 0x2, 0x2);
  EXPECT_EQ(setxattr(f.c_str(), kKbpstat, v.data(), 112, XATTR_CREATE), 0);
  EXPECT_EQ(Le64(Get(f, kKbpstat), 16), 0x2u);
  EXPECT_EQ(removexattr(f.c_str(), kKbpstat), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(WuqfsTest, SparseGigabyteFileReportsPhysicalBelowLogical) {
  std::string f = vol_ + "/stub";
  int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
  close(fd);
  std::string r = Get(f, kKbpstat);
  EXPECT_EQ(Le64(r, 72), 1ull << 30);
  EXPECT_LT(Le64(r, 80), Le64(r, 72));
  struct stat st;
  ASSERT_EQ(stat((mount_->Backing() + "/VOL1/stub").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the backing file must stay sparse";
}

TEST_F(WuqfsTest, ReadsGiveTheBackingBytesWhereverTheyStartAndEnd) {
  // Larger than one read request, not a whole number of pages.
  std::string data(3 * (1 << 20) + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string f = vol_ + "/data";
  WriteFile(f, data);
  struct Case {
    int flags;
    off_t off;
    std::size_t len;
  };
  const std::size_t n = data.size();
  for (const Case& c : {Case{0, 0, n}, Case{0, 5, 1 << 20}, Case{0, static_cast<off_t>(n - 7), 4096},
                        Case{0, static_cast<off_t>(n + 10), 4096}, Case{O_DIRECT, 0, 4 << 20},
                        Case{O_DIRECT, 1 << 20, 1 << 20}, Case{O_DIRECT, 3 << 20, 1 << 20}}) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " at " << c.off << " for " << c.len);
    const int fd = open(f.c_str(), O_RDONLY | c.flags);
    ASSERT_GE(fd, 0);
    void* mem = nullptr;
    ASSERT_EQ(posix_memalign(&mem, 4096, c.len), 0);
    const ssize_t got = pread(fd, mem, c.len, c.off);
    const std::size_t want = c.off >= static_cast<off_t>(n) ? 0 : std::min(c.len, n - static_cast<std::size_t>(c.off));
    ASSERT_EQ(got, static_cast<ssize_t>(want));
    EXPECT_TRUE(std::string_view(static_cast<char*>(mem), want) == std::string_view(data).substr(std::min<std::size_t>(c.off, n), want));
    std::free(mem);
    close(fd);
  }
}

// The backing files the file system's process still holds open, by their link text.
std::vector<std::string> HeldFiles(pid_t pid, const std::string& under) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(under)) held.push_back(target.string());
  }
  return held;
}

TEST_F(WuqfsTest, DeletedFilesAreGoneAtOnceAndTheirStorageIsGivenBack) {
  const std::string big = vol_ + "/big", small = vol_ + "/small";
  WriteFile(big, std::string(16 << 20, 'b'));
  WriteFile(small, std::string(64 << 10, 's'));
  ASSERT_EQ(unlink(big.c_str()), 0);
  ASSERT_EQ(unlink(small.c_str()), 0);
  struct stat st;
  for (const auto& gone : {big, small, mount_->Backing() + "/VOL1/big", mount_->Backing() + "/VOL1/small"}) {
    errno = 0;
    EXPECT_NE(stat(gone.c_str(), &st), 0) << gone;
    EXPECT_EQ(errno, ENOENT) << gone;
  }
  // The large file's storage is freed after the unlink returned: its last reference goes.
  const std::string under = mount_->Backing() + "/VOL1/";
  for (int i = 0; i < 1000 && !HeldFiles(mount_->Pid(), under).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(HeldFiles(mount_->Pid(), under), std::vector<std::string>{});
}

// A file that is open keeps its bytes when its name goes, as on a volume: reads and writes on
// the open file (which then come without a path) are served from it, and the mount stays up.
TEST_F(WuqfsTest, OpenFileKeepsItsBytesWhenRenamedOverOrUnlinked) {
  std::string data(32 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  struct Case {
    const char* name;
    std::function<int(const std::string&)> take_name;
  } cases[] = {
      {"renamed over", [&](const std::string& f) {
         WriteFile(vol_ + "/other", "the newer file");
         return rename((vol_ + "/other").c_str(), f.c_str());
       }},
      {"unlinked", [](const std::string& f) { return unlink(f.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = vol_ + "/read-on";
    WriteFile(f, data);
    const int fd = open(f.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string got(data.size(), '\0');
    const std::size_t first = 1 << 20;
    ASSERT_EQ(pread(fd, got.data(), first, 0), static_cast<ssize_t>(first));
    ASSERT_EQ(c.take_name(f), 0) << strerror(errno);
    // Reading on, in requests of the kernel's choosing.
    std::size_t at = first;
    while (at < got.size()) {
      const ssize_t n = pread(fd, got.data() + at, std::min<std::size_t>(3 << 20, got.size() - at), at);
      ASSERT_GT(n, 0) << strerror(errno) << " at " << at;
      at += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(got == data);
    // The open file takes writes, truncation and a sync of its own.
    EXPECT_EQ(pwrite(fd, "xyz", 3, 5), 3);
    EXPECT_EQ(ftruncate(fd, 10), 0) << strerror(errno);
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    char back[16] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 10);
    EXPECT_EQ(std::string(back, 10), data.substr(0, 5) + "xyz" + data.substr(8, 2));
    EXPECT_EQ(close(fd), 0);
    // The mount still serves, and the name holds what took it.
    struct stat now {};
    if (std::string(c.name) == "unlinked") {
      EXPECT_NE(stat(f.c_str(), &now), 0);
      EXPECT_EQ(errno, ENOENT);
    } else {
      std::ifstream in(f);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "the newer file");
      ASSERT_EQ(unlink(f.c_str()), 0);
    }
  }
}

TEST_F(WuqfsTest, ReadOnlyFileRefusesUnlinkRenameWriteAndTruncateUntilCleared) {
  std::string f = vol_ + "/ro", other = vol_ + "/other";
  WriteFile(f, "keep");
  WriteFile(other, "x");
  for (std::uint64_t bit : {0x1ull, 0x20000ull, 0x40000ull}) {
    SCOPED_TRACE(bit);
    ASSERT_EQ(SetAttrs(f, bit, 0xFFFFFFFF), 0);
    EXPECT_EQ(unlink(f.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(rename(f.c_str(), (vol_ + "/moved").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(rename(other.c_str(), f.c_str()), -1);  // onto
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(truncate(f.c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(open(f.c_str(), O_WRONLY | O_TRUNC), -1);
    int fd = open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "zz", 2), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);
    // Attributes and times stay writable.
    EXPECT_EQ(setxattr(f.c_str(), ".cbvsig", "sig", 3, 0), 0);
    struct timespec ts[2] = {{1000, 5}, {2000, 7}};
    EXPECT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    EXPECT_EQ(SetAttrs(f, 0, bit), 0);  // cleared
  }
  std::ifstream in(f);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
  EXPECT_EQ(unlink(f.c_str()), 0);
}

TEST_F(WuqfsTest, UnprefixedNamesRoundTripThroughSetGetListRemove) {
  std::string f = vol_ + "/x";
  WriteFile(f, "x");
  std::string big(60000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(setxattr(f.c_str(), ".cbvsig", big.data(), big.size(), XATTR_CREATE), 0) << strerror(errno);
  ASSERT_EQ(setxattr(f.c_str(), "plain", "", 0, 0), 0);
  EXPECT_EQ(Get(f, ".cbvsig"), big);
  EXPECT_EQ(getxattr(f.c_str(), "plain", nullptr, 0), 0);
  char small[10];
  EXPECT_EQ(getxattr(f.c_str(), ".cbvsig", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(setxattr(f.c_str(), ".cbvsig", "a", 1, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(setxattr(f.c_str(), "absent", "a", 1, XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(List(f), (std::vector<std::string>{".cbvsig", "plain", "velmark.kbpstat", "velmark.metadata2"}));
  ASSERT_EQ(removexattr(f.c_str(), ".cbvsig"), 0);
  EXPECT_EQ(getxattr(f.c_str(), ".cbvsig", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(removexattr(f.c_str(), ".cbvsig"), -1);
  EXPECT_EQ(List(f), (std::vector<std::string>{"plain", "velmark.kbpstat", "velmark.metadata2"}));
  // The backing store is never visible: not on the backing file, not in the volume.
  std::string backing = mount_->Backing() + "/VOL1/x";
  EXPECT_EQ(listxattr(backing.c_str(), nullptr, 0), 0);
  for (const auto& e : std::filesystem::directory_iterator(mount_->MountPoint()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".wuqfs")) << e.path();
  struct stat st;
  EXPECT_EQ(stat((mount_->MountPoint() + "/.wuqfs").c_str(), &st), -1);
}

// As on a volume file system in the kernel, every attribute write that succeeds moves the file's
// change time and nothing else of its status; one that is refused moves nothing. A program that
// takes "change time unchanged" for "attributes unchanged" relies on it.
TEST_F(WuqfsTest, AttributeWritesMoveTheChangeTimeAlone) {
  const std::string f = vol_ + "/changed";
  WriteFile(f, "data");
  ASSERT_EQ(chmod(f.c_str(), 04750), 0);
  ASSERT_EQ(setxattr(f.c_str(), "held", "1", 1, 0), 0);
  const std::string word = View(112, 0x1, 0x2, 0x2);
  // A creation time, with the access and modification times the file has.
  std::string times = View(180, 0x2, 0, 0);
  struct stat now {};
  ASSERT_EQ(lstat(f.c_str(), &now), 0);
  PutLe64(times, 88, 12345);
  PutLe64(times, 96, static_cast<std::uint64_t>(now.st_mtim.tv_sec));
  PutLe64(times, 104, static_cast<std::uint64_t>(now.st_atim.tv_sec));
  struct Case {
    const char* what;
    std::function<int()> write;
    bool moves;
  };
  const Case cases[] = {
      {"a named attribute", [&] { return setxattr(f.c_str(), ".cbvsig", "sig", 3, 0); }, true},
      {"velmark.metadata2", [&] { return setxattr(f.c_str(), "velmark.metadata2", "m2", 2, 0); }, true},
      {"the attribute word", [&] { return setxattr(f.c_str(), kKbpstat, word.data(), word.size(), 0); }, true},
      {"the record's creation time", [&] { return setxattr(f.c_str(), kKbpstat, times.data(), times.size(), 0); }, true},
      {"a removal", [&] { return removexattr(f.c_str(), "held"); }, true},
      {"a refused creation", [&] { return setxattr(f.c_str(), ".cbvsig", "x", 1, XATTR_CREATE); }, false},
      {"a refused removal", [&] { return removexattr(f.c_str(), "absent"); }, false},
  };
  for (const Case& c : cases) {
    struct stat before {}, after {};
    ASSERT_EQ(lstat(f.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's granularity
    EXPECT_EQ(c.write() == 0, c.moves) << c.what;
    ASSERT_EQ(lstat(f.c_str(), &after), 0);
    const bool moved = after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    EXPECT_EQ(moved, c.moves) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_size, before.st_size) << c.what;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
  }
}

TEST_F(WuqfsTest, AttributesFollowRenameAndDieWithTheFile) {
  std::string f = vol_ + "/a", g = vol_ + "/b";
  WriteFile(f, "a");
  ASSERT_EQ(setxattr(f.c_str(), "n", "v", 1, 0), 0);
  ASSERT_EQ(rename(f.c_str(), g.c_str()), 0);
  EXPECT_EQ(Get(g, "n"), "v");
  ASSERT_EQ(unlink(g.c_str()), 0);
  WriteFile(g, "new");  // a new file never inherits anything
  EXPECT_EQ(getxattr(g.c_str(), "n", nullptr, 0), -1);
  EXPECT_EQ(Le64(Get(g, kKbpstat), 16), 0u);
  EXPECT_EQ(rename(g.c_str(), (mount_->VolumePath("VOL2") + "/b").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(WuqfsTest, Metadata2ExistsEverywhereAndReadsBackAsWritten) {
  std::string f = vol_ + "/f", d = vol_ + "/dir";
  WriteFile(f, "f");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  struct timespec ts[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  std::string m = Get(f, "velmark.metadata2");
  ASSERT_GE(m.size(), 296u);
  EXPECT_EQ(Le64(m, 48), 1600000000u);
  ASSERT_GE(Get(d, "velmark.metadata2").size(), 296u);

  std::string custom(296, '\0');
  for (std::size_t i = 0; i < custom.size(); ++i) custom[i] = static_cast<char>(i);
  ASSERT_EQ(setxattr(d.c_str(), "velmark.metadata2", custom.data(), custom.size(), 0), 0);
  EXPECT_EQ(Get(d, "velmark.metadata2"), custom);
  auto names = List(d);
  EXPECT_EQ(std::count(names.begin(), names.end(), "velmark.metadata2"), 1);
}

TEST_F(WuqfsTest, VolumesHaveVelmarkFolderAndMountTableLines) {
  // A foreign line stays.
  {
    std::ifstream in(mount_->MtabPath());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(mount_->MtabPath()) << "proc /proc proc rw 0 0\n" << all;
  }
  ASSERT_FALSE(mount_->AddVolume("NEWVOL"));
  for (const char* v : {"VOL1", "VOL2", "NEWVOL"}) {
    struct stat st;
    EXPECT_EQ(stat((mount_->VolumePath(v) + "/._VELMARK").c_str(), &st), 0) << v;
  }
  std::string mnt = mount_->MountPoint();
  auto table = [&] {
    std::ifstream in(mount_->MtabPath());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(table(), "proc /proc proc rw 0 0\n"
                     "NEWVOL " + mnt + "/NEWVOL wuqvol rw 0 0\n"
                     "VOL1 " + mnt + "/VOL1 wuqvol rw 0 0\n"
                     "VOL2 " + mnt + "/VOL2 wuqvol rw 0 0\n");
  EXPECT_EQ(rmdir(mount_->VolumePath("NEWVOL").c_str()), 0) << strerror(errno);
  EXPECT_EQ(table().find("NEWVOL"), std::string::npos);
  ASSERT_TRUE(mount_->Unmount());
  EXPECT_EQ(table(), "proc /proc proc rw 0 0\n");
}

TEST_F(WuqfsTest, StatfsReportsVolumeTypeAndChosenFreeSpace) {
  struct statfs s;
  ASSERT_EQ(statfs(vol_.c_str(), &s), 0);
  EXPECT_EQ(static_cast<unsigned long>(s.f_type), 0x77757100ul);
  int fd = open(vol_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fstatfs(fd, &s), 0);
  close(fd);
  EXPECT_EQ(static_cast<unsigned long>(s.f_type), 0x77757100ul);
  ASSERT_EQ(statfs("/tmp", &s), 0);
  EXPECT_NE(static_cast<unsigned long>(s.f_type), 0x77757100ul);

  ASSERT_FALSE(mount_->Control("freespace VOL1 8192000"));
  ASSERT_EQ(statfs(vol_.c_str(), &s), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(s.f_bavail) * s.f_bsize, 8192000u);
  ASSERT_EQ(statfs(mount_->VolumePath("VOL2").c_str(), &s), 0);
  EXPECT_NE(static_cast<std::uint64_t>(s.f_bavail) * s.f_bsize, 8192000u);
}

// Telling the volume's type asks the mount for nothing beyond the statfs itself, the first
// time as on every later call, by path and by descriptor.
TEST_F(WuqfsTest, StatfsTypeCostsTheMountNoOtherRequest) {
  const std::string f = vol_ + "/f";
  WriteFile(f, "f");
  const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(mount_->ResetOpCounts());
  for (int round = 0; round < 3; ++round) {
    struct statfs s {};
    ASSERT_EQ(statfs(f.c_str(), &s), 0);
    EXPECT_EQ(static_cast<unsigned long>(s.f_type), 0x77757100ul);
    ASSERT_EQ(fstatfs(fd, &s), 0);
    EXPECT_EQ(static_cast<unsigned long>(s.f_type), 0x77757100ul);
  }
  close(fd);
  auto counts = mount_->OpCounts();
  ASSERT_TRUE(counts);
  EXPECT_NE(counts->find("statfs 6\n"), std::string::npos) << *counts;
  EXPECT_EQ(counts->find("getattr"), std::string::npos) << *counts;
  EXPECT_EQ(counts->find("lookup"), std::string::npos) << *counts;
}

TEST_F(WuqfsTest, PreloadLibraryReportsVolumeTypeToAnyProgram) {
  std::string cmd = "LD_PRELOAD=" WUQFS_PRELOAD " stat -f -c %t " + vol_ + " /tmp";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), "77757100");
  EXPECT_NE(out.substr(out.find('\n') + 1), "77757100\n");
}

TEST_F(WuqfsTest, ControlsFailChosenOperationsOnChosenPaths) {
  std::string f = vol_ + "/f";
  WriteFile(f, "f");
  ASSERT_FALSE(mount_->Control("fail unlink /VOL1/f EBUSY count=1\nfail setxattr /VOL1/f EIO name=b"));
  EXPECT_EQ(unlink(f.c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(setxattr(f.c_str(), "a", "1", 1, 0), 0);
  EXPECT_EQ(setxattr(f.c_str(), "b", "1", 1, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(mount_->Control("fail bogus /x EIO"));
  ASSERT_FALSE(mount_->Control("value /VOL1/f velmark.kbpstat fffe0100"));
  EXPECT_EQ(Get(f, kKbpstat), std::string("\xff\xfe\x01\x00", 4));
  ASSERT_FALSE(mount_->Control("clear\nrecord /VOL1/f note"));
  EXPECT_EQ(Get(f, kKbpstat).size(), 336u);
  ASSERT_EQ(setxattr(f.c_str(), "note", "\x01\xab", 2, 0), 0);
  auto state = mount_->ControlState();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("written /VOL1/f note 01ab\n"), std::string::npos) << *state;
  EXPECT_EQ(unlink(f.c_str()), 0);
}

TEST_F(WuqfsTest, RequestsAreCountedByOperationUntilReset) {
  std::string f = vol_ + "/f";
  WriteFile(f, "f");
  ASSERT_FALSE(mount_->ResetOpCounts());
  const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(fgetxattr(fd, "velmark.metadata2", buf, 0) >= 0, true);
  EXPECT_EQ(fgetxattr(fd, "velmark.metadata2", buf, 0) >= 0, true);
  close(fd);
  auto counts = mount_->OpCounts();
  ASSERT_TRUE(counts);
  EXPECT_NE(counts->find("getxattr 2\n"), std::string::npos) << *counts;
  EXPECT_EQ(counts->find("write "), std::string::npos) << *counts;
  ASSERT_FALSE(mount_->ResetOpCounts());
  counts = mount_->OpCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->find("getxattr"), std::string::npos) << *counts;
  const int ctl = open((mount_->MountPoint() + "/.wuqfs.ops").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(ctl, 0);
  EXPECT_EQ(write(ctl, "zero", 4), -1);
  close(ctl);
}

// What one kind of request counted: "<kind> <count>" lines read into a map.
std::map<std::string, std::uint64_t> ParseCounts(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  std::string kind;
  std::uint64_t n = 0;
  while (in >> kind >> n) out[kind] = n;
  return out;
}

// Each call below is counted as the requests the kernel sent for it, no more: the attributes
// that the library asks of the file system to answer a change of attributes, a create or a
// mkdir are not requests of their own (a chown's getattr is the kernel's, which looks at the
// set-id bits again), the close of a folder is one, and a close of a file sends nothing to
// flush. Only the kinds a case names are compared. The kernel sends a close's release in the
// background, after close returns, and another thread may serve the next request first: each
// step of a count is given time to have its releases served before the next (the count read
// before, the reset's own close, the call's), so that every count holds the same ones.
TEST_F(WuqfsTest, AttributeChangesCountAsOneRequestEach) {
  const std::string f = vol_ + "/f";
  struct Case {
    const char* name;
    std::function<int()> call;  // 0 on success
    std::map<std::string, std::uint64_t> counted;
  };
  const struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'001, 0}};
  const Case cases[] = {
      {"chmod", [&] { return chmod(f.c_str(), 0640); }, {{"setattr", 1}, {"getattr", 0}}},
      {"chown", [&] { return chown(f.c_str(), getuid(), getgid()); }, {{"setattr", 1}, {"getattr", 1}}},
      {"truncate", [&] { return truncate(f.c_str(), 3); }, {{"setattr", 1}, {"getattr", 0}}},
      {"utimensat", [&] { return utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW); },
       {{"setattr", 1}, {"getattr", 0}}},
      {"create and close",
       [&] {
         const int fd = open((vol_ + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         return fd < 0 ? -1 : close(fd);
       },
       {{"create", 1}, {"getattr", 0}, {"flush", 0}, {"release", 1}}},
      {"mkdir", [&] { return mkdir((vol_ + "/d").c_str(), 0755); }, {{"mkdir", 1}, {"getattr", 0}}},
      {"list a folder",
       [&] {
         DIR* d = opendir(vol_.c_str());
         if (!d) return -1;
         while (readdir(d)) {
         }
         return closedir(d);
       },
       {{"opendir", 1}, {"releasedir", 1}}},
  };
  // What a call was counted as, with the requests of the reset and of reading the counts.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  auto count = [&](const std::function<int()>& call) {
    struct stat st;
    EXPECT_EQ(lstat(f.c_str(), &st), 0);  // the names on the way looked up before the count
    settle();
    EXPECT_FALSE(mount_->ResetOpCounts());
    settle();
    EXPECT_EQ(call(), 0) << strerror(errno);
    settle();
    return mount_->OpCounts().value_or("");
  };
  WriteFile(f, "abcdef");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto idle = ParseCounts(count([] { return 0; }));  // the count's own requests
    const std::string text = count(c.call);
    const auto counts = ParseCounts(text);
    for (const auto& [kind, n] : c.counted) {
      const auto was = idle.find(kind), is = counts.find(kind);
      EXPECT_EQ(is == counts.end() ? 0 : is->second, n + (was == idle.end() ? 0 : was->second)) << kind << " in\n" << text;
    }
  }
}

// A read is one request: the kernel does not ask for the attributes before it. Data written
// into the backing file between opens is what the next open reads.
TEST_F(WuqfsTest, ReadsAskForNoAttributesAndReopenSeesNewData) {
  const std::string f = vol_ + "/f";
  WriteFile(f, "first");
  int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mount_->OpCounts());  // the counts' own name looked up before the count starts
  ASSERT_FALSE(mount_->ResetOpCounts());
  char buf[16] = {};
  EXPECT_EQ(pread(fd, buf, 5, 0), 5);
  close(fd);
  auto counts = mount_->OpCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->find("getattr"), std::string::npos) << *counts;
  {
    std::ofstream backing(mount_->Backing() + "/VOL1/f", std::ios::trunc);
    backing << "second";
  }
  fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "second");
  close(fd);
}

TEST_F(WuqfsTest, ParallelUseNeitherDeadlocksNorLosesAttributes) {
  constexpr int kThreads = 16, kFiles = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        std::string f = vol_ + "/p" + std::to_string(t) + "_" + std::to_string(i % 8);
        WriteFile(f, std::string(static_cast<std::size_t>(i * 100), 'p'));
        std::string tag = std::to_string(t * 1000 + i);
        if (setxattr(f.c_str(), ".cbvsig", tag.data(), tag.size(), 0) != 0) ++failures;
        if (SetAttrs(f, 0x400000, 0x400000) != 0) ++failures;
        if (Get(f, ".cbvsig") != tag) ++failures;
        std::string r = Get(f, kKbpstat);
        if (r.size() != 336 || !(Le64(r, 16) & 0x400000)) ++failures;
        if (i % 8 == 7 && unlink(f.c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A file made while another file's unlink is under way may be given the inode number that
// unlink just freed: the record the unlink then lets go is the old file's, never the new one's.
TEST_F(WuqfsTest, NewFileOnTheInodeOfAnUnlinkedOneKeepsItsAttributes) {
  // The new files go to a folder of their own: the unlink holds the folder it removes from.
  const std::string gone = vol_ + "/gone", other = vol_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  WriteFile(gone, "g");
  ASSERT_EQ(setxattr(gone.c_str(), "n", "gone", 4, 0), 0);
  struct stat was {};
  ASSERT_EQ(stat(gone.c_str(), &was), 0);
  ASSERT_FALSE(mount_->Control("hold unlinked /VOL1/gone g"));
  std::thread unlinking([&] { EXPECT_EQ(unlink(gone.c_str()), 0); });
  auto held = [&] {
    std::ifstream in(mount_->MountPoint() + "/.wuqfs.ctl");
    return std::string(std::istreambuf_iterator<char>(in), {}).find("held g") != std::string::npos;
  };
  while (!held()) std::this_thread::yield();
  // The name is gone and the record not yet let go: new files, until one has that inode.
  std::string made;
  for (int i = 0; i < 1000 && made.empty(); ++i) {
    const std::string f = other + "/" + std::to_string(i);
    WriteFile(f, "n");
    struct stat st {};
    if (stat(f.c_str(), &st) == 0 && st.st_ino == was.st_ino) made = f;
  }
  if (!made.empty()) {
    EXPECT_EQ(setxattr(made.c_str(), "n", "new", 3, 0), 0);
    EXPECT_EQ(SetAttrs(made, 0x400000, 0x400000), 0);
  }
  ASSERT_FALSE(mount_->Control("open g"));
  unlinking.join();
  if (made.empty()) GTEST_SKIP() << "the backing file system gave no new file the freed inode number";
  EXPECT_EQ(Get(made, "n"), "new");
  EXPECT_TRUE(Le64(Get(made, kKbpstat), 16) & 0x400000);
}

}  // namespace
