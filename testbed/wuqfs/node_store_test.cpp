#include "node_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testbed/harness/files.h"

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

// A fresh state folder, removed at the end.
struct StateDir {
  testbed::TempDir dir = *testbed::TempDir::Make("/tmp/wuqfs-nodes-");
  const std::string path = dir.Path();
  std::string File(const std::string& name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string& path) { return testbed::ReadFile(path); }
void WriteFile(const std::string& path, const std::string& data) { ASSERT_FALSE(testbed::WriteFile(path, data)); }

// What a store holds of the keys 1..4 of device 1: "ino:attributes:value of user.v" each.
std::string Summary(NodeStore& store) {
  std::string out;
  for (std::uint64_t ino = 1; ino <= 4; ++ino) {
    const Node n = store.Get({1, ino});
    const std::string* v = n.Find("user.v");
    out += std::to_string(ino) + ":" + std::to_string(n.attributes) + ":" + (v ? *v : "-") + " ";
  }
  return out;
}

// A log damaged at any point - cut short in an entry, a byte changed, nothing but zeros after
// the last whole entry, a foreign head - reads back up to the last whole entry before the
// damage; the log as found is kept aside, and the store takes changes that a remount reads.
TEST(NodeStore, ADamagedLogReadsBackUpToTheDamageAndTakesNewChanges) {
  struct Step {
    std::uint64_t ino;
    int attributes;  // -1: a drop
    std::string value;
  };
  const std::vector<Step> steps = {{1, 1, "one"}, {2, 2, std::string(5000, 't')}, {1, 3, "three"}, {3, 4, "x"},
                                   {2, -1, ""},   {4, 5, "five"}};
  enum Damage { kCut, kFlip, kZeros, kHead };
  struct Case {
    const char* name;
    Damage damage;
    std::size_t entry;  // the entry damaged (steps[entry]); the ones before it are read back
  };
  const Case cases[] = {
      {"cut in the first entry", kCut, 0},   {"cut in the large entry", kCut, 1}, {"cut in the last entry", kCut, 5},
      {"byte changed in a drop", kFlip, 4},  {"byte changed in the third entry", kFlip, 2},
      {"zeros after the last entry", kZeros, 6}, {"foreign head", kHead, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    std::vector<std::uint64_t> ends;  // log bytes after each step
    std::vector<std::string> expected;  // the summary after each step
    std::uint64_t start = 0;
    {
      NodeStore store(dir.path);
      start = store.LogBytes();
      expected.push_back(Summary(store));
      for (const Step& s : steps) {
        if (s.attributes < 0) {
          store.Drop({1, s.ino});
        } else {
          ASSERT_EQ(store.Update({1, s.ino}, [&](Node& n) {
            n.attributes = static_cast<std::uint64_t>(s.attributes);
            n.xattrs = {{"user.v", s.value}};
            return 0;
          }), 0);
        }
        ends.push_back(store.LogBytes());
        expected.push_back(Summary(store));
      }
    }
    std::string log = ReadFile(dir.File(NodeStore::kLogName));
    ASSERT_EQ(log.size(), ends.back());
    const std::uint64_t entry_start = c.entry == 0 ? start : ends[c.entry - 1];
    switch (c.damage) {
      case kCut: log.resize(entry_start + (ends[c.entry] - entry_start) / 2); break;
      case kFlip: log[entry_start + 12] ^= 0x40; break;
      case kZeros: log.append(4096, '\0'); break;
      case kHead: log[0] = 'X'; break;
    }
    WriteFile(dir.File(NodeStore::kLogName), log);
    {
      NodeStore store(dir.path);
      EXPECT_EQ(Summary(store), expected[c.damage == kHead ? 0 : c.entry]);
      EXPECT_EQ(ReadFile(dir.File(NodeStore::kDamagedName)), log);
      ASSERT_EQ(store.Update({1, 4}, [](Node& n) {
        n.attributes = 9;
        n.xattrs = {{"user.v", "after"}};
        return 0;
      }), 0);
    }
    NodeStore again(dir.path);
    std::string want = expected[c.damage == kHead ? 0 : c.entry];
    want.replace(want.rfind(" 4:") + 1, std::string::npos, "4:9:after ");
    EXPECT_EQ(Summary(again), want);
  }
}

// Records of the earlier layout, one file per record, are taken in and their files removed;
// a damaged one is kept aside as before.
TEST(NodeStore, RecordFilesOfTheEarlierLayoutAreTakenIntoTheLog) {
  StateDir dir;
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  WriteFile(dir.File("1-2"), "WQN1" + u64(0x21) + std::string(1, '\1') + u64(77) + u32(1) + u32(6) + "user.v" + u32(3) + "old");
  WriteFile(dir.File("1-3"), "WQN1 and then nothing of a record");
  {
    NodeStore store(dir.path);
    const Node n = store.Get({1, 2});
    EXPECT_EQ(n.attributes, 0x21u);
    EXPECT_EQ(n.created, std::optional<std::uint64_t>(77));
    ASSERT_NE(n.Find("user.v"), nullptr);
    EXPECT_EQ(*n.Find("user.v"), "old");
    EXPECT_TRUE(store.Get({1, 3}).xattrs.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("1-2")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("1-3.damaged")));
  NodeStore again(dir.path);
  EXPECT_EQ(again.Get({1, 2}).attributes, 0x21u);
}

// A log that is mostly replaced records is written anew while the store is in use, by many
// threads at once, and a remount reads back exactly the last state of every record.
TEST(NodeStore, ALogOfReplacedRecordsIsWrittenAnewWhileInUse) {
  StateDir dir;
  constexpr int kThreads = 8, kKeys = 20, kRounds = 60;
  std::map<std::uint64_t, std::string> last;  // ino -> value; absent: dropped
  {
    NodeStore store(dir.path, /*rewrite_after=*/16 << 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (int k = 0; k < kKeys; ++k) {
            const NodeKey key{1, static_cast<std::uint64_t>(t * 100 + k)};
            if (r == kRounds - 1 && k % 3 == 0) {
              store.Drop(key);
              continue;
            }
            EXPECT_EQ(store.Update(key, [&](Node& n) {
              n.xattrs = {{"user.v", std::to_string(r) + std::string(100, 'r')}};
              return 0;
            }), 0);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(store.Rewrites(), 0u);
    EXPECT_LT(store.LogBytes(), 2 * (16u << 10) + 4 * kThreads * kKeys * 200u);
  }
  NodeStore again(dir.path);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const Node n = again.Get({1, static_cast<std::uint64_t>(t * 100 + k)});
      if (k % 3 == 0) {
        EXPECT_TRUE(n.xattrs.empty()) << t << " " << k;
      } else {
        ASSERT_NE(n.Find("user.v"), nullptr) << t << " " << k;
        EXPECT_EQ(*n.Find("user.v"), std::to_string(kRounds - 1) + std::string(100, 'r'));
      }
    }
  }
}

// A rewrite of the log that was cut short (the process killed before its rename) leaves a
// half-written new log beside the log: it is never read, and the next rewrite replaces it.
TEST(NodeStore, AHalfWrittenNewLogIsNeverRead) {
  StateDir dir;
  {
    NodeStore store(dir.path);
    ASSERT_EQ(store.Update({1, 1}, [](Node& n) {
      n.xattrs = {{"user.v", "kept"}};
      return 0;
    }), 0);
  }
  WriteFile(dir.File(std::string(NodeStore::kLogName) + ".new"), "WQL1 half of a log");
  {
    NodeStore store(dir.path, /*rewrite_after=*/1);
    EXPECT_EQ(*store.Get({1, 1}).Find("user.v"), "kept");
    store.Drop({1, 1});
    ASSERT_EQ(store.Update({1, 2}, [](Node&) { return 0; }), 0);
    EXPECT_GT(store.Rewrites(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File(std::string(NodeStore::kLogName) + ".new")));
  NodeStore again(dir.path);
  EXPECT_TRUE(again.Get({1, 1}).xattrs.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File(NodeStore::kDamagedName)));
}

// A write of the log that fails part way (here: the file size limit, as a full disk would)
// fails the change, leaves the record as it was, and the log is written anew before the
// next change, so that a remount reads back every change that succeeded.
TEST(NodeStore, AnAppendThatFailsPartWayLeavesNoTornEntryBehind) {
  StateDir dir;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  {
    NodeStore store(dir.path);
    for (std::uint64_t ino = 1; ino <= 3; ++ino) {
      ASSERT_EQ(store.Update({1, ino}, [](Node& n) {
        n.xattrs = {{"user.v", std::string(3000, 'a')}};
        return 0;
      }), 0);
    }
    // Room for part of the next entry only.
    rlimit tight = saved;
    tight.rlim_cur = store.LogBytes() + 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int rc = store.Update({1, 4}, [](Node& n) {
      n.xattrs = {{"user.v", std::string(3000, 'b')}};
      return 0;
    });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(rc, -EFBIG);
    EXPECT_TRUE(store.Get({1, 4}).xattrs.empty());
    ASSERT_EQ(store.Update({1, 2}, [](Node& n) {
      n.xattrs = {{"user.v", "c"}};
      return 0;
    }), 0);
  }
  std::signal(SIGXFSZ, old_handler);
  NodeStore again(dir.path);
  EXPECT_FALSE(std::filesystem::exists(dir.File(NodeStore::kDamagedName)));
  EXPECT_EQ(*again.Get({1, 1}).Find("user.v"), std::string(3000, 'a'));
  EXPECT_EQ(*again.Get({1, 2}).Find("user.v"), "c");
  EXPECT_EQ(*again.Get({1, 3}).Find("user.v"), std::string(3000, 'a'));
  EXPECT_TRUE(again.Get({1, 4}).xattrs.empty());
}

}  // namespace
}  // namespace wuqfs
