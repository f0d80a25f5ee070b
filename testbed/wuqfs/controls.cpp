/*
 * Holds the rule set of the control file in one State behind a shared mutex. Apply parses a whole
 * write into a copy and installs it only if every line parses. It then refreshes the any_* flags
 * and wakes gate waiters. Check, FreeSpace, ValueOverride and NoteWrite run for file-system
 * operations, and the flags let most of them skip the lock when no rule of their kind exists. Hold
 * rules make Check block in AwaitGate on gates_ until an open or a clear. Describe prints the
 * rules back, and OpCounts::Describe turns per-code counters into named lines.
 */
#include "controls.h"

#include <fnmatch.h>
#include <linux/fuse.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace wuqfs {
namespace {

// The operation names a fail, kill or hold rule may use. A rule only matches when the caller
// passes the same string to Check.
constexpr const char* kOps[] = {"getattr", "readdir", "open",     "create",   "read",        "write",
                                "truncate", "unlink", "rmdir",    "mkdir",    "rename",      "link",
                                "symlink", "chmod",   "chown",    "utimens",  "statfs",      "getxattr",
                                "setxattr", "listxattr", "removexattr", "fsync", "unlinked"};

struct ErrnoName {
  const char* name;
  int value;
};
// Errno names accepted by fail rules; any other errno must be given as a number.
constexpr ErrnoName kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"EIO", EIO},       {"E2BIG", E2BIG},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},   {"EACCES", EACCES}, {"EBUSY", EBUSY},
    {"EEXIST", EEXIST}, {"EXDEV", EXDEV},     {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},   {"ERANGE", ERANGE},   {"ENODATA", ENODATA}, {"ENOTSUP", ENOTSUP},
    {"EINTR", EINTR},   {"ENOTEMPTY", ENOTEMPTY}, {"EDQUOT", EDQUOT}, {"ETIMEDOUT", ETIMEDOUT},
    {"ESTALE", ESTALE}, {"ENAMETOOLONG", ENAMETOOLONG}, {"EFBIG", EFBIG}, {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
};

// Runs of spaces and tabs separate fields, and no empty field is produced: " a\tb " gives
// {"a","b"}.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be the number, so "12x" and "" fail. A leading '-' parses for signed types,
// and callers reject negatives themselves.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A name is tried first, then a number from 1 to 4095. "0" is refused because err 0 marks a kill
// rule.
bool ParseErrno(std::string_view s, int& out) {
  for (const auto& e : kErrnos)
    if (s == e.name) {
      out = e.value;
      return true;
    }
  return ParseNumber(s, out) && out > 0 && out < 4096;
}

// Two hex digits make each byte, in either case: "0aFF" gives 0x0a 0xff. Odd length or a non-hex
// character fails.
bool ParseHex(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// A rule's path: "*", a path, or a pattern of the shell's wildcards.
bool PathMatches(const std::string& pattern, std::string_view path) {
  if (pattern == "*" || pattern == path) return true;
  return pattern.find_first_of("*?[") != std::string::npos && ::fnmatch(pattern.c_str(), std::string(path).c_str(), 0) == 0;
}

bool KnownOp(std::string_view op) {
  for (const char* o : kOps)
    if (op == o) return true;
  return false;
}

}  // namespace

// The first unfired hold that matches op, path and name, once its skip is used up, fires once and
// names the gate. The rule stays fired even if the wait times out.
void Controls::AwaitGate(std::string_view op, std::string_view path, std::string_view name) {
  std::unique_lock lock(mu_);
  std::string gate;
  for (auto& h : state_.holds) {
    if (h.fired || h.op != op || !PathMatches(h.path, path)) continue;
    if (!h.name.empty() && h.name != name) continue;
    if (h.skip > 0) {
      --h.skip;
      continue;
    }
    h.fired = true;
    gate = h.gate;
    break;
  }
  // A hold on an already open gate is still consumed, but nothing waits.
  if (gate.empty() || state_.opened.contains(gate)) return;
  // A clear replaces State and empties opened, so the changed epoch is what releases the waiters
  // it leaves.
  const std::uint64_t epoch = state_.epoch;
  // The waiting_ entry makes Describe show "held <gate>" for as long as the wait lasts.
  const auto mine = waiting_.insert(gate);
  gates_.wait_for(lock, std::chrono::seconds(60),
                  [&] { return state_.epoch != epoch || state_.opened.contains(gate); });
  waiting_.erase(mine);
}

