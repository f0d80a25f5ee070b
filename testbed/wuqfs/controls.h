// wuqfs/controls.h: the test controls of the file system: injected failures, chosen free
// space and replaced attribute values. They are set by writing commands to the control file
// ".wuqfs.ctl" at the mount root (one command per line; a write with a bad line changes
// nothing and fails with EINVAL); reading that file lists what is set.
//
//   fail <op> <path> <errno> [name=<xattr>] [count=<n>] [skip=<n>]
//       <op> on <path> (a path below the mount, "/VOL/dir/file", or a pattern of the shell's
//       wildcards * ? [...], "*" for every path) fails with <errno> (a number or a name such
//       as EIO); name= limits an attribute operation to one attribute name; count= limits
//       the failure to the next n calls; skip= lets the first n matching calls through. Ops:
//       getattr readdir open create read write truncate unlink rmdir mkdir rename link
//       symlink chmod chown utimens statfs getxattr setxattr listxattr removexattr fsync,
//       and unlinked: the moment after an unlink took its name away, before the file's record
//       is let go (a failure there is not reported; a kill comes after the unlink).
//   kill <op> <path> [name=<xattr>] [count=<n>] [skip=<n>]
//       the same match, but the process that asked is killed with SIGKILL instead, and the
//       operation is not carried out: a kill of a program at that step of its work.
//   freespace <volume> <bytes|off>   statfs of that volume reports <bytes> free.
//   value <path> <name> <hex>        getxattr of <name> on <path> returns these bytes.
//   record <path> <name>             the bytes of each setxattr of <name> on <path> are kept;
//                                    reading the control file shows the last ones
//                                    ("written <path> <name> <hex>").
//   hold <op> <path|pattern> <gate> [name=<xattr>] [skip=<n>]
//                                    the next <op> on <path> after <n> that pass (name= as for
//                                    fail) waits, before anything else, until <gate> is opened,
//                                    for at most 60 s; one operation only. While it waits, the
//                                    control file shows "held <gate>".
//   open <gate>                      lets what waits on <gate> go on, and what comes later pass.
//   clear                            removes every rule above and lets every held operation go.
// Paths and names cannot contain blanks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wuqfs {

// Requests the kernel sent, by kind, for benchmarks that count what a program asks of the
// file system. Counted as each request is read from the kernel, before the library serves it:
// the attributes the library asks of the file system to answer a create, a mkdir or an
// attribute change are not requests, and a request the library answers alone (releasedir,
// forget) is one. Read from the file ".wuqfs.ops" at the mount root, one "<kind> <count>"
// line per kind seen (the kernel's names in lower case; "rename" also counts renameat2's
// requests, "forget" the batched ones); writing "reset" to it starts the counts again.
class OpCounts {
 public:
  // The kernel's request codes are below this.
  static constexpr std::size_t kCodes = 64;

  // Counts one request of kernel request code `opcode`.
  void Tally(std::uint32_t opcode) {
    counts_[opcode < kCodes ? opcode : 0].fetch_add(1, std::memory_order_relaxed);
  }
  void Reset() {
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
  }
  std::string Describe() const;

 private:
  std::atomic<std::uint64_t> counts_[kCodes] = {};  // [0]: codes out of range
};

class Controls {
 public:
  // What Check gives for a kill rule (never an errno).
  static constexpr int kKillCaller = 1;
  // The negative errno to fail `op` on `path` (attribute `name`) with, kKillCaller, or 0.
  // Counts down a limited rule. An operation that a hold rule picks waits here for its gate
  // first.
  int Check(std::string_view op, std::string_view path, std::string_view name = {});

  std::optional<std::uint64_t> FreeSpace(const std::string& volume);
  std::optional<std::string> ValueOverride(std::string_view path, std::string_view name);
  // Keeps `value` when writes of `name` on `path` are recorded.
  void NoteWrite(std::string_view path, std::string_view name, std::string_view value);

  // Applies the commands of `text`; returns an error text (nothing applied) or "".
  std::string Apply(std::string_view text);
  // One line per rule in force.
  std::string Describe();

 private:
  struct Fail {
    std::string op, path, name;
    int err = 0;           // 0: a kill rule
    long remaining = -1;   // -1: for ever
    long skip = 0;         // matching calls still to let through
  };
  struct Override {
    std::string path, name, value;
  };
  struct Hold {
    std::string op, path, name, gate;
    long skip = 0;
    bool fired = false;
  };
  struct State {
    std::uint64_t epoch = 0;  // counts the clears: a clear lets every held operation go
    std::vector<Fail> fails;
    std::vector<Hold> holds;
    std::set<std::string> opened;  // gates
    std::map<std::string, std::uint64_t> free;
    std::vector<Override> values;
    std::vector<Override> recorded;  // value: the last bytes written, if any
  };
  static std::string ApplyLine(std::string_view line, State& state);
  // Waits while a hold rule picks this operation and its gate is shut.
  void AwaitGate(std::string_view op, std::string_view path, std::string_view name);

  std::shared_mutex mu_;
  std::atomic<bool> any_fail_{false};
  std::atomic<bool> any_value_{false};
  std::atomic<bool> any_record_{false};
  std::atomic<bool> any_hold_{false};
  std::condition_variable_any gates_;  // with mu_: a gate opened, or a clear
  std::multiset<std::string> waiting_;  // the gates of the operations that wait now
  State state_;
};

}  // namespace wuqfs
