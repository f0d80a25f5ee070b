#include "node_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wuqfs {
namespace {

// A record, little-endian: "WQN1", attribute word u64, creation-time flag u8 and value u64,
// count u32, then per attribute: name length u32, name, value length u32, value.
constexpr char kMagic[4] = {'W', 'Q', 'N', '1'};
// The log: "WQL1", then entries: body length u32, checksum of the body u32, body: kind u8
// (a record or a drop), device u64, inode u64, and for a record the record as above.
constexpr char kLogMagic[4] = {'W', 'Q', 'L', '1'};
constexpr std::uint8_t kRecordEntry = 1, kDropEntry = 2;
constexpr std::size_t kEntryHead = 8, kBodyHead = 17;
constexpr std::size_t kRecordFloor = 4 + 8 + 1 + 8 + 4;  // a record with no attribute

void PutU32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void SetU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t Checksum(std::string_view body) {  // FNV-1a
  std::uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  return h;
}

struct Reader {
  std::string_view s;
  std::size_t pos = 0;
  bool ok = true;
  std::uint64_t Uint(int width) {
    if (s.size() - pos < static_cast<std::size_t>(width)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    pos += width;
    return v;
  }
  std::string Bytes() {
    std::uint64_t n = Uint(4);
    if (!ok || s.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string r(s.substr(pos, n));
    pos += n;
    return r;
  }
};

void EncodeInto(std::string& s, const Node& n) {
  s.append(kMagic, 4);
  PutU64(s, n.attributes);
  s.push_back(n.created ? 1 : 0);
  PutU64(s, n.created.value_or(0));
  PutU32(s, static_cast<std::uint32_t>(n.xattrs.size()));
  for (const auto& [name, value] : n.xattrs) {
    PutU32(s, static_cast<std::uint32_t>(name.size()));
    s += name;
    PutU32(s, static_cast<std::uint32_t>(value.size()));
    s += value;
  }
}

bool Decode(std::string_view s, Node& n) {
  if (s.size() < 4 || std::memcmp(s.data(), kMagic, 4) != 0) return false;
  Reader r{s, 4};
  n.attributes = r.Uint(8);
  bool has_created = r.Uint(1) != 0;
  std::uint64_t created = r.Uint(8);
  if (has_created) n.created = created;
  std::uint64_t count = r.Uint(4);
  for (std::uint64_t i = 0; r.ok && i < count; ++i) {
    std::string name = r.Bytes();
    std::string value = r.Bytes();
    if (r.ok) n.xattrs.emplace_back(std::move(name), std::move(value));
  }
  return r.ok && r.pos == s.size();
}

// One log entry: a record of `node`, or a drop when it is nullptr.
void EntryInto(std::string& s, NodeKey key, const Node* node) {
  const std::size_t at = s.size();
  s.append(kEntryHead, '\0');
  s.push_back(static_cast<char>(node ? kRecordEntry : kDropEntry));
  PutU64(s, key.dev);
  PutU64(s, key.ino);
  if (node) EncodeInto(s, *node);
  const std::string_view body = std::string_view(s).substr(at + kEntryHead);
  SetU32(s, at, static_cast<std::uint32_t>(body.size()));
  SetU32(s, at + 4, Checksum(body));
}

bool ReadWhole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return n == 0;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A record file of the earlier layout: "<dev>-<ino>".
bool RecordFileName(std::string_view name, NodeKey* key) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  if (name.find_first_not_of("0123456789-") != std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos)
    return false;
  key->dev = std::strtoull(std::string(name.substr(0, dash)).c_str(), nullptr, 10);
  key->ino = std::strtoull(std::string(name.substr(dash + 1)).c_str(), nullptr, 10);
  return true;
}

}  // namespace

const std::string* Node::Find(std::string_view name) const {
  for (const auto& [n, v] : xattrs)
    if (n == name) return &v;
  return nullptr;
}

NodeStore::NodeStore(std::string state_dir, std::uint64_t rewrite_after)
    : dir_(std::move(state_dir)), rewrite_after_(rewrite_after) {
  Load();
}

NodeStore::~NodeStore() {
  if (log_fd_ >= 0) close(log_fd_);
}

void NodeStore::Load() {
  const std::string log = dir_ + "/" + kLogName;
  std::string data;
  const bool found = ReadWhole(log, data);
  bool damaged = false;
  if (found) {
    std::string_view rest(data);
    // An empty log is one made just before the process ended.
    damaged = !rest.empty() && (rest.size() < sizeof kLogMagic || std::memcmp(rest.data(), kLogMagic, sizeof kLogMagic) != 0);
    if (!damaged && !rest.empty()) rest.remove_prefix(sizeof kLogMagic);
    while (!damaged && !rest.empty()) {
      Reader head{rest};
      const std::uint64_t size = head.Uint(4), sum = head.Uint(4);
      if (!head.ok || size < kBodyHead || rest.size() - kEntryHead < size) {
        damaged = true;
        break;
      }
      const std::string_view body = rest.substr(kEntryHead, size);
      Reader r{body};
      const std::uint64_t kind = r.Uint(1);
      const NodeKey key{r.Uint(8), r.Uint(8)};
      Node node;
      if (Checksum(body) != sum || (kind != kRecordEntry && kind != kDropEntry) ||
          (kind == kDropEntry && size != kBodyHead) || (kind == kRecordEntry && !Decode(body.substr(kBodyHead), node))) {
        damaged = true;
        break;
      }
      Shard& shard = ShardOf(key);
      if (kind == kDropEntry) {
        shard.nodes.erase(key);
      } else {
        shard.nodes[key] = Entry{std::move(node), kEntryHead + size, ++births_};
      }
      rest.remove_prefix(kEntryHead + size);
    }
    // The log as found is kept for inspection; what was read before the damage is kept.
    if (damaged) std::rename(log.c_str(), (dir_ + "/" + kDamagedName).c_str());
  }

  // Records of the earlier layout, one file each; a record the log holds is newer.
  std::vector<std::string> imported;
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* e = readdir(d)) {
      NodeKey key;
      if (!RecordFileName(e->d_name, &key)) continue;
      const std::string file = dir_ + "/" + e->d_name;
      std::string bytes;
      Node node;
      if (!ReadWhole(file, bytes)) continue;
      if (!Decode(bytes, node)) {
        std::rename(file.c_str(), (file + ".damaged").c_str());
        continue;
      }
      Shard& shard = ShardOf(key);
      if (!shard.nodes.count(key)) {
        std::string entry;
        EntryInto(entry, key, &node);
        shard.nodes[key] = Entry{std::move(node), entry.size(), ++births_};
      }
      imported.push_back(file);
    }
    closedir(d);
  }
  std::uint64_t live = 0;
  for (auto& shard : shards_)
    for (auto& [key, entry] : shard.nodes) live += entry.logged;
  const std::uint64_t size = data.size();
  if (!damaged && imported.empty() && !(size > rewrite_after_ && size / 2 > live)) {
    // The log goes on as it is (or is begun).
    log_fd_ = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd_ < 0) {
      open_error_ = errno;
      return;
    }
    if (size == 0 && WriteAll(log_fd_, std::string_view(kLogMagic, sizeof kLogMagic)) != 0) {
      open_error_ = errno ? errno : EIO;
      close(log_fd_);
      log_fd_ = -1;
      return;
    }
    log_bytes_.store(size == 0 ? sizeof kLogMagic : size, std::memory_order_relaxed);
    live_bytes_.store(live, std::memory_order_relaxed);
    return;
  }
  if (const int rc = RewriteLocked(); rc != 0) {
    open_error_ = -rc;
    return;
  }
  for (const auto& file : imported) unlink(file.c_str());
}

