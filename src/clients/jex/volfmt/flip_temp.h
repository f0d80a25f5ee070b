// volfmt/flip_temp.h: the flip's temporary files, and the mark that tells them from a user's
// file whose name has the same shape.
//
// The flip builds the copy of a shadow file on the primary under ".kivflip.<name>" in the
// destination's folder (".kivflip.<hash of name>" when that would not fit a folder entry), and
// takes a shadow file's name away to the same form in its own folder just before it removes
// it. Each such regular file carries the extended attribute ".kivflip" holding "<inode>/<name>":
// its own inode number in decimal and the name it is the temporary of. A file of that shape
// without the mark, or whose mark names another inode or a name whose temporary name is not
// its own, is a user's file and keeps its name.
//
// A copy is created and marked in the volume's "._VELMARK" folder before it takes its
// temporary name, so a kill between its creation and its mark leaves no unmarked file of that
// name. Once whole, just before it takes its own name, the copy's mark becomes
// "<inode>/<name>/<size>/<seconds>.<nanoseconds>" (its size and modification time added); under
// its temporary name that is still the temporary's mark. The copy keeps it under its own name
// until its source is gone, and the flip records the copy's whole identity beside it in
// "._VELMARK" (agents/flip/copies.h), so that a killed flip's next run can prove the file under
// that name its own unfinished copy that nobody changed since and replace it with the source's
// newer bytes. A file under its own name is never a temporary, whatever its mark. No state;
// any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/jex/volfmt/stub_temp.h"

namespace volfmt {

inline constexpr const char* kFlipMarkXattr = ".kivflip";

// The temporary name (a last element) of the file named `name`.
std::string FlipTemporaryNameOf(std::string_view name);

// Whether the last element `name` has the shape of a flip's temporary name (by its name alone).
bool HasFlipTemporaryName(std::string_view name);

// Marks the open regular file `fd` as the flip's temporary of `name` (a last element).
base::Error MarkFlipTemporary(int fd, std::string_view name);
// Takes the mark away from the open file, or from `path` itself; a file without one is no error.
base::Error UnmarkFlipTemporary(int fd);
base::Error UnmarkFlipTemporary(const std::string& path);

// The mark of a copy that has its name `name` (a last element), for the open file `fd` as it
// now is: its inode, size and modification time.
base::Error MarkPlacedFlipCopy(int fd, std::string_view name);

// The copy as a placed mark records it.
struct PlacedFlipCopy {
  std::string name;
  std::int64_t size = 0;
  struct timespec mtime {};
};
// What the placed mark on the open file `fd` records, when it has one naming its own inode.
std::optional<PlacedFlipCopy> PlacedFlipCopyOf(int fd);

// The name that the entry `name` of the folder `dirfd` (AT_FDCWD: `name` is a path) is the
// flip's temporary of, when it is one: a regular file with a temporary name whose mark names
// its own inode and a name whose temporary name is its own. nullopt for anything else.
std::optional<std::string> FlipTemporaryOwnName(int dirfd, const std::string& name);

}  // namespace volfmt
