// agents/jobctl/work_items.h: the items that travel through the agent's queues to its worker pools.
//
// A job item (JobRequest, on WorkQueue and then in a job worker's inbox) starts a run; a file
// item (FileRequest, on the run's FileQ and then in a file worker's inbox) is one file of a
// run; both carry the run's RunKey, which the chunk requests of a migrating file carry on to
// the upload. The others are the per-file work of chunk uploads, move-on-modify, directory
// completion and the shadow-volume flip. Records are moved, never shared, except for the
// members held by shared_ptr, which belong to the run (status, counters, directory queues).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/rpc/records.h"
#include "clients/jex/agents/jobctl/upload_slots.h"
#include "base/wait_group.h"
#include "clients/jex/shared/chunk_buffer_pool.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

// The internal job kind of a run (recallType). Its numbering differs from the wire's
// PolicyType; see JobKindFromWire.
enum class recallType : std::uint8_t {
  RecallTypeNone = 0,            // selects nothing (bare collection requests, unknown kinds)
  RecallTypeRecall = 1,          // recall by policy
  RecallTypeRecallAll = 2,       // recall every file of the volume
  RecallTypeMigrate = 3,         // migrate by policy
  RecallTypeEstimateRecall = 4,  // size estimate of a recall
  RecallTypeEstimateMigrate = 5, // size estimate of a migration
};
inline constexpr recallType RecallTypeNone = recallType::RecallTypeNone;
inline constexpr recallType RecallTypeRecall = recallType::RecallTypeRecall;
inline constexpr recallType RecallTypeRecallAll = recallType::RecallTypeRecallAll;
inline constexpr recallType RecallTypeMigrate = recallType::RecallTypeMigrate;
inline constexpr recallType RecallTypeEstimateRecall = recallType::RecallTypeEstimateRecall;
inline constexpr recallType RecallTypeEstimateMigrate = recallType::RecallTypeEstimateMigrate;
// Prints as its number.
void GoFormat(std::string& out, recallType k, bool plus);

struct StatusData;  // jobstatus.h

// A directory-completion queue of a shadow-volume run: "migrated", "skipped", "closechannel".
using DirMsgQueue = base::Chan<std::string>;
inline constexpr std::size_t kDirMsgQueueCapacity = 10000;
std::shared_ptr<DirMsgQueue> NewDirMsgQueue();

// The queues of a directory's immediate sub-directories, shared between the walk (which adds
// to it) and the directory's tracker (which reads it in its current state).
struct DirQueueList {
  std::mutex mu;
  std::vector<std::shared_ptr<DirMsgQueue>> queues;
};

// The extras of a run.
struct AdditionalInfo {
  std::string ShadowVolume{};     // mount path of the shadow volume; empty for ordinary jobs
  std::string Primary{};          // the primary volume's name from the job
  std::string Epoch{};            // file-event epoch of a shadow-volume run
  bool IsJobInProgress = false; // shadow-volume run with an epoch: files on the secondary are done
  recallType PolicyType = RecallTypeNone;
};
void GoFormat(std::string& out, const AdditionalInfo& a, bool plus);

// The identity of a run as the job names it: built once where the job arrives and carried whole
// to every file and chunk of the run.
struct RunKey {
  std::uint32_t TierId = 0;
  std::uint64_t RunId = 0;
  std::uint32_t Instance = 0;
  bool operator==(const RunKey&) const = default;
};

// The volumes of a run as one snapshot of the mount table names them: resolved once where the
// run starts (jobrun.h) and carried beside its RunKey to the walk, the fold and the report.
struct ResolvedVolume {
  std::string volume{};             // the tier pair's primary volume (bare name)
  std::string mount{};              // the run's root as the job names it: the primary's mount path,
                                    // or the shadow volume's in a shadow-volume run
  std::string secondary{};          // the pair's secondary (bare name)
  std::string secondary_mount{};    // its mount path, without a trailing "/"
  std::uint64_t secondary_dev = 0;  // device and inode of the secondary's root as the checks
  std::uint64_t secondary_ino = 0;  // found it
  bool operator==(const ResolvedVolume&) const = default;
};

