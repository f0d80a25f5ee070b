// agents/migrate/commit.h: the commit of a migrated file to the metadata journal, and the deletes
// that undo a failed migration on the server.
//
// The commit has two phases: commit_db creates the file record and returns its id, then
// commit_es repeats the chunk list under that id. A server that answers commit_db with an
// HTML page is an older one: the file is committed with the single legacy call instead.
// A commit that fails with file id "-1" could not reach the metadata service (the caller
// pauses the run); every other failure only fails the file.
//
// All calls run on any thread; they read the access token and server addresses at each send
// and wait between retries on the clock they are handed.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "clients/jex/agents/migrate/chunkinfo.h"

namespace agents {

// The error payload of a failed commit; it reads as the error that made it fail.
struct CommitFailure final : base::ErrorPayload {
  base::Error cause;
  // "-1" (kUnreachableFileId) when commit_db or the legacy commit could not reach the metadata
  // service, commit_db's id when commit_es failed after it, else "".
  std::string file_id;
  CommitFailure(base::Error c, std::string id) : cause(std::move(c)), file_id(std::move(id)) {}
  std::string Text() const override { return cause.Text(); }
};
// The file id a failed commit leaves (CommitFailure::file_id; "" for any other error).
std::string CommitFailureFileId(const base::Error& err);

// The commits give the server's file id, or an error with a CommitFailure payload.
// commit_db then commit_es, or the legacy commit after an HTML reply.
base::Result<std::string> NotifyMetaDataOnUploadFinishSplit(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                                            std::uint64_t run_id);
base::Result<std::string> NotifyMetaDataOnUploadFinishForDB(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                                            std::uint64_t run_id);
base::Error NotifyMetaDataOnUploadFinishForES(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                              std::uint64_t run_id);
base::Result<std::string> NotifyMetaDataOnUploadFinish(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                          std::uint64_t run_id);

// The error payload of a chunk delete that the data server answered with an error status.
struct ChunkDeleteRefused final : base::ErrorPayload {
  std::string text;
  explicit ChunkDeleteRefused(std::string t) : text(std::move(t)) {}
  std::string Text() const override { return text; }
};
inline bool IsChunkDeleteRefused(const base::Error& err) { return err.As<ChunkDeleteRefused>() != nullptr; }

// Deletes the listed chunks on the data server at once; an empty list sends nothing. A reply
// with an error status fails with a ChunkDeleteRefused payload.
base::Error DeleteChunks(base::Clock& clock, const ChunkArray& chunks, std::uint64_t run_id);

// Deletes a committed file on the metadata service (one send; only 200 succeeds); an empty
// id sends nothing.
base::Error DeleteFileMetaData(base::Clock& clock, const std::string& file_id, std::uint64_t run_id, bool metadata_sent);

// How far a failed migration got on the server; the number is the one its log line shows.
enum class UndoState : int {
  kChunks = 0,        // chunks uploaded, the file not committed
  kCommitted = 1,     // the file committed, its metadata entry not sent
  kMetadataSent = 2,  // the metadata entry sent as well
};

// Removes the server-side traces of a failed migration: kChunks the chunks; kCommitted and
// kMetadataSent the committed file (metadata_sent for the latter), or the chunks when no file
// id was given ("" or "-1"). The error of the delete that was made, if any.
base::Error Undo(base::Clock& clock, UndoState state, const ChunkArray& chunks, const std::string& file_id, std::uint64_t run_id);

}  // namespace agents
