// walk/folder.h: an open folder of a volume, reached without following a symbolic link.
//
// A walk looks at the entries of a folder and changes them relative to the folder's descriptor
// (fstatat, openat, renameat2, unlinkat, mkdirat), never by a path resolved again: a folder
// swapped for a link after the walk opened it leads nowhere. Move-only; the descriptor may be
// used from any thread while the Folder lives.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace processors {

class Folder {
 public:
  // Opens root (the volume's mount path, trusted), then each folder of relativePath ("" for
  // root itself) below the one before it, none through a symbolic link. kNotFound when one is
  // missing; kInvalidInput when one is a symbolic link or not a folder ("Directory
  // <root>/<relativePath> is left out: <folder> is a symbolic link"); else why it failed.
  static base::Result<Folder> Open(const std::string& root, const std::string& relativePath);
  // The folder `name` of this one, opened as Open opens each folder on its way.
  base::Result<Folder> Child(const std::string& name) const;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path of the entry `name` of this folder, for the log.
  std::string PathOf(std::string_view name) const;

 private:
  Folder(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

// Tests set this to change a file between its examination and a step that changes it or its
// name: when set, it is called with the step's name ("size", "attributes", "migrated", "sync",
// "place", "rewrite", "times", "remove", "sign") and the path of the file right before that step checks the file. Set only while no
// action runs.
void SetStepHook(std::function<void(std::string_view step, const std::string& path)> hook);
void BeforeStep(std::string_view step, const std::string& path);

}  // namespace processors