// The flags are read without the lock. Rules are tried in the order written, and the first one
// that matches and is not spent decides.
int Controls::Check(std::string_view op, std::string_view path, std::string_view name) {
  if (any_hold_.load(std::memory_order_acquire)) AwaitGate(op, path, name);
  if (!any_fail_.load(std::memory_order_acquire)) return 0;
  std::unique_lock lock(mu_);
  for (auto& f : state_.fails) {
    if (f.op != op || !PathMatches(f.path, path)) continue;
    if (!f.name.empty() && f.name != name) continue;
    // A rule whose count is spent stays listed so that Describe shows count=0.
    if (f.remaining == 0) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.remaining > 0) --f.remaining;
    // With "fail write /V/f EIO count=2", the first two writes get -EIO and the third gets 0.
    return f.err ? -f.err : kKillCaller;
  }
  return 0;
}

std::optional<std::uint64_t> Controls::FreeSpace(const std::string& volume) {
  std::shared_lock lock(mu_);
  auto it = state_.free.find(volume);
  if (it == state_.free.end()) return std::nullopt;
  return it->second;
}

// Matches on exact path and name only; wildcards do not apply here.
std::optional<std::string> Controls::ValueOverride(std::string_view path, std::string_view name) {
  if (!any_value_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& v : state_.values)
    if (v.path == path && v.name == name) return v.value;
  return std::nullopt;
}

// Only pairs named by a record command keep bytes; a later write replaces the earlier bytes.
void Controls::NoteWrite(std::string_view path, std::string_view name, std::string_view value) {
  if (!any_record_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mu_);
  for (auto& r : state_.recorded)
    if (r.path == path && r.name == name) r.value.assign(value);
}

