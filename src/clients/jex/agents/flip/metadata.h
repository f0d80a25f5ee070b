// agents/flip/metadata.h: the flip's requests to the metadata journal of the lmq server: the
// recorded path of a migrated entry, and a change of name and parent after the entry was
// renamed or moved on the shadow volume. Each request is one POST to MetadataServer with the
// current access token; nothing is retried. No state between calls; any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The error text of a lookup answered with 500 or more (code kUnavailable); the only lookup
// error that fails a flip.
inline constexpr const char* kMetadataServiceUnavailable = "Metadata Service Unavailable";

// The id of the entry at `path`: a directory's DirCbvSig, a file's CbvSig. An empty id is the
// error "Filed id is nil".
base::Result<std::string> GetEntryId(const std::string& path);

// Asks the journal where it recorded the entry `fileId` (read from `path`, which only the log
// names): the path below the volume root, elements joined with "/". A recorded path without
// elements, or with an element that is empty, "." or "..", or holds "/" or a NUL byte, is an
// error: it could lead out of the volume, or to its root.
base::Result<std::string> GetRecordedPath(const std::string& path, const std::string& fileId);

// The same lookup with the name of the volume whose root the journal files the entry under
// (its "volume"; "" when the reply names none).
struct RecordedPlace {
  std::string path;
  std::string volume;
};
base::Result<RecordedPlace> GetRecordedPlace(const std::string& path, const std::string& fileId);

struct FileInfoFromMetadata {
  std::string path;    // the recorded path below the volume root
  std::string fileId;  // the entry's own id
};

// GetEntryId and then GetRecordedPath.
base::Result<FileInfoFromMetadata> GetFileInfoFromMetadata(const std::string& path);

// Records in the journal that the entry `fileId` is now at relative path r (relative to the
// secondary mount C and the shadow mount S): its last element under the folder id of S's
// matching parent. An error unless the journal answered 200, or when r leads out of either
// mount; a parent without a folder id sends nothing and is success.
base::Error RenameFileInMetadata(const std::string& r, const std::string& C, const std::string& S,
                                 const std::string& fileId);

// The same for an item of RenameFileQ, the entry's id read here; lowers the item's counter once.
void RenameFileEFLFunc(RenameFileEFL& item);

}  // namespace agents
