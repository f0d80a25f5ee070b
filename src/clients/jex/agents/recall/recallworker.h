// agents/recall/recallworker.h: recall of one migrated file from the lmq server onto the primary
// volume, and the post-processing that puts it in place of its stub.
//
// RecallFile reads the stub's .cbvsig, checks it and the primary volume's free space (as last
// asked within a second, less what the recalls since took), and feeds the file's chunk ids to
// the file's coordinating thread (ChunkDownloaderAndWriter), which downloads and verifies each
// chunk on RecallChunkDownloadPool, writes it on RecallChunkWritePool (the one chunk of a
// file of one chunk on the coordinating thread itself) at its place in the
// hidden temporary file "<destination>.download" (".<file id>.download" in the same folder
// when that name would exceed NAME_MAX; sized at once when the file has more than one chunk),
// and once every position 0..total-1 has been written exactly once runs PostProcess
// (attributes, times, the move to the destination, stub removal), then has the server delete
// the file's metadata and then exactly the chunks it downloaded (one task on
// RecallGetChunkListPool runs both). The temporary file is created, renamed and its folder
// flushed through the folder's descriptor that recalls into that folder share
// (RecallFolders).
//
// Nothing half-written ever takes the destination's name: the temporary file is fsynced and
// renamed only when complete, and removed on every failure. The temporary file takes its hidden
// bit while still empty. An existing "<name>.download" that is not a temporary file of the agent
// (no hidden bit) is never touched, save an empty one of the agent's that a recall cut short
// before its hidden bit left behind.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/recall/recall_records.h"
#include "clients/jex/agents/recall/recall_tasks.h"
#include "shared/task/task.h"

namespace agents {

// The outcome of one file's recall.
enum class RecallStatus : std::uint8_t { kRecalled, kCompletedWithErrors, kNoSpace, kServerDown };

// The outcome's text, as logged and given to the run's status: "" for kRecalled, "completed
// with errors", "insufficient memory in primary volume", "kiv server failed to respond".
const char* RecallStatusText(RecallStatus status);

// DoneStatus of the coordinating thread.
enum class RecallDone : std::uint8_t { kRecalled = 0, kServerDown = 1, kFailed = 2 };

// Recalls the stub at `stub` into `destination`; `primary_mount` is the mount point of the
// destination's volume (for the free-space test). Blocks until the recall has ended (no
// thread of it outlives the call). Runs on `env`'s recall pools (InitRecallDispatcher), chunk
// buffers, share-mode entries and clock.
RecallStatus RecallFile(AgentEnv& env, const std::string& destination, const std::string& stub, std::uint64_t run_id,
                       const std::string& primary_mount);

// RecallFile, also saying whether post-processing ran (it releases the stub's share-mode
// entry; a caller that took one releases it itself otherwise).
struct RecallOutcome {
  RecallStatus status = RecallStatus::kRecalled;
  bool post_processed = false;
};
RecallOutcome RecallFileWithOutcome(AgentEnv& env, const std::string& destination, const std::string& stub,
                                    std::uint64_t run_id, const std::string& primary_mount);

// The write of one downloaded chunk at its place in the temporary file. Takes ownership of
// the download's buffer and gives it back to `ChunkPool` after handing its result.
struct WriteRecalledChunkInputT {
  WriteRecalledChunkInputT() = default;
  WriteRecalledChunkInputT(const WriteRecalledChunkInputT&) = delete;
  WriteRecalledChunkInputT& operator=(const WriteRecalledChunkInputT&) = delete;
  ~WriteRecalledChunkInputT();

  shared::UUID fileID;
  std::string fileName;  // the temporary file
  int fd = -1;           // a descriptor of it that the input owns, or -1: the file is opened by name
  int shared_fd = -1;    // else a descriptor of it that stays its owner's, open while the task runs
  std::uint64_t chunkOffsetInd = 0;
  std::uint64_t chunkSize = 0;
  std::uint64_t fileSize = 0;
  shared::UUID chunkID;
  std::span<const char> Data;
  shared::ChunkBuffer ChksumBuf;
  shared::ChunkBufferPool* ChunkPool = nullptr;  // the pool the buffer came from
};

class WriteRecalledChunkTaskT final : public task::Task {
 public:
  WriteRecalledChunkTaskT(std::shared_ptr<WriteRecalledChunkInputT> in,
                          std::shared_ptr<shared::ReplyQueue<shared::WriteChunkOutputT>> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  void Execute(std::span<const std::any> args) override;
  void Describe(std::string& out, bool plus) const override;

 private:
  std::shared_ptr<WriteRecalledChunkInputT> in_;
  std::shared_ptr<shared::ReplyQueue<shared::WriteChunkOutputT>> out_;
};

// The expected byte count of the chunk at `ordinal`: chunk_size, or the remainder for the
// last chunk of a file whose size is not a multiple of it.
std::uint64_t ExpectedChunkSize(std::uint64_t ordinal, std::uint64_t chunk_size, std::uint64_t file_size);

// The recall's post-processing: with failed = false gives the temporary file the
// stub's metadata, attributes and times, moves it to the destination (temporary without
// ".download"), clears the stub's share-mode entry and removes the stub; with failed = true
// (or after a failure) removes the temporary file and clears the share-mode entry, keeping
// the stub. No error: the file is in place (or the cleanup removed the temporary file).
// `final_path` names the destination where it is not the temporary name less ".download".
// `temporary_fd`, when open, is a descriptor of the temporary file: the properties are written
// on it and it flushes the file before the rename (instead of opening it again); the caller
// closes it. `stub_cbvsig`, when not empty, is the stub's .cbvsig as the recall read it.
// The move never replaces a file it has not looked at: the rename fails while the destination
// exists, and a file found there is then kept if it is newer than the stub (a later
// modification or change time, or another size): the stub is removed, the temporary file
// goes, and the call succeeds so that the server forgets its older copy; an older one is
// removed and the rename tried once more. The stub is removed only while it is the file
// examined (device, inode, size, modification and change time); when it is not, or its removal
// fails, the recall fails and the destination is taken back only while it is still the
// recalled file (`temporary_fd`'s device and inode).
// `examined`, when given (and not failed), is the stub's status as the recall took it before
// reading its record: the stub examined, whose times, owner and mode the file takes and which
// is removed only while unchanged since; without it the stub is looked at here. A stub that is
// gone by the time its attributes are read is handled as one gone before the post-processing.
// `folder_fd`, when open, is the folder of the temporary file and the destination: the names
// are renamed, removed and looked at in it, and it is flushed after the rename.
base::Error PostProcess(ShareLocks& locks, const std::string& temporary, const std::string& stub, bool failed,
                        const std::string& final_path = "", int temporary_fd = -1, std::string_view stub_cbvsig = {},
                        const struct stat* examined = nullptr, int folder_fd = -1);

// Whether `primary` is a regular file that is newer than `stub` or of another size.
bool PrimaryNewerThanStub(const std::string& primary, const std::string& stub);

// Copies the stub's velmark.metadata2, attribute word, every extended attribute and its
// access, modification and creation times onto the temporary file; clears the read-only and
// migrated bits; keeps the stub's hidden bit; last gives it the stub's owner, group and mode.
base::Error modifyFileProperties(const std::string& stub, const std::string& temporary);

// Clears the agent's share-mode entry of the file at path.
base::Error removeSmbLock(ShareLocks& locks, const std::string& path);

}  // namespace agents