// Parses one command into st and returns an error text. Apply discards st when any line fails.
std::string Controls::ApplyLine(std::string_view line, State& st) {
  auto f = Fields(line);
  if (f.empty()) return "";
  // Everything is reset except epoch, which rises so that waiting holds see the change. Commands
  // after the clear in the same write build on the fresh state.
  if (f[0] == "clear" && f.size() == 1) {
    const std::uint64_t epoch = st.epoch + 1;
    st = State{};
    st.epoch = epoch;
    return "";
  }
  if (f[0] == "hold" && f.size() >= 4) {
    // Hold fields are op, path, name and gate in that order, so f[3] is the gate and name starts
    // empty.
    Hold rule{std::string(f[1]), std::string(f[2]), {}, std::string(f[3])};
    if (!KnownOp(rule.op)) return "unknown operation " + rule.op;
    for (std::size_t i = 4; i < f.size(); ++i) {
      if (f[i].starts_with("name=")) {
        rule.name = f[i].substr(5);
      } else if (f[i].starts_with("skip=")) {
        if (!ParseNumber(f[i].substr(5), rule.skip) || rule.skip < 0) return "bad skip";
      } else {
        return "unknown option " + std::string(f[i]);
      }
    }
    st.holds.push_back(std::move(rule));
    return "";
  }
  if (f[0] == "open" && f.size() == 2) {
    // An opened gate stays open; later holds on it pass at once.
    st.opened.emplace(f[1]);
    return "";
  }
  // A kill has no errno field, so its options start at f[3], and rule.err stays 0 to mark the
  // kill.
  const bool kill = f[0] == "kill" && f.size() >= 3;
  if ((f[0] == "fail" && f.size() >= 4) || kill) {
    Fail rule;
    rule.op = f[1];
    rule.path = f[2];
    if (!KnownOp(rule.op)) return "unknown operation " + rule.op;
    if (!kill && !ParseErrno(f[3], rule.err)) return "bad errno " + std::string(f[3]);
    for (std::size_t i = kill ? 3 : 4; i < f.size(); ++i) {
      if (f[i].starts_with("name=")) {
        rule.name = f[i].substr(5);
      } else if (f[i].starts_with("count=")) {
        if (!ParseNumber(f[i].substr(6), rule.remaining) || rule.remaining < 0) return "bad count";
      } else if (f[i].starts_with("skip=")) {
        if (!ParseNumber(f[i].substr(5), rule.skip) || rule.skip < 0) return "bad skip";
      } else {
        return "unknown option " + std::string(f[i]);
      }
    }
    st.fails.push_back(std::move(rule));
    return "";
  }
  if (f[0] == "freespace" && f.size() == 3) {
    if (f[2] == "off") {
      st.free.erase(std::string(f[1]));
      return "";
    }
    std::uint64_t bytes = 0;
    if (!ParseNumber(f[2], bytes)) return "bad byte count " + std::string(f[2]);
    st.free[std::string(f[1])] = bytes;
    return "";
  }
  if (f[0] == "value" && f.size() == 4) {
    Override o{std::string(f[1]), std::string(f[2]), {}};
    if (!ParseHex(f[3], o.value)) return "bad hex value";
    // A newer value for the same path and name replaces the older one.
    std::erase_if(st.values, [&](const Override& v) { return v.path == o.path && v.name == o.name; });
    st.values.push_back(std::move(o));
    return "";
  }
  if (f[0] == "record" && f.size() == 3) {
    Override o{std::string(f[1]), std::string(f[2]), {}};
    // Recording a pair again drops any bytes already kept for it.
    std::erase_if(st.recorded, [&](const Override& v) { return v.path == o.path && v.name == o.name; });
    st.recorded.push_back(std::move(o));
    return "";
  }
  // Also reached by a known verb with the wrong number of fields.
  return "bad command: " + std::string(line);
}

std::string OpCounts::Describe() const {
  // The kernel's request codes and their names; codes that share a name add up.
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {FUSE_LOOKUP, "lookup"},       {FUSE_FORGET, "forget"},           {FUSE_BATCH_FORGET, "forget"},
      {FUSE_GETATTR, "getattr"},     {FUSE_SETATTR, "setattr"},         {FUSE_READLINK, "readlink"},
      {FUSE_SYMLINK, "symlink"},     {FUSE_MKNOD, "mknod"},             {FUSE_MKDIR, "mkdir"},
      {FUSE_UNLINK, "unlink"},       {FUSE_RMDIR, "rmdir"},             {FUSE_RENAME, "rename"},
      {FUSE_RENAME2, "rename"},      {FUSE_LINK, "link"},               {FUSE_OPEN, "open"},
      {FUSE_CREATE, "create"},       {FUSE_READ, "read"},               {FUSE_WRITE, "write"},
      {FUSE_STATFS, "statfs"},       {FUSE_FLUSH, "flush"},             {FUSE_RELEASE, "release"},
      {FUSE_FSYNC, "fsync"},         {FUSE_SETXATTR, "setxattr"},       {FUSE_GETXATTR, "getxattr"},
      {FUSE_LISTXATTR, "listxattr"}, {FUSE_REMOVEXATTR, "removexattr"}, {FUSE_OPENDIR, "opendir"},
      {FUSE_READDIR, "readdir"},     {FUSE_READDIRPLUS, "readdirplus"}, {FUSE_RELEASEDIR, "releasedir"},
      {FUSE_FSYNCDIR, "fsyncdir"},   {FUSE_ACCESS, "access"},           {FUSE_FALLOCATE, "fallocate"},
      {FUSE_LSEEK, "lseek"},         {FUSE_INTERRUPT, "interrupt"},     {FUSE_INIT, "init"},
      {FUSE_DESTROY, "destroy"},     {FUSE_IOCTL, "ioctl"},             {FUSE_POLL, "poll"},
      {FUSE_GETLK, "getlk"},         {FUSE_SETLK, "setlk"},             {FUSE_SETLKW, "setlkw"},
      {FUSE_BMAP, "bmap"},           {FUSE_COPY_FILE_RANGE, "copy_file_range"},
  };
  // Codes sharing a name add up, so 3 rename and 2 renameat2 requests print as "rename 5". Codes
  // of kCodes or more are skipped. A map keeps the lines sorted by name.
  std::map<std::string, std::uint64_t> by_name;
  bool named[kCodes] = {};
  for (const auto& [code, name] : kNames) {
    if (code >= kCodes) continue;
    named[code] = true;
    if (const auto n = counts_[code].load(std::memory_order_relaxed); n != 0) by_name[name] += n;
  }
  // Nonzero codes without a name print as "code<N>". Slot 0 holds the out-of-range tallies, so
  // they appear as "code0".
  for (std::size_t code = 0; code < kCodes; ++code) {
    if (named[code]) continue;
    if (const auto n = counts_[code].load(std::memory_order_relaxed); n != 0) by_name["code" + std::to_string(code)] += n;
  }
  std::string out;
  for (const auto& [name, n] : by_name) out += name + " " + std::to_string(n) + "\n";
  return out;
}

