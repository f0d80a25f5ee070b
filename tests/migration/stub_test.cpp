// The stub that takes a migrated primary's place, and the primary's deletion, on wuqfs: what
// the stub carries when the attributes, times and mount path are handed in and when they are
// read from the primary, and the clean-up of a read-only stub.
#include "clients/jex/agents/migrate/stub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"
#include "clients/jex/shared/uuid.h"
#include "shared/vfs/mount_table.h"
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

using migtest::GetX;

class StubOnVolume : public ::testing::Test {
 protected:
  void SetUp() override { env_ = migtest::Env::Start(); }

  // A read-only primary with an attribute of its own and set times; its stub's arguments as
  // the migration gives them, the known values handed in or not.
  StubArgs Primary(const std::string& rel, bool handed_in) {
    const std::string p = env_->WriteRandom(rel, 3000);
    EXPECT_EQ(lsetxattr(p.c_str(), "user.note", "kept", 4, 0), 0);
    const struct timespec ts[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    EXPECT_FALSE(setStatXattr(p.c_str(), 0x1));
    StubArgs a{.path = p, .primary_root = env_->PrimaryRoot(), .secondary_root = env_->SecondaryRoot(),
               .stub_path = env_->S(rel), .attribute_word = 0x1, .st = {}, .extras = {}, .identity = {}};
    a.env = &agent_;
    EXPECT_EQ(lstat(p.c_str(), &a.st), 0);
    a.identity = IdentityOf(a.st);
    if (handed_in) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      auto all = ReadAllXattrs(fd);
      ::close(fd);
      EXPECT_TRUE(all);
      if (all) a.xattrs = std::move(*all);
      a.times = shared::TimeStampPair{shared::FileTime{ts[0].tv_sec, ts[0].tv_nsec},
                                      shared::FileTime{ts[1].tv_sec, ts[1].tv_nsec}};
      a.primary_mount = vfs::GetMountPathFromVolumeName(a.primary_root);
    }
    return a;
  }

  std::unique_ptr<migtest::Env> env_;
  AgentEnv agent_;  // the files in use a stub's temporary name is claimed in, the flags
};

TEST_F(StubOnVolume, StubCarriesThePrimarysAttributesTimesWordAndCreationTime) {
  for (const bool handed_in : {true, false}) {
    SCOPED_TRACE(handed_in ? "known values handed in" : "read from the primary");
    const std::string dir = handed_in ? "in/a" : "in/b";
    StubArgs a = Primary(dir + (handed_in ? "/handed.bin" : "/read.bin"), handed_in);
    a.created = 0x0102030405060708;
    const std::string md2 = GetX(a.path, Metadata2Xattr);
    ASSERT_NE(md2, "<none>");
    // The primary's folder as the stub's folder copies it: deleting the primary changes the
    // folder's modification time, which its generated record carries. An old time, as a
    // primary folder has, so that its record never equals the one the volume generates for
    // the secondary folder made in the same second (that one would then not be written, and
    // would move with the stub's creation).
    const struct timespec old_times[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, env_->P(dir).c_str(), old_times, 0), 0);
    const std::string dir_md2 = GetX(env_->P(dir), Metadata2Xattr);

    ASSERT_FALSE(ManageStubFileCreation(a));

    EXPECT_FALSE(fs::exists(a.path)) << "the read-only primary is deleted on the second try";
    struct stat st {};
    ASSERT_EQ(lstat(a.stub_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3000);
    EXPECT_EQ(st.st_mode & 07777, a.st.st_mode & 07777);
    shared::TimeStampPair times;
    ASSERT_FALSE(shared::GetFileTimeStamps(a.stub_path, times));
    EXPECT_EQ(times[0], (shared::FileTime{1600000000, 123456789}));
    EXPECT_EQ(times[1], (shared::FileTime{1500000000, 987654321}));
    EXPECT_EQ(GetX(a.stub_path, "user.note"), "kept");
    EXPECT_EQ(GetX(a.stub_path, Metadata2Xattr), md2);
    EXPECT_EQ(GetExtendedAttributeValue(a.stub_path.c_str()), 0x400001);
    auto created = GetCreateTime(a.stub_path);
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, 0x0102030405060708u);
    // The directories below the secondary root take the primary directories' rights.
    EXPECT_EQ(GetX(env_->S(dir), Metadata2Xattr), dir_md2);
  }
}

