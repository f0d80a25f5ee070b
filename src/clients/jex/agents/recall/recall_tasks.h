// agents/recall/recall_tasks.h: the four REST tasks of a recall and the chunk-list streamer.
//
// Each task makes one REST call to the lmq server (with LmqTaskRetry), and on every return
// hands exactly one result to its reply queue. They run on the recall pools:
//   DownloadChunkTaskT      POST /api/v1/objects/download_chunk   DataServerList in order
//   GetFileChunkListTaskT   POST /api/v1/objects/get_chunkinfo     MetadataServer
//   DeleteFileMetaDataTaskT POST /api/v1/objects/delete            MetadataServer
//   DeleteChunksTaskNowT    POST /api/v1/objects/delete_chunk_immediate  DataServerList in order
// Log lines name tasks by their ids, never by their input records (which reach the token).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "clients/jex/agents/recall/recall_records.h"
#include "clients/jex/agents/recall/reply_queue.h"
#include "shared/pool/pool.h"
#include "shared/task/task.h"

namespace shared {

// Lower-case hex SHA-256 of `data` (64 digits).
std::string ChunkDownloadChecksum(std::span<const char> data);

// Downloads one chunk into a pooled buffer and verifies it against the SHA-256 of the reply's
// "LMQ-Arg" header ({"checksum": hex}); the digest must match exactly (upper-case digits do
// not). A 200 reply without the header is refused (0x10000001), as is a download with no data
// server configured (0x10000000).
class DownloadChunkTaskT final : public task::Task {
 public:
  DownloadChunkTaskT(std::shared_ptr<const DownloadChunkInputT> in,
                     std::shared_ptr<ReplyQueue<DownloadChunkOutputT>> out,
                     base::Clock& clock = base::Clock::Real())
      : in_(std::move(in)), out_(std::move(out)), clock_(clock) {}
  void Execute(std::span<const std::any> args) override;
  void Describe(std::string& out, bool plus) const override;

 private:
  DownloadChunkOutputT Run();
  std::shared_ptr<const DownloadChunkInputT> in_;
  std::shared_ptr<ReplyQueue<DownloadChunkOutputT>> out_;
  base::Clock& clock_;
};

// Fetches the chunk list of a file; on 200 the reply body is the result's Data.
class GetFileChunkListTaskT final : public task::Task {
 public:
  GetFileChunkListTaskT(std::shared_ptr<const GetAsFileGuidInputT> in,
                        std::shared_ptr<ReplyQueue<GetFileChunkListOutputT>> out,
                        base::Clock& clock = base::Clock::Real())
      : in_(std::move(in)), out_(std::move(out)), clock_(clock) {}
  void Execute(std::span<const std::any> args) override;
  void Describe(std::string& out, bool plus) const override;

 private:
  std::shared_ptr<const GetAsFileGuidInputT> in_;
  std::shared_ptr<ReplyQueue<GetFileChunkListOutputT>> out_;
  base::Clock& clock_;
};

// Asks the metadata service to delete a file's metadata (503/504: up to 11 retries, 1 s apart).
class DeleteFileMetaDataTaskT final : public task::Task {
 public:
  DeleteFileMetaDataTaskT(std::shared_ptr<const DeleteFileMetaDataInputT> in,
                          std::shared_ptr<ReplyQueue<DeleteFileMetaDataOutputT>> out,
                          base::Clock& clock = base::Clock::Real())
      : in_(std::move(in)), out_(std::move(out)), clock_(clock) {}
  void Execute(std::span<const std::any> args) override;
  void Describe(std::string& out, bool plus) const override;

 private:
  std::shared_ptr<const DeleteFileMetaDataInputT> in_;
  std::shared_ptr<ReplyQueue<DeleteFileMetaDataOutputT>> out_;
  base::Clock& clock_;
};

// Asks the data service to delete a set of chunks at once.
class DeleteChunksTaskNowT final : public task::Task {
 public:
  DeleteChunksTaskNowT(std::shared_ptr<const DeleteChunksInputT> in,
                       std::shared_ptr<ReplyQueue<DeleteChunksOutputT>> out,
                       base::Clock& clock = base::Clock::Real())
      : in_(std::move(in)), out_(std::move(out)), clock_(clock) {}
  void Execute(std::span<const std::any> args) override;
  void Describe(std::string& out, bool plus) const override;

 private:
  std::shared_ptr<const DeleteChunksInputT> in_;
  std::shared_ptr<ReplyQueue<DeleteChunksOutputT>> out_;
  base::Clock& clock_;
};

using ChunkQueue = ChunkQueueT<AddChunkInputT>;

// Fetches the chunk list of `file_id` through a GetFileChunkListTaskT on `pool` and streams
// it into `q` in array order as {chunk id, offset - 1, success}, waiting while `q` is full.
// Closes `q` before returning, on every path. Waits at most 11 ticks of 10 s for the list;
// returns early when `q` is cancelled. Failures end the stream early; they are put on `q` as
// an item only when `request_id` is not nil.
void ProcessGetFileChunkListFromLMQ(pool::WorkerPool& pool, const UUID& file_id, ClientRef client,
                                    TokenRef token, const UUID& request_id, ChunkQueue& q,
                                    base::Clock& clock = base::Clock::Real());

}  // namespace shared
