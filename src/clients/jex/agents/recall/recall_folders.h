// agents/recall/recall_folders.h: the folders that recalls put files into, open once for all
// the recalls into the same folder at the same time.
//
// A recall creates its temporary file, renames it to its final name and flushes the folder
// through one descriptor of the destination's folder: the names are looked up in that folder
// alone, and the flush needs no open of its own. Recalls into one folder share the descriptor
// while any of them runs; the last one to end closes it, so that no folder stays open once its
// recalls are done.
//
// A descriptor is shared only while the folder's path still names the folder it was opened
// on (device and inode, as the kernel's name cache gives them, the same answer a lookup by
// the path would take): a folder renamed or replaced in between is opened anew by its path.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace agents {

class RecallFolders {
  struct Open;

 public:
  // One recall's use of a folder; the folder stays open while any use of it lasts.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept : owner_(other.owner_), open_(std::move(other.open_)) { other.owner_ = nullptr; }
    Use& operator=(Use&& other) noexcept;
    ~Use() { Release(); }

    // The folder's descriptor, or -1 for no use.
    int fd() const;

   private:
    friend class RecallFolders;
    Use(RecallFolders* owner, std::shared_ptr<Open> open) : owner_(owner), open_(std::move(open)) {}
    void Release();
    RecallFolders* owner_ = nullptr;
    std::shared_ptr<Open> open_;
  };

  // The folder at `path`, opened (read-only, a final symbolic link not followed) unless an
  // open descriptor of it is in use and the path still names it.
  base::Result<Use> Take(const std::string& path);

  // How many folders are open now.
  std::size_t OpenCount();

 private:
  struct Open {
    Open(std::string p, int f, dev_t d, ino_t i) : path(std::move(p)), fd(f), dev(d), ino(i) {}
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open();
    const std::string path;
    const int fd;
    const dev_t dev;
    const ino_t ino;
    std::size_t uses = 0;  // under the owner's mutex
  };
  void Release(const std::shared_ptr<Open>& open);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Open>, std::less<>> open_;  // in use, by path
};

// The folders of this process's recalls.
RecallFolders& RecallFolderTable();

}  // namespace agents
