// agents/platform/fileLocks.h: the files-in-use registry.
//
// A worker claims a file's path before it migrates, recalls or re-stubs it, and releases it
// afterwards, so that two workers never handle one file at once. The agent's context owns one
// registry. Claims never expire. Any thread; the check and the claim happen under one hold of
// the registry's mutex.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace agents {

class FilesInUse {
 public:
  // True when `path` was not claimed and now is; false (nothing changes) when it already was.
  bool Use(const std::string& path);
  // Releases the claim; releasing an unclaimed path does nothing.
  void Free(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> paths_;
};

}  // namespace agents