TEST_F(StubOnVolume, FolderHoldingThePrimaryFoldersRightsIsNotWrittenAgain) {
  // The secondary folder exists; a write of its rights fails from now on.
  StubArgs a = Primary("held/first.bin", true);
  ASSERT_TRUE(fs::create_directories(env_->S("held")));
  const std::string rel = env_->S("held").substr(env_->Fs().MountPoint().size());
  env_->Control("fail setxattr " + rel + " EIO name=velmark.metadata2");

  // Other rights than the primary folder's: the copy is made, and its failure stops the stub.
  const std::string other(296, 'o');
  ASSERT_EQ(::lsetxattr(env_->P("held").c_str(), Metadata2Xattr, other.data(), other.size(), 0), 0);
  EXPECT_TRUE(ManageStubFileCreation(a));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(a.stub_path));

  // The same rights already there: nothing is written and the stub is made.
  env_->Control("clear");
  ASSERT_EQ(::lsetxattr(env_->S("held").c_str(), Metadata2Xattr, other.data(), other.size(), 0), 0);
  env_->Control("fail setxattr " + rel + " EIO name=velmark.metadata2");
  EXPECT_FALSE(ManageStubFileCreation(a));
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_EQ(GetX(env_->S("held"), Metadata2Xattr), other);
}

TEST_F(StubOnVolume, ReadOnlyStubIsRemovedWhenThePrimaryChangedBeforeItsDeletion) {
  StubArgs a = Primary("changed.bin", true);
  a.identity->mtime.tv_nsec += 1;  // the primary no longer shows what was sent
  EXPECT_TRUE(ManageStubFileCreation(a));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(a.stub_path)) << "the stub, read-only like its primary, is removed";

  // A stub made on its own and removed again, read-only bits and all.
  a = Primary("alone.bin", true);
  ASSERT_FALSE(CreateStubFileWithMgBitSet(a));
  ASSERT_EQ(GetExtendedAttributeValue(a.stub_path.c_str()), 0x400001);
  EXPECT_EQ(::unlink(a.stub_path.c_str()), -1) << "the volume refuses a read-only file";
  EXPECT_FALSE(RemoveStubFile(a.stub_path));
  EXPECT_FALSE(fs::exists(a.stub_path));
  EXPECT_TRUE(RemoveStubFile(a.stub_path)) << "nothing left to remove";
}

// A primary that cannot be deleted even once its read-only bits are cleared keeps its data
// and gets those bits back; its stub is removed.
TEST_F(StubOnVolume, UndeletablePrimaryGetsItsReadOnlyBitsBack) {
  StubArgs a = Primary("stuck.bin", true);
  const std::string before = migtest::Slurp(a.path);
  env_->Control("fail unlink " + a.path.substr(env_->Fs().MountPoint().size()) + " EBUSY");
  EXPECT_TRUE(ManageStubFileCreation(a));
  EXPECT_EQ(migtest::Slurp(a.path), before);
  EXPECT_FALSE(fs::exists(a.stub_path));
  EXPECT_EQ(GetExtendedAttributeValue(a.path.c_str()), 0x1);
}

