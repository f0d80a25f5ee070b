#include "node_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wuqfs {
namespace {

// File format, little-endian: "WQN1", attribute word u64, creation-time flag u8 and value
// u64, count u32, then per attribute: name length u32, name, value length u32, value.
constexpr char kMagic[4] = {'W', 'Q', 'N', '1'};

void PutU32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

struct Reader {
  const std::string& s;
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
    std::string r = s.substr(pos, n);
    pos += n;
    return r;
  }
};

std::string Encode(const Node& n) {
  std::string s(kMagic, 4);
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
  return s;
}

bool Decode(const std::string& s, Node& n) {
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

bool ReadWhole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return n == 0;
}

}  // namespace

const std::string* Node::Find(std::string_view name) const {
  for (const auto& [n, v] : xattrs)
    if (n == name) return &v;
  return nullptr;
}

NodeStore::NodeStore(std::string state_dir) : dir_(std::move(state_dir)) {}

std::string NodeStore::FileOf(NodeKey key) const {
  return dir_ + "/" + std::to_string(key.dev) + "-" + std::to_string(key.ino);
}

Node& NodeStore::LoadLocked(Shard& shard, NodeKey key) {
  auto it = shard.nodes.find(key);
  if (it != shard.nodes.end()) return it->second;
  Node node;
  std::string data;
  if (ReadWhole(FileOf(key), data) && !Decode(data, node)) {
    // A damaged record file is kept aside for inspection, never silently reused.
    std::rename(FileOf(key).c_str(), (FileOf(key) + ".damaged").c_str());
    node = Node{};
  }
  return shard.nodes.emplace(key, std::move(node)).first->second;
}

Node NodeStore::Get(NodeKey key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  return LoadLocked(shard, key);
}

int NodeStore::Update(NodeKey key, const std::function<int(Node&)>& change) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  Node& current = LoadLocked(shard, key);
  Node next = current;
  if (int rc = change(next); rc != 0) return rc;
  if (int rc = Save(key, next); rc != 0) return rc;
  current = std::move(next);
  return 0;
}

void NodeStore::Drop(NodeKey key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  shard.nodes.erase(key);
  unlink(FileOf(key).c_str());
}

// The record is written over its file in place (then cut to its length), not through a
// temporary file renamed over it: a rename takes the state folder's lock, which every other
// record's write waits for, and frees the replaced file's blocks on every change.
int NodeStore::Save(NodeKey key, const Node& node) {
  const std::string file = FileOf(key);
  const std::string data = Encode(node);
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      const int e = errno;
      close(fd);
      return -e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    const int e = errno;
    close(fd);
    return -e;
  }
  return close(fd) == 0 ? 0 : -errno;
}

}  // namespace wuqfs
