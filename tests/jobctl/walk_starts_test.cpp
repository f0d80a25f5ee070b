// The start directories of a folder-only run.
#include <gtest/gtest.h>

#include "clients/jex/agents/jobctl/jobrun.h"

namespace agents {
namespace {

// WalkStarts joins each include to the volume root, "/m/V". Dot-dots are clamped at that root, and
// a start inside another start is dropped. For example, "/a/b/" and "a/./b" both become "/m/V/a/b"
// and are kept once. "/ab" is not inside "/a", so both stay.
TEST(WalkStarts, EachFolderIsWalkedOnceAndNeverOutsideTheVolume) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    V includes, want;
  } cases[] = {
      {"one include", {"/docs"}, {"/m/V/docs"}},
      {"disjoint includes keep policy order", {"/b", "/a"}, {"/m/V/b", "/m/V/a"}},
      {"inner after outer", {"/a", "/a/b"}, {"/m/V/a"}},
      {"inner before outer", {"/a/b/c", "/a"}, {"/m/V/a"}},
      {"same folder written twice", {"/a/b/", "a/./b"}, {"/m/V/a/b"}},
      {"a sibling with a common prefix is not inside", {"/a", "/ab"}, {"/m/V/a", "/m/V/ab"}},
      {"the root covers everything", {"/x", "/", "/y"}, {"/m/V"}},
      {"dot-dots stay inside the volume", {"/../../etc", "a/../../b"}, {"/m/V/etc", "/m/V/b"}},
      {"no includes", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WalkStarts("/m/V", c.includes), c.want) << c.name;
}

}  // namespace
}  // namespace agents
