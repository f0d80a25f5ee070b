// stub/stub.h: verification and repair of one stub file on the secondary volume.
//
// A stub is identified by its .cbvsig attribute (the CbvSig record); the journal row of its
// file carries every attribute the agent uploaded. Verify records the stub's folder in the
// report store when the stub is missing (restore-lost only), unreadable or different; repair
// rewrites its attributes in place (-kivcheck) or builds a new stub from the row.
//
// A repair never touches a stub before the row has been checked, and builds a new stub under
// a temporary name in the stub's folder, moving it into place only when it is complete: a
// failed repair leaves the old stub as it was. Only a stub (a regular file with the migrated
// bit) is ever replaced or rewritten, and only while it is still the file that was examined
// (device, inode, size, modification and change times); any other file in a stub's place is
// logged as "not a stub, left as it is" and never touched. Every step reaches the stub through
// its folder's descriptor and never follows a link (stub/place.h). No stub is made, replaced or
// rewritten for a file whose primary exists. Names that are not plain entry names ("", ".",
// "..", anything with "/") are refused. Every message goes to the line logger; a task never
// fails the action. Any thread; tasks of one walk work on distinct paths.
#pragma once

#include <string>

#include "base/error.h"
#include "clients/jex/kivutil/config/config.h"
#include "clients/jex/kivutil/stub/place.h"
#include "clients/jex/kivutil/walk/folder.h"
#include "clients/jex/kivutil/walk/run.h"
#include "clients/jex/volfmt/cbvsig.h"

namespace processors {

// True for a name that can stand for one entry of a folder: not empty, not "." or "..",
// no "/" and no NUL byte.
bool ValidEntryName(const std::string& name);

// Whether the path exists: false when it does not, an error for any other failure to
// examine it. Symbolic links are not followed.
base::Result<bool> exists(const std::string& path);

// Checks a CbvSig record and returns its geometry block. Records shorter than the 132-byte
// header, or whose chunk list is not whole 16-byte ids, are refused before decoding; a
// FileSize or ChunkSize of 0 is refused.
base::Result<shared::EABlob> processCbvSig(const std::string& bytes);

// Creates the stub `name` of `folder` from the row: a sparse file of FileSize bytes with every
// attribute of the row and the migrated bit, built under a temporary name in the same folder
// and then moved into place. Without `replaces` it goes only where no file is; with it, it
// takes the access and modification times of the stub examined as `replaces` and its place,
// and the place of nothing else (the file found there is exchanged with the new stub and
// removed only when it is still that stub; anything else is put back). Logs "Restored file. "
// on success; the caller counts it.
base::Error createStub(const Folder& folder, const std::string& name, const model::MetadataInfo& row,
                       const StubPlace* replaces = nullptr);

// Removes what a repair killed on its way left in `folder` under its temporary names (a new
// stub at any step of its build, or the old one on its way out), once the process that made
// them has ended. Anything but a regular file of one link under such a name is logged and left.
void removeLeftovers(const Folder& folder);

// The stub is `name` of `folder`; primaryPath: the file on the primary volume that it stands
// for. A broken stub is counted in `run` and its folder added to the run's report.
void verifyStubFile(ActionRun& run, const std::string& folderId, const Folder& folder, const std::string& name,
                    const std::string& primaryPath, const model::MetadataInfo& row, bool restoreLost);
// A stub repaired or re-created is counted in `run`.
void reCreateStubFile(ActionRun& run, const Folder& folder, const std::string& name, const std::string& primaryPath,
                      const model::MetadataInfo& row, bool restoreLost, bool kivcheck);

// Verifies (repair false) or repairs the stub row.Name of `folder`, whose primary is
// primaryDirectory + "/" + row.Name.
void processFiles(ActionRun& run, const std::string& folderId, const Folder& folder,
                  const std::string& primaryDirectory, const model::MetadataInfo& row, bool repair, bool restoreLost,
                  bool kivcheck);

}  // namespace processors
