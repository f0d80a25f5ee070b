// agents/flip/copies.h: where a flip makes its copies on the primary volume, and how it finds
// again the copies a killed flip left there.
//
// A copy of a shadow file is created empty in the primary volume's "._VELMARK" folder (the
// system's own, which every walk of both programs skips and where no user's file is), under
// ".kivflip-new-<pid>-<n>", given the flip's mark (volfmt/flip_temp.h) there, and only then
// renamed to its temporary name in the destination's folder, where its bytes are copied. So a
// file with a temporary name on the primary always carries the mark: a kill between the
// creation and the mark leaves an empty file in "._VELMARK", which the next flip removes, and
// never an unmarked file that would keep later moves of that name out.
//
// Before a flip's first copy goes into a folder, the folder (its path below the primary's
// root) is added to the record "._VELMARK/.kivflip-folders": entries ended by a NUL byte,
// appended and synced; an entry a kill cut short is no entry, and no copy went into its folder.
// When a flip starts, and again once its shadow walk has ended, the marked copies of every
// recorded folder are removed, then the record, so that a copy left in a folder whose whole
// shadow folder was deleted since is found too. A copy never holds the only bytes of a file:
// its source goes only after the copy has its name. Folders are opened from the root one by
// one without following a link, and a copy is unlinked only while it is still the file whose
// mark was read. Runs on the flip's thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agents {

// The name of the record, and the first part of the names copies are created under, in the
// primary's "._VELMARK" folder.
inline constexpr std::string_view kCopyFoldersRecord = ".kivflip-folders";
inline constexpr std::string_view kNewCopyPrefix = ".kivflip-new-";

class PrimaryCopies {
 public:
  // `root`: the primary volume's mount path.
  explicit PrimaryCopies(std::string root);

  // The root as it was given.
  const std::string& Root() const { return given_; }

  // Removes what killed flips left on the primary: the files created for copies in
  // "._VELMARK" (empty regular files with one link and the name of that form), the marked
  // copies of every recorded folder, and then the record, unless a copy it leads to could not
  // be removed. Failures are logged; a user's file is never touched.
  void RemoveLeftovers();

  // Adds the folder of `destination` (a path below the root) to the record, unless this
  // object already did.
  base::Error Note(const std::string& destination);

  // Creates the copy for a move to the destination named `ownName` as above: empty, marked,
  // and renamed to `temporary` (never over an entry). Returns the open file, readable and
  // writable. Fails with the rename's EEXIST when `temporary` was taken meanwhile; whatever
  // fails leaves nothing behind but, after a kill, the file in "._VELMARK".
  base::Result<base::UniqueFd> CreateMarked(const std::string& temporary, std::string_view ownName);

  // Removes the marked copies (FlipTemporaryOwnName) in `folder`, a folder below the root, once
  // every move into it has ended: each while it is still the file whose mark was read. False
  // when the folder could not be opened or read, or a copy could not be removed; a folder that
  // is not there (or is no folder) holds none.
  bool RemoveCopiesIn(const std::string& folder);

 private:
  std::string given_, root_;  // root_: without a trailing slash
  std::set<std::string> noted_;
  unsigned next_ = 0;
};

}  // namespace agents
