// wuqfs/node_store.h: what the file system keeps for each file beyond its data: the
// attribute word, the creation time and every extended attribute as written.
//
// Records are keyed by the backing file's device and inode, so they follow renames and are
// shared by hard links. Each record lives in memory and, written through on every change, in
// one file of the state folder (never inside a volume), so it survives a remount. Safe to use
// from many threads: records are guarded by sharded locks held only inside these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wuqfs {

struct NodeKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const NodeKey&) const = default;
};

struct Node {
  std::uint64_t attributes = 0;
  std::optional<std::uint64_t> created;  // seconds; unset: the file's birth time is used
  // Extended attributes in the order they were first written.
  std::vector<std::pair<std::string, std::string>> xattrs;

  const std::string* Find(std::string_view name) const;
};

class NodeStore {
 public:
  // `state_dir` must exist and be writable.
  explicit NodeStore(std::string state_dir);
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // A copy of the record (an empty one when the file has none).
  Node Get(NodeKey key);

  // Runs `change` on the record under its lock; when it returns 0 the record is saved, and
  // a failed save is returned as a negative errno (the record then stays as it was).
  int Update(NodeKey key, const std::function<int(Node&)>& change);

  // Forgets the record (the file is gone, or a new file took over a reused inode).
  void Drop(NodeKey key);

 private:
  struct KeyHash {
    std::size_t operator()(const NodeKey& k) const { return std::hash<std::uint64_t>()(k.ino * 31 + k.dev); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<NodeKey, Node, KeyHash> nodes;
  };
  static constexpr std::size_t kShards = 64;

  Shard& ShardOf(NodeKey key) { return shards_[KeyHash()(key) % kShards]; }
  std::string FileOf(NodeKey key) const;
  Node& LoadLocked(Shard& shard, NodeKey key);
  int Save(NodeKey key, const Node& node);

  std::string dir_;
  Shard shards_[kShards];
};

}  // namespace wuqfs