int NodeStore::RewriteLocked() {
  const std::string log = dir_ + "/" + kLogName, fresh = log + ".new";
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  std::string buf(kLogMagic, sizeof kLogMagic);
  std::uint64_t total = 0;
  int rc = 0;
  for (auto& shard : shards_) {
    for (auto& [key, entry] : shard.nodes) {
      const std::size_t before = buf.size();
      EntryInto(buf, key, &entry.node);
      entry.logged = buf.size() - before;
      if (buf.size() >= (1 << 20)) {
        total += buf.size();
        if ((rc = WriteAll(fd, buf)) != 0) break;
        buf.clear();
      }
    }
    if (rc != 0) break;
  }
  if (rc == 0) {
    total += buf.size();
    rc = WriteAll(fd, buf);
  }
  // The new log is whole on the disk before it takes the old one's place.
  if (rc == 0 && fdatasync(fd) != 0) rc = -errno;
  if (rc == 0 && rename(fresh.c_str(), log.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    close(fd);
    unlink(fresh.c_str());
    return rc;
  }
  if (log_fd_ >= 0) close(log_fd_);
  log_fd_ = fd;
  open_error_ = 0;
  log_bytes_.store(total, std::memory_order_relaxed);
  live_bytes_.store(total - sizeof kLogMagic, std::memory_order_relaxed);
  return 0;
}

long long NodeStore::Append(NodeKey key, const Node* node) {
  if (log_fd_ < 0) return -(open_error_ ? open_error_ : EBADF);
  std::string entry;
  EntryInto(entry, key, node);
  // The log is opened for appending: each entry lands whole after the ones before it, in one
  // write; entries of one record are in order, as its shard's lock is held.
  if (const int rc = WriteAll(log_fd_, entry); rc != 0) {
    // Part of an entry may be in the log, which would end what a remount reads back there:
    // the log is written anew from memory before the next change is taken.
    rewrite_needed_.store(true, std::memory_order_relaxed);
    return rc;
  }
  log_bytes_.fetch_add(entry.size(), std::memory_order_relaxed);
  return static_cast<long long>(entry.size());
}

void NodeStore::MaybeRewrite() {
  auto wanted = [this] {
    if (rewrite_needed_.load(std::memory_order_relaxed)) return true;
    const std::uint64_t log = log_bytes_.load(std::memory_order_relaxed);
    return log > rewrite_after_ && log / 2 > live_bytes_.load(std::memory_order_relaxed);
  };
  if (!wanted()) return;
  std::unique_lock alone(log_mu_);
  if (!wanted()) return;
  if (RewriteLocked() == 0) {
    rewrite_needed_.store(false, std::memory_order_relaxed);
    rewrites_.fetch_add(1, std::memory_order_relaxed);
  }
}

Node NodeStore::Get(NodeKey key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.nodes.find(key);
  return it == shard.nodes.end() ? Node{} : it->second.node;
}

std::uint64_t NodeStore::Attributes(NodeKey key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.nodes.find(key);
  return it == shard.nodes.end() ? 0 : it->second.node.attributes;
}

void NodeStore::Read(NodeKey key, const std::function<void(const Node&)>& read) {
  static const Node kNone;
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.nodes.find(key);
  read(it == shard.nodes.end() ? kNone : it->second.node);
}

int NodeStore::Update(NodeKey key, const std::function<int(Node&)>& change, bool fresh) {
  const int rc = [&] {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    // After a failed append the log may end in part of an entry; nothing more goes after it
    // until it has been written anew.
    if (rewrite_needed_.load(std::memory_order_relaxed)) return -EIO;
    auto it = shard.nodes.find(key);
    Node next = it == shard.nodes.end() ? Node{} : it->second.node;
    if (int rc = change(next); rc != 0) return rc;
    std::shared_lock appending(log_mu_);
    const long long logged = Append(key, &next);
    if (logged < 0) return static_cast<int>(logged);
    if (it == shard.nodes.end()) {
      it = shard.nodes.emplace(key, Entry{}).first;
      fresh = true;
    }
    live_bytes_.fetch_add(static_cast<std::uint64_t>(logged) - it->second.logged, std::memory_order_relaxed);
    const std::uint64_t birth = fresh ? births_.fetch_add(1, std::memory_order_relaxed) + 1 : it->second.birth;
    it->second = Entry{std::move(next), static_cast<std::uint64_t>(logged), birth};
    return 0;
  }();
  MaybeRewrite();
  return rc;
}

std::uint64_t NodeStore::Birth(NodeKey key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.nodes.find(key);
  return it == shard.nodes.end() ? 0 : it->second.birth;
}

void NodeStore::Drop(NodeKey key) { Drop(key, 0); }

void NodeStore::Drop(NodeKey key, std::uint64_t birth) {
  {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.nodes.find(key);
    if (it == shard.nodes.end()) return;  // nothing of it in the log
    if (birth != 0 && it->second.birth != birth) return;  // a new file's
    std::shared_lock appending(log_mu_);
    live_bytes_.fetch_sub(it->second.logged, std::memory_order_relaxed);
    shard.nodes.erase(it);
    (void)Append(key, nullptr);
  }
  MaybeRewrite();
}

}  // namespace wuqfs
