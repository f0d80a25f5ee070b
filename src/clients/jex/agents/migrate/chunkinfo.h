// agents/migrate/chunkinfo.h: the records of uploaded chunks and of the commit of a migrated file.
//
// ChunkInfo is the in-memory result of one chunk upload; the others are JSON bodies sent to
// the lmq server, keys in the order written here. Ids are UUIDs in canonical text, exactly as
// the server gave them. Also used by the recall and the shadow-volume flip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agents {

// Upload status codes of a chunk (ChunkUploadStatus).
inline constexpr std::int32_t kChunkUploaded = 0;
inline constexpr std::int32_t kChunkRequestFailed = 2;  // request not built, or no reply after the retries
inline constexpr std::int32_t kChunkArgFailed = 3;      // the LMQ-Arg JSON could not be built
inline constexpr std::int32_t kChunkServerError = 4;    // an error status other than 400/429: the run pauses
inline constexpr std::int32_t kChunkRefused = 5;        // 400 or 429, or an unreadable reply body
inline constexpr std::int32_t kChunkBadReply = 6;       // the reply is not the expected JSON

struct ChunkInfo {
  std::string ChunkNo;  // the server's chunk id; empty when the upload failed
  std::int64_t Offset = 0;
  std::int32_t ChunkUploadStatus = 0;
  bool operator==(const ChunkInfo&) const = default;
};

// Chunk results, sortable by byte offset.
using ChunkArray = std::vector<ChunkInfo>;
void SortByOffset(ChunkArray& chunks);

// {"chunkid", "offset"}: offset is the chunk's 1-based position in byte order.
struct ChunkCommitInfo {
  std::string ChunkId;
  std::int64_t Offset = 0;
};

// {"jobid", "fileid", "entries"}: the body of every commit call.
struct ChunkCommitData {
  std::uint64_t JobId = 0;
  std::string FileId;
  std::vector<ChunkCommitInfo> Entries;
};
std::string EncodeChunkCommitData(const ChunkCommitData& data);

// {"fileid"}: the reply of commit_db and the legacy commit, the body of get_chunkinfo.
struct MetaDataPacket {
  std::string FileId;
};

// {"fileid", "runid", "undotx", "metadata_sent"}: the body of objects/delete.
struct DeleteRequest {
  std::string FileId;
  std::uint64_t RunId = 0;
  bool Undotx = true;
  bool MetadataSent = false;
};
std::string EncodeDeleteRequest(const DeleteRequest& req);
void GoFormat(std::string& out, const DeleteRequest& req, bool plus);

// {"runid", "chunkids": [{"chunkid"}...]}: the body of delete_chunk_immediate.
std::string EncodeDeleteChunkInfo(std::uint64_t run_id, const ChunkArray& chunks);

// A file's id marker for "the metadata service could not be reached"; never sent.
inline constexpr const char* kUnreachableFileId = "-1";

}  // namespace agents