// One file of a run, made by the tree walk: the item of FileQ and of file-worker inboxes. The
// roots are those of the run's direction: a migration reads from the primary (or the shadow
// volume) and writes to the secondary, a recall reads from the secondary and writes to the
// primary.
struct FileRequest {
  std::string VolName{};     // bare name of the walked volume
  std::string Path{};        // the file, below SourceRoot
  std::string SourceRoot{};  // the walk root: migration: primary (or shadow) mount; recall: secondary mount
  std::string DestRoot{};    // migration: secondary mount + "/"; recall: primary mount
  RunKey Run{};
  std::shared_ptr<base::WaitGroup> Wg{};
  std::shared_ptr<DirMsgQueue> ParentDirChan{};
  std::shared_ptr<DirMsgQueue> CurDirChan{};
  std::shared_ptr<StatusData> RunStatus{};
  AdditionalInfo AuxillaryInfo{};
};
// Prints as the file workers have always logged their item.
void GoFormat(std::string& out, const FileRequest& f, bool plus);

using FileQueue = base::Chan<FileRequest>;

// One job: put on WorkQueue by the job-control handlers (a bare collection request names only
// Path), and handed to a job worker with FileQ set by the job dispatcher.
struct JobRequest {
  RunKey Run{};
  std::string Path{};  // the walk root
  policyrules::Policy Pol{};
  FileQueue* FileQ = nullptr;
  AdditionalInfo AuxillaryInfo{};
};
void GoFormat(std::string& out, const JobRequest& j, bool plus);

// A job as it was queued, printed in the form the job's arrival has always been logged in.
struct QueuedJobText {
  const JobRequest& job;
};
void GoFormat(std::string& out, const QueuedJobText& q, bool plus);

// The bytes of a chunk buffer, and one reusable chunk buffer (ChunkBufferPool).
using ChunkData = shared::ChunkData;
using ChunkBuffer = shared::ChunkBuffer;

struct ChunkInfo;  // the result of one chunk upload, defined with the upload

// One chunk handed to a chunk worker by the data step of a migrating file.
struct ChunkRequest {
  std::string File{};
  std::int64_t Chunksize = 0;
  std::int64_t Offset = 0;
  RunKey Run{};
  std::shared_ptr<base::WaitGroup> Wg{};
  std::shared_ptr<base::Chan<ChunkInfo>> Chunks{};
  ChunkBuffer BufferPtr;
  UploadSlot Slot{};  // for a pooled buffer: given back once the request is done with
};

// A move-on-modify request, the item of TTLWorkerQ.
struct TTLRequest {
  std::string FileId{};
  std::vector<std::string> FilePath{};
  std::string VolumeName{};
  std::string Name{};
  std::vector<rpc::ChunkInfoArr> ChunkInfos{};
  std::shared_ptr<base::WaitGroup> Wg{};  // always absent
};
void GoFormat(std::string& out, const TTLRequest& t, bool plus);

// A directory of a shadow-volume run, the item of DirProcessWorkQ.
struct DirProcessRequest {
  std::string FileId{};
  std::shared_ptr<DirMsgQueue> ParentDirChan{};
  std::shared_ptr<DirMsgQueue> CurDirChan{};
  std::shared_ptr<DirQueueList> ChildDirChan{};
  std::int64_t SizeOfDir = 0;
};
void GoFormat(std::string& out, const DirProcessRequest& d, bool plus);

// A stub of the flip whose shadow file is gone, the item of PxtFileQ.
struct PXTFileRequest {
  std::string File{};
  std::uint64_t RunID = 0;
  std::shared_ptr<base::WaitGroup> Wg{};
};

// A rename of the epoch-file-list replay, the item of RenameFileQ (nothing produces it).
struct RenameFileEFL {
  std::string NewFilePath{};
  std::string OldFilePath{};
  std::string CBVMountPath{};
  std::string ShadownMountPath{};
  std::shared_ptr<base::WaitGroup> Wg{};
};
void GoFormat(std::string& out, const RenameFileEFL& r, bool plus);

// A sub-tree of a run's walk handed to an idle directory worker; Walk runs it to its end.
struct DirWalkRequest {
  std::function<void()> Walk{};
};

// Anything a pool worker may receive; the worker dispatches on the alternative.
using WorkItem = std::variant<FileRequest, JobRequest, ChunkRequest, TTLRequest, DirProcessRequest,
                              PXTFileRequest, RenameFileEFL, DirWalkRequest>;

}  // namespace agents