// The exclusive lock is held for the whole parse, so operations that call Check wait for it.
std::string Controls::Apply(std::string_view text) {
  std::unique_lock lock(mu_);
  State next = state_;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' is still applied.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (std::string err = ApplyLine(line, next); !err.empty()) return err;
  }
  // The flags are set after state_ under the same lock, and notify_all makes every AwaitGate
  // waiter recheck its gate and epoch.
  state_ = std::move(next);
  any_fail_.store(!state_.fails.empty(), std::memory_order_release);
  any_value_.store(!state_.values.empty(), std::memory_order_release);
  any_record_.store(!state_.recorded.empty(), std::memory_order_release);
  any_hold_.store(!state_.holds.empty(), std::memory_order_release);
  gates_.notify_all();
  return "";
}

std::string Controls::Describe() {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& f : state_.fails) {
    out += f.err ? "fail " + f.op + " " + f.path + " " + std::to_string(f.err) : "kill " + f.op + " " + f.path;
    if (!f.name.empty()) out += " name=" + f.name;
    // count= is printed only for a limited rule, with the calls it still has.
    if (f.remaining >= 0) out += " count=" + std::to_string(f.remaining);
    if (f.skip > 0) out += " skip=" + std::to_string(f.skip);
    out += "\n";
  }
  for (const auto& h : state_.holds) {
    out += "hold " + h.op + " " + h.path + " " + h.gate;
    if (!h.name.empty()) out += " name=" + h.name;
    if (h.fired) out += " (fired)";
    out += "\n";
  }
  // waiting_ is a multiset, so two operations held on one gate print two lines.
  for (const auto& gate : waiting_) out += "held " + gate + "\n";
  for (const auto& [vol, bytes] : state_.free) out += "freespace " + vol + " " + std::to_string(bytes) + "\n";
  // Only the size of an override is shown, not its bytes.
  for (const auto& v : state_.values) out += "value " + v.path + " " + v.name + " (" + std::to_string(v.value.size()) + " bytes)\n";
  static constexpr char kHex[] = "0123456789abcdef";
  // A pair with nothing written yet prints with an empty hex field.
  for (const auto& r : state_.recorded) {
    out += "written " + r.path + " " + r.name + " ";
    for (unsigned char c : r.value) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += "\n";
  }
  return out;
}

}  // namespace wuqfs
