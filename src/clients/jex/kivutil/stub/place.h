// stub/place.h: what is found at a name of an open folder, and the steps that act on it only
// while it is still the file that was examined.
//
// Nothing here follows a symbolic link: a name is examined with fstatat, opened with
// O_NOFOLLOW relative to its folder and then used through that descriptor, and a name is
// removed only right after its identity (device, inode, size, modification and change times)
// was found to be the one examined. Any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_identity.h"
#include "clients/jex/kivutil/walk/folder.h"

namespace processors {

// A file as it was examined; a file is changed only while it still has this identity.
using base::FileIdentity;
using base::IdentityOf;

// What is found in a stub's place. A stub is a regular file whose velmark.kbpstat carries the
// migrated bit.
struct StubPlace {
  enum Kind { kAbsent, kStub, kNotAStub } kind = kAbsent;
  FileIdentity identity;       // kStub and kNotAStub
  struct timespec atime {};    // kStub and kNotAStub; its modification time is identity.mtime
};
// The error is why the place could not be examined (kAborted: it changed while it was).
base::Result<StubPlace> examineStubPlace(const Folder& folder, const std::string& name);

// The file `name` of `folder` opened for reading and for its attributes, when it is still the
// file examined with `examined`; kAborted (logged by the caller) when it is not.
base::Result<base::UniqueFd> OpenExamined(const Folder& folder, const std::string& name, const FileIdentity& examined);

// True while `name` of `folder` is the file examined with `examined`.
bool StillExamined(const Folder& folder, const std::string& name, const FileIdentity& examined);

// Removes `name` of `folder` when it is still the file examined with `examined`; one that the
// read-only bits keep from removal loses them first, through its own descriptor. kAborted
// ("<path> changed since it was examined, left as it is") when it is another file.
base::Error RemoveExamined(const Folder& folder, const std::string& name, const FileIdentity& examined);

base::Error LeftAsItIs(const std::string& path, std::string_view why);

}  // namespace processors
