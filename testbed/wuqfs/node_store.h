// wuqfs/node_store.h: what the file system keeps for each file beyond its data: the
// attribute word, the creation time and every extended attribute as written.
//
// Records are keyed by the backing file's device and inode, so they follow renames and are
// shared by hard links. All records live in memory; every change is written through as one
// appended entry of a log in the state folder (never inside a volume), so that a record
// survives a remount at the cost of one write, without a file of its own to open, make or
// remove. A fresh store reads the log back and writes it anew with only the live records;
// the log is also written anew while in use once most of it is records replaced or dropped
// since. An entry cut short or damaged (the process killed in the middle of a write, the
// machine stopped) ends what is read back: the log as found is kept aside for inspection
// (nodes.log.damaged) and the records before that entry are kept. Records of the earlier
// layout, one file per record, are taken into the log and their files removed. Safe to use
// from many threads: records are guarded by sharded locks held only inside these calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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
  static constexpr const char* kLogName = "nodes.log";
  static constexpr const char* kDamagedName = "nodes.log.damaged";

  // `state_dir` must exist and be writable. The log is written anew once it holds more than
  // `rewrite_after` bytes, most of them no longer live. When the log cannot be opened,
  // every change fails with that error.
  explicit NodeStore(std::string state_dir, std::uint64_t rewrite_after = 64 << 20);
  ~NodeStore();
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // A copy of the record (an empty one when the file has none).
  Node Get(NodeKey key);
  // The record's attribute word (0 when the file has none), without a copy of the record.
  std::uint64_t Attributes(NodeKey key);
  // Calls `read` with the record (an empty one when the file has none) under its lock.
  void Read(NodeKey key, const std::function<void(const Node&)>& read);

  // Runs `change` on the record under its lock; when it returns 0 the record is saved, and
  // a failed save is returned as a negative errno (the record then stays as it was). A
  // record made here, or one of a file just made (`fresh`: whatever the inode's earlier file
  // left goes with it), takes a birth number of its own.
  int Update(NodeKey key, const std::function<int(Node&)>& change, bool fresh = false);

  // The record's birth number: 0 when the file has none. Not kept across a remount: a record
  // read back from the log takes a new one.
  std::uint64_t Birth(NodeKey key);

  // Forgets the record (the file is gone, or a new file took over a reused inode).
  void Drop(NodeKey key);
  // Forgets the record of the file that is gone, `birth` its number as read before its last
  // name went: a record born since belongs to a new file that the backing file system gave
  // the same inode number in the meantime, and stays.
  void Drop(NodeKey key, std::uint64_t birth);

  // Bytes of the log now, and how many times it was written anew since the store was made.
  std::uint64_t LogBytes() const { return log_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t Rewrites() const { return rewrites_.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    std::size_t operator()(const NodeKey& k) const { return std::hash<std::uint64_t>()(k.ino * 31 + k.dev); }
  };
  struct Entry {
    Node node;
    std::uint64_t logged = 0;  // bytes of its entry in the log
    std::uint64_t birth = 0;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<NodeKey, Entry, KeyHash> nodes;
  };
  static constexpr std::size_t kShards = 64;

  Shard& ShardOf(NodeKey key) { return shards_[KeyHash()(key) % kShards]; }
  void Load();
  // Appends one entry (`node` nullptr: the record is dropped); its bytes, or a negative errno.
  long long Append(NodeKey key, const Node* node);
  // Writes the live records into a fresh log and puts it in place of the old one; log_mu_ is
  // held alone (or the store is not shared yet). -errno.
  int RewriteLocked();
  void MaybeRewrite();

  std::string dir_;
  std::uint64_t rewrite_after_;
  int log_fd_ = -1;
  int open_error_ = 0;  // errno of the log's open, when it failed
  std::atomic<std::uint64_t> log_bytes_{0};
  std::atomic<std::uint64_t> live_bytes_{0};
  std::atomic<std::uint64_t> rewrites_{0};
  std::atomic<std::uint64_t> births_{0};
  std::atomic<bool> rewrite_needed_{false};  // an append failed, perhaps in the middle
  // Held shared (inside a shard's lock) to append to the log and change the records to
  // match, alone to write the log anew.
  std::shared_mutex log_mu_;
  Shard shards_[kShards];
};

}  // namespace wuqfs
