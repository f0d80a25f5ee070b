// agents/jobctl/work_items.h: the items that travel through the agent's queues to its worker pools.
//
// A job item (WorkRequest on WorkQueue, JobRequest in a job worker's inbox) starts a run; a
// file item (FileRequest on FileQ, WorkRequest in a file worker's inbox) is one file of a
// run; the others are the per-file work of chunk uploads, move-on-modify, directory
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
#include "clients/jex/agents/jobctl/wait_counter.h"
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

// The item of WorkQueue (a job: Path = walk root, Pol = policy) and of file-worker inboxes
// (a file: Path = the file, VolName/Primary/Secondary/Wg/RunStatus filled).
struct WorkRequest {
  std::string VolName{};
  std::uint32_t TierId = 0;
  std::uint64_t RunId = 0;
  std::uint32_t Instance = 0;
  std::string Path{};
  policyrules::Policy Pol{};
  std::shared_ptr<WaitCounter> Wg{};
  std::shared_ptr<DirMsgQueue> ParentDirChan{};
  std::shared_ptr<DirMsgQueue> CurDirChan{};
  std::shared_ptr<StatusData> RunStatus{};
  AdditionalInfo AuxillaryInfo{};
  std::string Primary{};
  std::string Secondary{};
};
void GoFormat(std::string& out, const WorkRequest& w, bool plus);

// The item of FileQ, made by the tree walk.
struct FileRequest {
  std::string VolName{};
  std::string Path{};
  std::string Primary{};
  std::string Secondary{};
  std::uint32_t TierId = 0;
  std::uint64_t RunId = 0;
  std::shared_ptr<WaitCounter> Wg{};
  std::shared_ptr<DirMsgQueue> ParentDirChan{};
  std::shared_ptr<DirMsgQueue> CurDirChan{};
  std::shared_ptr<StatusData> RunStatus{};
  AdditionalInfo AuxillaryInfo{};
};

using FileQueue = base::Chan<FileRequest>;

// What a job worker receives.
struct JobRequest {
  std::uint32_t TierId = 0;
  std::uint64_t RunId = 0;
  std::uint32_t Instance = 0;
  std::string Path{};
  policyrules::Policy Pol{};
  FileQueue* FileQ = nullptr;
  AdditionalInfo AuxillaryInfo{};
};
void GoFormat(std::string& out, const JobRequest& j, bool plus);

// The bytes of a chunk buffer, and one reusable chunk buffer (ChunkBufferPool).
using ChunkData = shared::ChunkData;
using ChunkBuffer = shared::ChunkBuffer;

struct ChunkInfo;  // the result of one chunk upload, defined with the upload

// One chunk handed to a chunk worker by the data step of a migrating file.
struct ChunkRequest {
  std::string File{};
  std::int64_t Chunksize = 0;
  std::int64_t Offset = 0;
  std::uint32_t TierId = 0;
  std::uint64_t RunId = 0;
  std::shared_ptr<WaitCounter> Wg{};
  std::shared_ptr<base::Chan<ChunkInfo>> Chunks{};
  ChunkBuffer BufferPtr;
};

// A move-on-modify request, the item of TTLWorkerQ.
struct TTLRequest {
  std::string FileId{};
  std::vector<std::string> FilePath{};
  std::string VolumeName{};
  std::string Name{};
  std::vector<rpc::ChunkInfoArr> ChunkInfos{};
  std::shared_ptr<WaitCounter> Wg{};  // always absent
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
  std::shared_ptr<WaitCounter> Wg{};
};

// A rename of the epoch-file-list replay, the item of RenameFileQ (nothing produces it).
struct RenameFileEFL {
  std::string NewFilePath{};
  std::string OldFilePath{};
  std::string CBVMountPath{};
  std::string ShadownMountPath{};
  std::shared_ptr<WaitCounter> Wg{};
};
void GoFormat(std::string& out, const RenameFileEFL& r, bool plus);

// A sub-tree of a run's walk handed to an idle directory worker; Walk runs it to its end.
struct DirWalkRequest {
  std::function<void()> Walk{};
};

// Anything a pool worker may receive; the worker dispatches on the alternative.
using WorkItem = std::variant<WorkRequest, JobRequest, ChunkRequest, TTLRequest, DirProcessRequest,
                              PXTFileRequest, RenameFileEFL, DirWalkRequest>;

}  // namespace agents