// The stub is built under its temporary name and takes its own only whole: a failure at any
// step of the build leaves neither a stub nor its temporary file, and the primary as it was.
TEST_F(StubOnVolume, FailureAtAnyStepOfTheBuildLeavesNoStubAndNoTemporaryFile) {
  const std::string id = "5f0c7a52-1b8e-4f7e-9d43-8a1e2b3c4d5e";
  struct Case {
    const char* op;
    const char* options;
    bool on_stub_name = false;  // the step after the rename, on the stub's own name
    bool owner = false;         // the primary has an owner and mode that the stub must be given
  } cases[] = {
      // velmark.kbpstat: the stub's whole record (the attribute word without the read-only
      // bits, the migrated bit and the creation time); the read-only bits on the stub's own name.
      {"create", ""}, {"truncate", ""}, {"chown", "", false, true}, {"chmod", "", false, true},
      {"setxattr", "name=user.note"}, {"setxattr", "name=.cbvsig"}, {"utimens", ""},
      {"setxattr", "name=velmark.kbpstat"}, {"fsync", ""}, {"rename", ""},
      {"setxattr", "name=velmark.kbpstat", true}, {nullptr, ""}, {nullptr, "", false, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op ? c.op : "no failure") + " " + c.options);
    const std::string rel = "build/" + std::to_string(row++) + ".bin";
    StubArgs a = Primary(rel, true);
    // The primary's signature names the file, as the data step leaves it.
    std::string sig(CbvSigHeaderSize, '\0');
    const auto uuid = shared::UUID::ParseCanonical(id);
    ASSERT_TRUE(uuid);
    std::copy(uuid->bytes.begin(), uuid->bytes.end(), sig.begin());
    ASSERT_EQ(lsetxattr(a.path.c_str(), CbvSigXattr, sig.data(), sig.size(), 0), 0);
    if (c.owner) {
      ASSERT_EQ(::lchown(a.path.c_str(), 4321, 4321), 0);
      ASSERT_EQ(::chmod(a.path.c_str(), 0640), 0);
    }
    auto all = ReadAllXattrs(a.path);
    ASSERT_TRUE(all);
    a.xattrs = std::move(*all);
    ASSERT_EQ(lstat(a.path.c_str(), &a.st), 0);
    a.identity = IdentityOf(a.st);
    const std::string before = migtest::Slurp(a.path);
    const std::string temporary = env_->S("build/." + id + ".kivstub");
    if (c.op) {
      const std::string target = (c.on_stub_name ? a.stub_path : temporary).substr(env_->Fs().MountPoint().size());
      env_->Control(std::string("fail ") + c.op + " " + target + " EIO count=1 " + c.options);
      EXPECT_TRUE(ManageStubFileCreation(a));
      EXPECT_FALSE(fs::exists(a.stub_path));
      EXPECT_EQ(migtest::Slurp(a.path), before);
      EXPECT_EQ(GetExtendedAttributeValue(a.path.c_str()), 0x1);
      env_->Control("clear");
    } else {
      EXPECT_FALSE(ManageStubFileCreation(a));
      EXPECT_FALSE(fs::exists(a.path));
      EXPECT_EQ(GetExtendedAttributeValue(a.stub_path.c_str()), 0x400001);
      EXPECT_EQ(GetX(a.stub_path, CbvSigXattr), sig);
      struct stat stub {};
      ASSERT_EQ(::lstat(a.stub_path.c_str(), &stub), 0);
      EXPECT_EQ(stub.st_uid, a.st.st_uid);
      EXPECT_EQ(stub.st_gid, a.st.st_gid);
      EXPECT_EQ(stub.st_mode & 07777, a.st.st_mode & 07777);
    }
    EXPECT_FALSE(fs::exists(temporary));
  }
}

// A run's stub folder is held open for the stubs that follow in it; one removed meanwhile is
// made again at its path, where the next stub goes, and the run's end closes them all.
TEST_F(StubOnVolume, HeldFolderRemovedMeanwhileIsMadeAgainAtItsPath) {
  StubArgs a = Primary("gone/first.bin", true);
  a.hold_folder = true;
  ASSERT_FALSE(ManageStubFileCreation(a));
  EXPECT_EQ(migtest::OpenUnder(env_->SecondaryRoot()), std::vector<std::string>{env_->S("gone")});
  ASSERT_FALSE(RemoveStubFile(a.stub_path));
  ASSERT_TRUE(fs::remove(env_->S("gone")));

  StubArgs b = Primary("gone/second.bin", true);
  b.hold_folder = true;
  ASSERT_FALSE(ManageStubFileCreation(b));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_EQ(GetExtendedAttributeValue(b.stub_path.c_str()), 0x400001);
  EXPECT_EQ(migtest::OpenUnder(env_->SecondaryRoot()), std::vector<std::string>{env_->S("gone")});

  ReleaseStubFolders();
  EXPECT_EQ(migtest::OpenUnder(env_->SecondaryRoot()), std::vector<std::string>{});
  // Outside a run nothing is held.
  StubArgs c = Primary("gone/third.bin", true);
  ASSERT_FALSE(ManageStubFileCreation(c));
  EXPECT_TRUE(fs::exists(c.stub_path));
  EXPECT_EQ(migtest::OpenUnder(env_->SecondaryRoot()), std::vector<std::string>{});
}

TEST_F(StubOnVolume, EntryAtTheStubPathIsLeftAlone) {
  StubArgs a = Primary("taken.bin", true);
  std::ofstream(a.stub_path) << "someone else's";
  EXPECT_TRUE(ManageStubFileCreation(a));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_EQ(migtest::Slurp(a.stub_path), "someone else's");

  // A dangling link is not followed: its target is never created.
  a = Primary("linked.bin", true);
  const std::string target = env_->S("target.bin");
  ASSERT_EQ(symlink(target.c_str(), a.stub_path.c_str()), 0);
  EXPECT_TRUE(ManageStubFileCreation(a));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_TRUE(fs::is_symlink(a.stub_path));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace agents
