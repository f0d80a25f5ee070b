// Removal of the directory signatures of a whole volume, on a wuqfs volume: every directory
// loses ".cbvsig", files keep theirs, a refused removal is retried with the read-only bits
// cleared for the moment, and a directory without the attribute is left alone.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>

#include "clients/jex/agents/platform/cbvremove.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "tests/jobctl/volume_env.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

class CbvRemoval : public jobctltest::VolumeTest {
 protected:
  std::string S(const std::string& rel) const { return Secondary() + "/" + rel; }
  void Dir(const std::string& rel, bool signed_ = true) {
    fs::create_directories(S(rel));
    if (signed_) Sign(S(rel));
  }
  void Sign(const std::string& path) {
    ASSERT_EQ(::setxattr(path.c_str(), ".cbvsig", "sig", 3, 0), 0) << path << ": " << std::strerror(errno);
  }
  static bool Signed(const std::string& path) { return ::getxattr(path.c_str(), ".cbvsig", nullptr, 0) >= 0; }
};

TEST_F(CbvRemoval, EveryDirectoryLosesItsSignatureAndFilesKeepTheirs) {
  CaptureLog();
  Sign(Secondary());
  Dir("a");
  Dir("a/sub");
  Dir("b");
  Write(S("a/f.bin"), "data");
  Sign(S("a/f.bin"));

  RemoveCBVAttributesForDelete("VOL1_KIV");

  for (const char* dir : {"", "a", "a/sub", "b"}) EXPECT_FALSE(Signed(S(dir))) << dir;
  EXPECT_TRUE(Signed(S("a/f.bin")));
  EXPECT_EQ(Log().find("Delete Tier"), std::string::npos) << Log();
}

TEST_F(CbvRemoval, ARefusedRemovalIsRetriedWithoutTheReadOnlyBitsWhichComeBack) {
  CaptureLog();
  Dir("ro");
  const std::int32_t word = GetExtendedAttributeValue(S("ro").c_str());
  ASSERT_NE(word, -1);
  ASSERT_FALSE(setStatXattr(S("ro").c_str(), word | 0x1));  // read-only
  Control("fail removexattr /VOL1_KIV/ro EPERM name=.cbvsig count=1");

  RemoveCBVAttributesForDelete(Secondary());  // a mount path names its volume as well

  EXPECT_FALSE(Signed(S("ro")));
  EXPECT_EQ(GetExtendedAttributeValue(S("ro").c_str()), word | 0x1);
  const std::string log = Log();
  EXPECT_NE(log.find("Delete Tier: Remove of cbvsig failed on file " + S("ro") + " with error operation not permitted"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Delete Tier: Remove of cbvsig successfull on file " + S("ro") + " after removing readonly property"),
            std::string::npos);
}

TEST_F(CbvRemoval, ADirectoryWithoutSignatureCountsAsClearedAndIsNotWritten) {
  CaptureLog();
  Dir("none", /*signed_=*/false);
  Dir("zz");
  const std::int32_t word = GetExtendedAttributeValue(S("none").c_str());
  Control("record /VOL1_KIV/none velmark.kbpstat");

  RemoveCBVAttributesForDelete("VOL1_KIV");

  EXPECT_EQ(GetExtendedAttributeValue(S("none").c_str()), word);
  auto state = fs_->ControlState();
  ASSERT_TRUE(state);
  // The recording is in place and holds no bytes: nothing was written.
  const std::string none = "written /VOL1_KIV/none velmark.kbpstat ";
  const auto at = state->find(none);
  ASSERT_NE(at, std::string::npos) << *state;
  EXPECT_EQ(state->substr(at, state->find('\n', at) - at), none) << *state;
  EXPECT_EQ(Log().find(S("none")), std::string::npos) << Log();
  EXPECT_FALSE(Signed(S("zz")));  // the walk went on past it
}

TEST_F(CbvRemoval, TheWalkStopsWhereTheReadOnlyBitsCannotBeCleared) {
  CaptureLog();
  Dir("a");
  Dir("b");
  Dir("c");
  Control("fail removexattr /VOL1_KIV/b EPERM name=.cbvsig\nfail setxattr /VOL1_KIV/b EIO name=velmark.kbpstat");

  RemoveCBVAttributesForDelete("VOL1_KIV");

  EXPECT_FALSE(Signed(S("a")));
  EXPECT_TRUE(Signed(S("b")));
  EXPECT_TRUE(Signed(S("c")));  // after b in name order: not reached
  EXPECT_NE(Log().find("Failed to prepare file " + S("b") + " in order to delete .cbvsig attribute, err: "),
            std::string::npos)
      << Log();
}

TEST_F(CbvRemoval, AVolumeThatIsNotMountedIsLeftAlone) {
  CaptureLog();
  Dir("a");
  RemoveCBVAttributesForDelete("NOVOL");
  RemoveCBVAttributesForDelete("");
  EXPECT_TRUE(Signed(S("a")));
  EXPECT_EQ(Log().find("Delete Tier"), std::string::npos);
}

}  // namespace
}  // namespace agents
