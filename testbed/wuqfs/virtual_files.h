// wuqfs/virtual_files.h: files that the file system serves from code instead of from the
// backing folder (the control file now; management files can be added the same way).
//
// A virtual file is registered under its full path below the mount ("/_admin/x/y.cmd"); the
// folders above it become virtual folders. Each open gets its own handle, so a file can
// answer each opener on its own (one request written, then its reply read). Registration
// may happen at any time; all calls are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wuqfs {

class VirtualHandle {
 public:
  virtual ~VirtualHandle() = default;
  // Like pread/pwrite: the number of bytes, or a negative errno.
  virtual int Read(char* buf, std::size_t size, off_t offset) = 0;
  virtual int Write(const char* buf, std::size_t size, off_t offset) = 0;
};

class VirtualFile {
 public:
  virtual ~VirtualFile() = default;
  // A handle for one open with open(2) `flags`, or nullptr with *err set to a negative errno.
  virtual std::unique_ptr<VirtualHandle> Open(int flags, int* err) = 0;
  virtual mode_t Mode() const { return 0600; }
};

class VirtualTree {
 public:
  // `listed`: whether the file appears in its folder's listing.
  void Add(const std::string& path, std::shared_ptr<VirtualFile> file, bool listed = true);
  void Remove(const std::string& path);

  // Every request asks these of its path; a path whose first name no virtual path has is
  // answered without the lock.
  std::shared_ptr<VirtualFile> File(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Names listed in the virtual folder `dir` ("/" for the mount root).
  std::vector<std::string> Children(const std::string& dir) const;

 private:
  struct Entry {
    std::shared_ptr<VirtualFile> file;
    bool listed;
  };
  // Whether `path` may lie in the tree: its first name's bit is set in firsts_.
  bool MayHold(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> files_;
  std::map<std::string, int, std::less<>> dirs_;  // virtual folder -> number of files below it
  // One bit per hash of the first name of every path ever added (never cleared: a path
  // removed costs its lookups the lock, as before).
  std::atomic<std::uint64_t> firsts_{0};
};

// A virtual file holding fixed bytes, with writes accumulated per handle and handed to a
// function when the handle is written to (used by the control file).
class CommandFile : public VirtualFile {
 public:
  using Handler = std::function<std::string(std::string_view)>;  // returns an error text or ""
  using Reader = std::function<std::string()>;
  CommandFile(Handler on_write, Reader on_read) : on_write_(std::move(on_write)), on_read_(std::move(on_read)) {}
  std::unique_ptr<VirtualHandle> Open(int flags, int* err) override;

 private:
  Handler on_write_;
  Reader on_read_;
};

}  // namespace wuqfs
