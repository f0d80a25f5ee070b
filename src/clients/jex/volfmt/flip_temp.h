// volfmt/flip_temp.h: the flip's temporary files, and the mark that tells them from a user's
// file whose name has the same shape.
//
// The flip builds the copy of a shadow file on the primary under ".kivflip.<name>" in the
// destination's folder (".kivflip.<hash of name>" when that would not fit a folder entry), and
// takes a shadow file's name away to the same form in its own folder just before it removes
// it. Each such regular file carries the extended attribute ".kivflip" holding "<inode>/<name>":
// its own inode number in decimal and the name it is the temporary of. A file of that shape
// without the mark, or whose mark names another inode or a name whose temporary name is not
// its own, is a user's file and keeps its name. The flip removes the mark from a copy once the
// copy has its name. A copy is created and marked in the volume's "._VELMARK" folder before it
// takes its temporary name, so a kill between its creation and its mark leaves no unmarked file
// of that name. No state; any thread.
#pragma once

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

// The name that the entry `name` of the folder `dirfd` (AT_FDCWD: `name` is a path) is the
// flip's temporary of, when it is one: a regular file with a temporary name whose mark names
// its own inode and a name whose temporary name is its own. nullopt for anything else.
std::optional<std::string> FlipTemporaryOwnName(int dirfd, const std::string& name);

}  // namespace volfmt
