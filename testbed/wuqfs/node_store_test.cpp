#include "node_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace wuqfs {
namespace {

// A record written over with a shorter one reads back as the shorter one after a remount
// (a fresh store on the same state folder), and a grown one as the grown one.
TEST(NodeStore, RewrittenRecordsReadBackWholeAfterARemount) {
  char tmpl[] = "/tmp/wuqfs-nodes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const NodeKey key{1, 42};
  const std::string big(3000, 'b');
  for (const std::string& last : {std::string("short"), std::string(5000, 'g')}) {
    {
      NodeStore store(dir);
      ASSERT_EQ(store.Update(key, [&](Node& n) {
        n.attributes = 0x400001;
        n.xattrs = {{"user.a", big}, {".cbvsig", big}};
        return 0;
      }), 0);
      ASSERT_EQ(store.Update(key, [&](Node& n) {
        n.created = 7;
        n.xattrs = {{"user.a", last}};
        return 0;
      }), 0);
    }
    NodeStore again(dir);
    const Node n = again.Get(key);
    EXPECT_EQ(n.attributes, 0x400001u);
    EXPECT_EQ(n.created, std::optional<std::uint64_t>(7));
    ASSERT_EQ(n.xattrs.size(), 1u);
    EXPECT_EQ(n.xattrs[0].second, last);
    EXPECT_FALSE(std::filesystem::exists(dir + "/1-42.damaged"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wuqfs
