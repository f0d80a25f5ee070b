#include "virtual_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace wuqfs {
namespace {

class Fixed : public VirtualFile {
 public:
  std::unique_ptr<VirtualHandle> Open(int, int* err) override {
    *err = -EIO;
    return nullptr;
  }
};

// Every path is told apart by its whole name, whatever its first name shares with the
// registered paths, and a file added or removed at any time is seen at the next call.
TEST(VirtualTree, PathsAreFoundByTheirWholeNameAsFilesComeAndGo) {
  VirtualTree tree;
  tree.Add("/.wuqfs.ctl", std::make_shared<Fixed>(), false);
  tree.Add("/_admin/vol/state.cmd", std::make_shared<Fixed>());
  struct Case {
    const char* path;
    bool file, dir;
  };
  const Case cases[] = {
      {"/.wuqfs.ctl", true, false},     {"/.wuqfs.ctlx", false, false},   {"/.wuqfs", false, false},
      {"/_admin", false, true},         {"/_admin/vol", false, true},     {"/_admin/vol/state.cmd", true, false},
      {"/_admin/vol/other", false, false}, {"/_admin/volx", false, false}, {"/", false, false},
      {"/VOL1/.wuqfs.ctl", false, false}, {"/VOL1/_admin", false, false}, {"/VOL1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.File(c.path) != nullptr, c.file) << c.path;
    EXPECT_EQ(tree.IsDir(c.path), c.dir) << c.path;
  }

  tree.Add("/VOL1/late.cmd", std::make_shared<Fixed>());
  EXPECT_NE(tree.File("/VOL1/late.cmd"), nullptr);
  EXPECT_TRUE(tree.IsDir("/VOL1"));
  tree.Remove("/VOL1/late.cmd");
  EXPECT_EQ(tree.File("/VOL1/late.cmd"), nullptr);
  EXPECT_FALSE(tree.IsDir("/VOL1"));
  tree.Remove("/_admin/vol/state.cmd");
  EXPECT_FALSE(tree.IsDir("/_admin"));
  EXPECT_EQ(tree.File("/_admin/vol/state.cmd"), nullptr);
}

}  // namespace
}  // namespace wuqfs
