// agents/jobctl/stages.h: the stages that the job workers and pool workers hand their work to.
//
// Each stage lives in a room above this one (the migration and recall runs, chunk upload,
// move-on-modify, directory completion, the shadow-volume flip). The job control knows them
// only by these interfaces: the process room builds the implementations and hands them to the
// dispatcher (Stages), before any worker starts; tests hand theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/stop_signal.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The migration side of a job: migrations and migration estimates.
class MigrationStage {
 public:
  virtual ~MigrationStage() = default;
  // Runs one job to its status report, on the job worker's thread.
  virtual void RunJob(const JobRequest& job) = 0;
  // Migrates one queued file; true when its data left the primary.
  virtual bool MigrateFile(int worker_id, FileRequest& item) = 0;
};

// The recall side of a job: recalls, recall-all runs, recall estimates and bare collection
// requests.
class RecallStage {
 public:
  virtual ~RecallStage() = default;
  virtual void RunJob(const JobRequest& job) = 0;
  // Recalls one queued stub.
  virtual void RecallFile(int worker_id, FileRequest& item) = 0;
};

// Where the data step of a migrating file sends its chunks, one request per chunk worker.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void UploadChunk(ChunkRequest& item) = 0;
};

// A move-on-modify request from the file-sharing server: handled, then forgotten (its entries
// in the running set).
class ModifyStage {
 public:
  virtual ~ModifyStage() = default;
  virtual void FileStatusChanged(TTLRequest& item) = 0;
};

// The per-file work of a shadow-volume flip.
class FlipStage {
 public:
  virtual ~FlipStage() = default;
  // Removes a stub of the shadow volume and its data; failures are logged where they happen.
  virtual void RemoveStub(PXTFileRequest& item) = 0;
  virtual void RenameFile(RenameFileEFL& item) = 0;
};

// The completion tracking of the directories of shadow-volume runs (migrate/dircompletion.h).
// The walk counts each directory request it queues, a directory worker registers it, and a
// run waits for the trackers to settle before it ends them. Its owner stops it.
class DirCompletion {
 public:
  virtual ~DirCompletion() = default;
  // Registers one directory's tracker and returns at once.
  virtual void DirProcessCompletion(DirProcessRequest& item) = 0;
  // Counts a directory request put on DirProcessWorkQ; its registration counts it off.
  virtual void DirRequestQueued() = 0;
  // Waits until every queued directory request has been registered and a whole pass over the
  // trackers, begun after this call, found nothing to do; or until `quit` closes.
  virtual void SettleDirTrackers(const base::StopSignal& quit) = 0;
  // Trackers registered and not yet ended.
  virtual std::size_t ActiveDirTrackers() = 0;
};

// The stages of one agent. A stage that a set-up leaves empty must get no work of its kind
// (calling it is a fault of the set-up, not a state of the agent).
struct Stages {
  std::shared_ptr<MigrationStage> migration;
  std::shared_ptr<RecallStage> recall;
  std::shared_ptr<ChunkSink> chunks;
  std::shared_ptr<ModifyStage> modify;
  std::shared_ptr<FlipStage> flip;
  // Stops with the last copy.
  std::shared_ptr<DirCompletion> dir_completion;
};

}  // namespace agents
