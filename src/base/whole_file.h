// base/whole_file.h: a file replaced whole, so that a reader or a crash sees the old file or the
// whole new one, never a mix.
//
//   if (base::Error err = base::WriteWholeFile(path, text, 0644)) return err;
//
// The new content is written under the temporary name WholeFileTemporary(path) beside the file,
// synced, renamed over `path`, and the folder is synced. The writer holds an exclusive lock on
// the folder (flock) from before it removes a leftover temporary until the rename is done, so
// two writers of the same file, in one process or in two, take turns; a temporary found while
// the lock is held is the leftover of a writer that was killed, and is removed. A folder whose
// file system cannot lock it is written unlocked.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// How WriteWholeFile sets the new file's permission bits.
enum class WholeFileMode {
  kExact,      // exactly `mode`, whatever the umask
  kLessUmask,  // `mode` less the process's umask, as a plain create gives
};

// Writes `data` as the whole content of `path`, a new file owned by the process with the
// permission bits `mode` (see WholeFileMode). Neither `path` nor its temporary is followed when
// it is a link (a link at `path` is replaced, a link at the temporary removed), and the folder
// of `path` is refused when it is a link (ENOTDIR). On an error nothing but the temporary was
// touched and it is removed; the error reads "<step> <path>: <reason>".
// Safe to call from any thread.
Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode,
                     WholeFileMode how = WholeFileMode::kExact);

// The temporary name WriteWholeFile writes `path` under: `path` + ".tmp".
std::string WholeFileTemporary(const std::string& path);

}  // namespace base
