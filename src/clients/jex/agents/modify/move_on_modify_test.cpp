// The parts of move-on-modify that need no volume: the chunk list checks, the request path,
// the running set's key and the report's body.
#include "clients/jex/agents/modify/move_on_modify.h"

#include <gtest/gtest.h>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/modify/ttl_running.h"

namespace agents {
namespace {

using List = std::vector<rpc::ChunkInfoArr>;

// Builds the file's own list in the shape readChunksFromFile gives: empty chunk ids, offsets 1 to
// n in order, and hash "hashN==" for offset N, so Own(3) holds hash1==, hash2== and hash3== at
// offsets 1, 2 and 3.
List Own(int n) {
  List out;
  for (int i = 1; i <= n; ++i) out.push_back({"", i, "hash" + std::to_string(i) + "=="});
  return out;
}

// Appends the decimal digits of i to a 35-character prefix, so only i from 0 to 9 yields a
// 36-character UUID text; Id(3) ends in "...000000000003".
std::string Id(int i) { return "00000000-0000-4000-8000-00000000000" + std::to_string(i); }

// Ids are numbered by position in the list, not by offset: the first entry gets Id(1) whatever its
// offset, which is what lets the id-order test tell offset order from list order.
List Theirs(std::initializer_list<std::pair<int, std::string>> entries) {
  List out;
  int n = 0;
  for (const auto& [offset, hash] : entries) out.push_back({Id(++n), offset, hash});
  return out;
}

// Each case is checked against Own(3), so the counts, offsets and hashes below are judged against
// offsets 1..3 with hashes hash1== to hash3==.
TEST(MoveOnModifyChunks, ListsAreTheSameOnlyForOffsetsOneToNWithEqualHashes) {
  struct Case {
    const char* name;
    List theirs;
    bool same;
  };
  const std::vector<Case> cases = {
      {"in order", Theirs({{1, "hash1=="}, {2, "hash2=="}, {3, "hash3=="}}), true},
      {"spaces at both ends", Theirs({{1, " hash1=="}, {2, "hash2==  "}, {3, "  hash3== "}}), true},
      {"any order", Theirs({{3, "hash3=="}, {1, "hash1=="}, {2, "hash2=="}}), true},
      {"a differing hash", Theirs({{1, "hash1=="}, {2, "hash2=="}, {3, "hash9=="}}), false},
      {"a space inside", Theirs({{1, "hash1=="}, {2, "hash 2=="}, {3, "hash3=="}}), false},
      {"a tab is not a space", Theirs({{1, "hash1==\t"}, {2, "hash2=="}, {3, "hash3=="}}), false},
      {"one entry short", Theirs({{1, "hash1=="}, {2, "hash2=="}}), false},
      {"one entry more", Theirs({{1, "hash1=="}, {2, "hash2=="}, {3, "hash3=="}, {4, "hash4=="}}), false},
      {"a repeated offset", Theirs({{1, "hash1=="}, {2, "hash2=="}, {2, "hash2=="}}), false},
      {"offset 0", Theirs({{0, "hash1=="}, {1, "hash1=="}, {2, "hash2=="}}), false},
      {"offset past the end", Theirs({{1, "hash1=="}, {2, "hash2=="}, {4, "hash3=="}}), false},
      {"a negative offset", Theirs({{-1, "hash1=="}, {2, "hash2=="}, {3, "hash3=="}}), false},
  };
  for (const Case& c : cases) {
    // The server's list goes first, since compareChunks requires the offsets 1..n of its first
    // argument only.
    EXPECT_EQ(compareChunks(c.theirs, Own(3)), c.same) << c.name;
  }
  // With no entries on either side, the offsets 1..0 form an empty set, so the lists match.
  EXPECT_TRUE(compareChunks({}, {})) << "an empty file against an empty list";
}

TEST(MoveOnModifyChunks, IdsComeInOffsetOrder) {
  // Positions give offset 2 Id(1), offset 3 Id(2) and offset 1 Id(3); sorted by offset this yields
  // Id(3), Id(1), Id(2), as checked below.
  const auto ids = getChunkIds(Theirs({{2, "b"}, {3, "c"}, {1, "a"}}));
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0].String(), Id(3));
  EXPECT_EQ((*ids)[1].String(), Id(1));
  EXPECT_EQ((*ids)[2].String(), Id(2));

  List bad = Theirs({{1, "a"}, {2, "b"}});
  // Only the id at offset 2 is made unparseable, yet the whole result must be an error.
  bad[1].ChunkID = "not-a-uuid";
  EXPECT_FALSE(getChunkIds(bad).has_value());
  // A repeated offset is refused here too, not only by compareChunks.
  EXPECT_FALSE(getChunkIds(Theirs({{1, "a"}, {1, "b"}})).has_value()) << "a repeated offset";
}

