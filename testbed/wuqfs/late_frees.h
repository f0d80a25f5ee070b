// wuqfs/late_frees.h: the storage of deleted files, given back on a thread of its own.
//
// Giving back a large file's pages takes the backing store milliseconds per hundred MiB, and
// the kernel keeps the folder of the deleted name locked for the whole FUSE request, so deletes
// in one folder would wait on each other's frees. A volume frees a deleted file's blocks in the
// background; so does this one: the file is held open across its unlink, and the last close
// (which frees it) is made here. Free space may lag a delete by that long, as it does on such
// volumes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wuqfs {

class LateFrees {
 public:
  LateFrees();
  ~LateFrees();  // closes what is still queued
  LateFrees(const LateFrees&) = delete;
  LateFrees& operator=(const LateFrees&) = delete;

  // Takes `fd`, the last open reference to an unlinked file, and closes it soon.
  void Close(int fd);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;  // work, or stop
  std::deque<int> fds_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace wuqfs
