// agents/modify/move_on_modify.h: move-on-modify of one recalled file: when every chunk of
// the file still hashes as the server's chunk list says, the file becomes a stub again
// without any upload; otherwise it is left alone and reported as modified.
//
// goFileStatusHandlerV2 runs a TTLRequest on a move-on-modify worker
// and tells the server the outcome (POST "policy/ttl/update_ttl_info"). The file is claimed
// in FilesInUse and its share-mode entry taken before it is read; the primary copy is
// deleted only after the server has accepted the report, and before the claim and the
// entry are given back. A report that cannot be delivered removes the new stub and keeps
// the primary. RunFileStatusV1 runs the same steps for the synchronous request method and
// answers instead of reporting.
//
// The file's identity (device, inode, size, modification and change times to the
// nanosecond) is taken on the open file before its first chunk is read. It is checked after
// the last read, right before and after the agent's own write of the signature (whose new
// change time it then takes), before the stub is made and right before the primary is
// unlinked. A file that changed anywhere in between, even by a rewrite that put its size and
// times back, keeps its new bytes as a primary, has no stub and is reported modified; when
// that is found only once the report has gone, a second report says so.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rpc/records.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/shared/uuid.h"

namespace agents {

// The outcome report (FileStatusResponseV2T); Err is always absent.
struct FileStatusResponseV2T {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  bool FileInUse = false;
  bool Modified = false;
};
// The report's JSON body, as the server's Go decoder reads it: {"fileid", "path", "volname",
// "name", "err": null, "fileinuse", "modified"}; an empty path list is null.
// Runs a move-on-modify request of the agent `env` on a TTL worker.
void goFileStatusHandlerV2(AgentEnv& env, TTLRequest& item);

std::string EncodeFileStatusResponseV2(const FileStatusResponseV2T& report);

// The file's chunks of `chunksize` KiB: empty ChunkID, Offset 1, 2, ..., Hash = ChunkHash.
// Reads up to the size in `st`; a file that is not the one `st` describes (device, inode,
// size, times) once read is an error ("file changed while it was read").
base::Result<std::vector<rpc::ChunkInfoArr>> readChunksFromFile(const std::string& path, const struct stat& st);

// True only when `a` (the server's list) has the offsets 1..n, each once, in any order, `b`
// (the file's own list) has as many entries, and the hashes of each offset are equal once
// surrounding ASCII spaces are removed. Chunk ids play no part.
bool compareChunks(const std::vector<rpc::ChunkInfoArr>& a, const std::vector<rpc::ChunkInfoArr>& b);

// The chunk ids of a list that compareChunks accepted, in offset order; the first id that
// does not parse is the error.
base::Result<std::vector<shared::UUID>> getChunkIds(const std::vector<rpc::ChunkInfoArr>& list);

// Refuses a request path that could leave its folder: a FilePath entry or Name that is
// ".", "..", or contains "/" or a NUL byte, and an empty Name. Empty FilePath entries are
// skipped by getFileAbsPath and allowed.
base::Error CheckRequestPath(const std::vector<std::string>& file_path, const std::string& name);

// mount, then each non-empty component, then name, joined and lexically cleaned.
std::string getFileAbsPath(const std::string& mount, const std::vector<std::string>& file_path,
                           const std::string& name);

// CheckRequestPath, getFileAbsPath, and the result must lie under mount. The error text
// says which part was refused.
base::Result<std::string> RequestFilePath(const std::string& mount, const std::vector<std::string>& file_path,
                                          const std::string& name);

// The cached state of the volume (VolEventCacheMap); 0 when none.
std::int32_t getVolumeStatus(const std::string& volume);

// Builds the file's .cbvsig from the file id, its velmark.metadata2, the geometry
// {chunksize KiB, st_size, file id, 1} and `ids` (at most 50 are passed), and writes it.
base::Error SetAttributes(const std::string& file_id, const std::string& path, const std::vector<shared::UUID>& ids,
                          const struct stat& st);

// POSTs the report to the policy service; any status but 200 is an error. No retry.
base::Error sendTTLResponseToServer(const std::string& path, const FileStatusResponseV2T& report);

// The synchronous request's outcome: either an answer (Modified) or a failure whose text is
// the reply's message. `offline` and `bad_request` pick the fixed replies of those cases.
struct FileStatusV1Outcome {
  bool failed = false;
  bool offline = false;      // volume offline: reply 9
  bool bad_request = false;  // mount path or request path refused: reply 10
  std::string text;          // failure text
  bool Modified = false;
};
FileStatusV1Outcome RunFileStatusV1(const rpc::FileStatusRequestT& request);

}  // namespace agents