TEST(MoveOnModifyPath, RequestPathsStayOnTheVolume) {
  struct Case {
    std::vector<std::string> dirs;
    std::string name;
    std::string path;  // empty: refused
  };
  // Only whole components "." and ".." are refused, so "..f" passes; an embedded NUL needs the
  // three-argument string constructor to survive.
  const std::vector<Case> cases = {
      {{"a", "b"}, "f.txt", "/mnt/VOL1/a/b/f.txt"},
      {{}, "f.txt", "/mnt/VOL1/f.txt"},
      {{"", "a", ""}, "f.txt", "/mnt/VOL1/a/f.txt"},  // empty components are skipped
      {{"a"}, "..f", "/mnt/VOL1/a/..f"},
      {{"a", ".."}, "f.txt", ""},
      {{".."}, "etc", ""},
      {{"."}, "f.txt", ""},
      {{"a/b"}, "f.txt", ""},
      {{"a"}, "b/f.txt", ""},
      {{"a"}, "..", ""},
      {{"a"}, ".", ""},
      {{"a"}, "", ""},
      {{"a"}, std::string("f\0x", 3), ""},
  };
  for (const Case& c : cases) {
    // The mount ends in "/", yet the expected paths have one slash, showing the lexical clean.
    const auto path = RequestFilePath("/mnt/VOL1/", c.dirs, c.name);
    if (c.path.empty()) {
      EXPECT_FALSE(path.has_value()) << c.name;
    } else {
      // On an unexpected refusal the error text is printed to show which part was refused.
      ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().Text();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(MoveOnModifyRunningSet, KeyedByFileIdOrVolumeAndPath) {
  // " vol1/ " loses its blanks and trailing slash, the empty component is skipped, giving
  // "vol1:a/b/f".
  EXPECT_EQ(TTLRunningKey(" vol1/ ", {"", "a", "b"}, "f"), "vol1:a/b/f");
  // "/x/VOL1" keeps only its last element, and case folding makes it equal to "vol1".
  EXPECT_EQ(TTLRunningKey("/x/VOL1", {"a"}, "f"), TTLRunningKey("vol1", {"a"}, "f"));
  EXPECT_NE(TTLRunningKey("VOL1", {"a"}, "f"), TTLRunningKey("VOL1", {"b"}, "f"));

  AgentEnv env;  // the worker loop's removal takes the set of the context it is handed
  TTLRunningSet& running = env.queues.ttl_running;
  // Add refuses when either the id or the key is already present, and leaves the set unchanged
  // then.
  ASSERT_TRUE(running.Add("id-1", "vol1:a/f"));
  EXPECT_FALSE(running.Add("id-1", "vol1:b/f")) << "same id";
  EXPECT_FALSE(running.Add("id-2", "vol1:a/f")) << "same file";
  // Contains matches on the id or the key alone, so a different id with a present key counts.
  EXPECT_TRUE(running.Contains("id-9", "vol1:a/f"));
  EXPECT_FALSE(running.Contains("id-2", "vol1:b/f")) << "a refused add leaves nothing";
  ASSERT_TRUE(running.Add("id-2", "vol1:b/f")) << "same name, other folder";
  running.Remove("id-1", "vol1:a/f");
  running.Remove("id-1", "vol1:a/f");  // absent: nothing happens
  EXPECT_FALSE(running.Contains("id-1", "vol1:a/f"));
  // Here only the id matches, since "x" was never added.
  EXPECT_TRUE(running.Contains("id-2", "x"));
  // The key is rebuilt from VOL1, {"b"} and "f" as "vol1:b/f", the same key Add was given.
  RemoveTTLRunningForThisFile(env, TTLRequest{.FileId = "id-2", .FilePath = {"b"}, .VolumeName = "VOL1", .Name = "f"});
  EXPECT_FALSE(running.Contains("id-2", "vol1:b/f"));
}

TEST(MoveOnModifyReport, BodyReadsAsGoWritesIt) {
  // "<", "&" and the quote in the fields exercise the escaping checked below.
  FileStatusResponseV2T r{.FileId = "id", .FilePath = {"a<b", "c"}, .VolumeName = "VOL1", .Name = "x&y\"z",
                          .FileInUse = true, .Modified = false};
  EXPECT_EQ(EncodeFileStatusResponseV2(r),
            R"({"fileid":"id","path":["a\u003cb","c"],"volname":"VOL1","name":"x\u0026y\"z","err":null,)"
            R"("fileinuse":true,"modified":false})");
  // An empty path list must encode as null, not as [].
  r.FilePath.clear();
  r.FileInUse = false;
  r.Modified = true;
  EXPECT_EQ(EncodeFileStatusResponseV2(r),
            R"({"fileid":"id","path":null,"volname":"VOL1","name":"x\u0026y\"z","err":null,)"
            R"("fileinuse":false,"modified":true})");
}

}  // namespace
}  // namespace agents
