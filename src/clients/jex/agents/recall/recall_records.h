// agents/recall/recall_records.h: the input and result records of the recall REST tasks and the
// JSON bodies they send.
//
// UUIDs travel in JSON and headers as canonical lower-case text. Tasks read the access token
// from their token cell when they send (so a token renewed while a task waited in a pool
// queue is the one sent) and the server addresses (httpclient::Servers()) when they run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "clients/jex/shared/chunk_buffer_pool.h"
#include "clients/jex/agents/recall/recall_error.h"
#include "clients/jex/shared/uuid.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/client.h"

namespace shared {

using ClientRef = std::shared_ptr<const httpclient::Client>;
// Where a task reads the access token it sends; the process-wide cell unless a test says.
using TokenRef = const httpclient::TokenCell*;

struct DownloadChunkInputT {
  std::uint64_t ChunkOffsetInd = 0;  // 0-based ordinal of the chunk in the file
  UUID FileID;
  UUID RequestID;  // always nil
  UUID ChunkID;
  std::uint64_t Bytes = 0;  // the chunk's length as its file's size gives it; 0 when unknown
  ChunkBufferPool* ChunkPool = nullptr;
  ClientRef Client;
  TokenRef AuthToken = &httpclient::AuthToken();
};

// A verified download: Data views the first bytes of ChksumBuf, whose ownership comes with
// the record (the consumer gives it back to the pool). A failed result carries zeros, no data
// and no buffer.
struct DownloadChunkOutputT {
  std::uint64_t ChunkOffsetInd = 0;
  UUID ChunkID;
  ErrorT Err;
  std::span<const char> Data;
  ChunkBuffer ChksumBuf;
};

// The JSON object of the "LMQ-Arg" reply header of a download.
struct ChkSum {
  std::string checksum;
};

struct GetAsFileGuidInputT {
  UUID FileID;
  ClientRef Client;
  TokenRef AuthToken = &httpclient::AuthToken();
};

struct GetFileChunkListOutputT {
  ErrorT Err;
  std::string Data;  // the reply body; empty on failure
};

// One element of the chunk-list array: {"chunkid": text, "offset": 1-based position}.
struct FileChunkInfoT {
  std::string chunkid;
  std::int64_t offset = 0;
};

// Decodes the chunk-list body as a JSON array of FileChunkInfoT, as a record decoder does:
// null is an empty list, keys match without regard to case, unknown keys are ignored, a null
// element or field keeps its zero value; a value of the wrong type fails the whole list.
base::Result<std::vector<FileChunkInfoT>> DecodeChunkList(const std::string& body);

// An item of a recall's chunk queue.
struct AddChunkInputT {
  UUID ChunkID;
  std::uint64_t OffsetInd = 0;  // 0-based ordinal
  ErrorT InErr;
};

struct DeleteFileMetaDataInputT {
  TokenRef AuthToken = &httpclient::AuthToken();
  ClientRef Client;
  UUID FileID;
  std::uint64_t RunID = 0;
  bool Undotx = false;  // not read: the body always says false
  bool AdminRecall = false;
};

struct DeleteFileMetaDataOutputT {
  ErrorT Err;
  UUID FileID;
};

struct LmqChunk {
  UUID chunkid;
};

struct DeleteChunksInputT {
  TokenRef AuthToken = &httpclient::AuthToken();
  ClientRef Client;
  std::vector<LmqChunk> Chunks;
  std::uint64_t RunID = 0;
};

struct DeleteChunksOutputT {
  ErrorT Err;
};

// The result of a recall's chunk write.
struct WriteChunkOutputT {
  UUID FileID;
  UUID ReqID;
  std::uint64_t ChunkOffsetInd = 0;
  UUID ChunkID;
  ErrorT Err;
};

// Bodies and headers, byte for byte.
// {"fileid":"<id>","runid":<n>,"undotx":false,"adminrecall":<bool>}
std::string LmqDeleteFileReqJSON(const UUID& file_id, std::uint64_t run_id, bool admin_recall);
// {"runid":<n>,"chunkids":[{"chunkid":"<id>"},...]}  (an empty list is [])
std::string LmqDeleteChunkJSON(std::uint64_t run_id, const std::vector<LmqChunk>& chunks);
// {"chunkid":"<id>"}
std::string DownloadArgJSON(const UUID& chunk_id);
// {"fileid":"<id>"}
std::string ChunkListRequestJSON(const UUID& file_id);

// The chunk list as Go's %v shows a list of LmqChunk: "[{id} {id}]".
void GoFormat(std::string& out, const LmqChunk& c, bool plus);

}  // namespace shared
