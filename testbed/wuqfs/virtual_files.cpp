/*
 * Keeps the tree of virtual files: full paths map to files, and each ancestor folder counts the
 * files below it, so a folder exists only while it holds one. A 64-bit filter of first-name hashes
 * lets File and IsDir turn most paths away before the shared lock. Each CommandFile open snapshots
 * its reader's text.
 */
#include "virtual_files.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

namespace wuqfs {
namespace {

// Paths must start with '/': "/a" gives "/", "/a/b" gives "/a".
std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

class CommandHandle : public VirtualHandle {
 public:
  CommandHandle(const CommandFile::Handler& on_write, std::string snapshot)
      : on_write_(on_write), snapshot_(std::move(snapshot)) {}
  int Read(char* buf, std::size_t size, off_t offset) override {
    if (offset < 0) return -EINVAL;
    // Reading past the end gives 0 bytes; with a 10-byte snapshot, offset 8 and size 4096 copy 2.
    if (static_cast<std::size_t>(offset) >= snapshot_.size()) return 0;
    std::size_t n = std::min(size, snapshot_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, snapshot_.data() + offset, n);
    return static_cast<int>(n);
  }
  int Write(const char* buf, std::size_t size, off_t) override {
    // Each write goes to the handler on its own, whatever the offset; any error text fails the
    // whole write with EINVAL, and success reports every byte as taken.
    std::string err = on_write_(std::string_view(buf, size));
    return err.empty() ? static_cast<int>(size) : -EINVAL;
  }

 private:
  const CommandFile::Handler& on_write_;
  std::string snapshot_;
};

// The bit of the first name of `path` ("/a/b" -> "a"); 0 for the root.
std::uint64_t FirstNameBit(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  return first.empty() ? 0 : std::uint64_t{1} << (std::hash<std::string_view>()(first) % 64);
}

}  // namespace

bool VirtualTree::MayHold(std::string_view path) const {
  const std::uint64_t bit = FirstNameBit(path);
  // The root, and any path whose first name's bit is set, go on to the locked lookup; the acquire
  // pairs with the release in Add.
  return bit == 0 || (firsts_.load(std::memory_order_acquire) & bit) != 0;
}

void VirtualTree::Add(const std::string& path, std::shared_ptr<VirtualFile> file, bool listed) {
  std::unique_lock lock(mu_);
  firsts_.fetch_or(FirstNameBit(path), std::memory_order_release);
  // A replaced path keeps its folder counts; only a new one adds one to each ancestor, e.g.
  // "/_admin/vol/state.cmd" to "/_admin/vol" and "/_admin".
  if (!files_.insert_or_assign(path, Entry{std::move(file), listed}).second) return;
  for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir)) ++dirs_[dir];
}

void VirtualTree::Remove(const std::string& path) {
  std::unique_lock lock(mu_);
  if (files_.erase(path) == 0) return;
  for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir))
    if (--dirs_[dir] == 0) dirs_.erase(dir);
}

std::shared_ptr<VirtualFile> VirtualTree::File(std::string_view path) const {
  if (!MayHold(path)) return nullptr;
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second.file;
}

bool VirtualTree::IsDir(std::string_view path) const {
  if (!MayHold(path)) return false;
  std::shared_lock lock(mu_);
  return dirs_.find(path) != dirs_.end();
}

std::vector<std::string> VirtualTree::Children(const std::string& dir) const {
  std::shared_lock lock(mu_);
  std::set<std::string> names;
  auto child_of = [&](const std::string& p) -> std::string {
    // Only direct children count: for "/_admin", "/_admin/vol" gives "vol" and deeper paths give
    // nothing; the set drops duplicates and sorts.
    if (Parent(p) == dir) return p.substr(p.rfind('/') + 1);
    return {};
  };
  for (const auto& [path, e] : files_)
    if (e.listed)
      if (auto n = child_of(path); !n.empty()) names.insert(n);
  for (const auto& [path, count] : dirs_)
    if (auto n = child_of(path); !n.empty()) names.insert(n);
  return {names.begin(), names.end()};
}

std::unique_ptr<VirtualHandle> CommandFile::Open(int, int*) {
  return std::make_unique<CommandHandle>(on_write_, on_read_());
}

}  // namespace wuqfs
