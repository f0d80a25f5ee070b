// agents/migrate/put_metadata.h: the metadata journal entries of migrated files and their directories.
//
// An entry ("objects/put_metadata") carries the item's id, its parent's folder id, its name,
// whether it is a file, and every extended attribute (velmark.metadata2 always) in base64.
// Directories are uploaded by the tree walk before their files; a new folder id is kept in
// the directory's .cbvsig as a DirCbvSig. Missing ancestors are uploaded first, nearest to
// the volume root first; the volume root's parent is "root". Calls run on any thread and
// wait between retries on the clock they are handed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/platform/volfmt.h"

namespace agents {

// The "entry" of a put_metadata body.
struct MetadataInfo {
  std::string FileId;
  std::string ParentId;
  std::string Name;
  bool IsFile = false;
  std::map<std::string, std::string> Metadata;  // attribute name to its raw bytes
};
// The whole body {"runid","tierid","entry"} as Go's encoder writes it.
std::string EncodeMetadataArg(const RunKey& run, const MetadataInfo& entry);

// The error payload of an upload that found the metadata service unreachable (the run
// pauses); it reads as the error that made it fail.
struct MetadataUnreachable final : base::ErrorPayload {
  base::Error cause;
  explicit MetadataUnreachable(base::Error c) : cause(std::move(c)) {}
  std::string Text() const override { return cause.Text(); }
};

// The error payload of a failed directory upload; it reads as its cause. `id`: the folder id
// the directory's signature already gave ("" when none).
struct DirMetadataFailure final : base::ErrorPayload {
  base::Error cause;
  std::string id;
  DirMetadataFailure(base::Error c, std::string i) : cause(std::move(c)), id(std::move(i)) {}
  std::string Text() const override { return cause.Text(); }
};

// Whether an upload's error (a file's or a directory's) says the service was unreachable.
bool IsMetadataUnreachable(const base::Error& err);

// The entry of a migrated file (id from its commit); its directory must already carry a
// DirCbvSig. Statuses 300 and up fail; 400/429 are refusals, other error statuses (503/504
// after their retries) mean unreachable (MetadataUnreachable).
// With `fd`, the file open at path, its attributes are read on the descriptor, and given in
// `xattrs` when that is set, in the file system's order.
base::Error UploadFileMetadata(base::Clock& clock, const RunKey& run, const std::string& file_id, const std::string& path, int fd = -1,
                               std::vector<XattrEntry>* xattrs = nullptr);
// The same with the file's attributes already read (velmark.metadata2 among them); the
// folder's id that the run's last file of the same folder was sent with in the last second is
// taken without reading the folder's signature again.
base::Error UploadFileMetadata(base::Clock& clock, const RunKey& run, const std::string& file_id, const std::string& path,
                               const std::vector<XattrEntry>& xattrs);

// The entry of a directory inside the volume mounted at mount_path (paths are compared
// cleaned; a directory outside the volume is an error and nothing is sent). Only status 200
// succeeds. With two_pass, a directory that already has a signature is not sent again.
// The directory's folder id (the existing one when it had a signature), or an error with a
// DirMetadataFailure payload.
base::Result<std::string> UploadDirMetadata(base::Clock& clock, const RunKey& run, const std::string& dir,
                                    const std::string& mount_path, bool two_pass);

}  // namespace agents
