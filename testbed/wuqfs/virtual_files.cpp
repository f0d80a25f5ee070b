#include "virtual_files.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

namespace wuqfs {
namespace {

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
    if (static_cast<std::size_t>(offset) >= snapshot_.size()) return 0;
    std::size_t n = std::min(size, snapshot_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, snapshot_.data() + offset, n);
    return static_cast<int>(n);
  }
  int Write(const char* buf, std::size_t size, off_t) override {
    std::string err = on_write_(std::string_view(buf, size));
    return err.empty() ? static_cast<int>(size) : -EINVAL;
  }

 private:
  const CommandFile::Handler& on_write_;
  std::string snapshot_;
};

}  // namespace

void VirtualTree::Add(const std::string& path, std::shared_ptr<VirtualFile> file, bool listed) {
  std::unique_lock lock(mu_);
  if (!files_.insert_or_assign(path, Entry{std::move(file), listed}).second) return;
  for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir)) ++dirs_[dir];
}

void VirtualTree::Remove(const std::string& path) {
  std::unique_lock lock(mu_);
  if (files_.erase(path) == 0) return;
  for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir))
    if (--dirs_[dir] == 0) dirs_.erase(dir);
}

std::shared_ptr<VirtualFile> VirtualTree::File(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second.file;
}

bool VirtualTree::IsDir(const std::string& path) const {
  std::shared_lock lock(mu_);
  return dirs_.count(path) != 0;
}

std::vector<std::string> VirtualTree::Children(const std::string& dir) const {
  std::shared_lock lock(mu_);
  std::set<std::string> names;
  auto child_of = [&](const std::string& p) -> std::string {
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
