// agents/jobctl/road.h: the operations that the job runs and the pool workers hand their work to.
//
// Each operation below is owned by a stage of the agent in a room above this one (the tree
// walk, per-file migration and recall, chunk upload, move-on-modify, directory completion,
// the shadow-volume flip and epochs). The job control
// never calls them by name: the entry hands it the table (process/agent_context.h,
// AgentStages) before any worker starts, and tests hand it theirs. Until a stage is part of
// the build, its entry is a stand-in that logs "... not available in this build" at error
// level and makes the run fail where it can: nothing is ever reported as done that was not
// done. A stage that lands deletes its stand-in and puts its function in AgentStages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "base/rpc/records.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The inputs of one walk (one call per directory; the recursion passes them down).
struct WalkInput {
  std::string volume;       // bare name of the walked volume
  RunKey run;
  std::string root;         // the walk root, no trailing "/": the run's source (FileRequest.SourceRoot)
  std::string otherRoot;    // the run's destination (FileRequest.DestRoot): migration: secondary mount + "/";
                            // recall: primary mount
  const policyrules::Policy* policy = nullptr;
  std::string dir;          // the directory to walk now
  std::vector<std::string> excludes;
  FileQueue* FileQ = nullptr;
  std::shared_ptr<WaitCounter> wg;            // the run's counter of queued files
  std::shared_ptr<DirProcessRequest> dirReq;  // shadow-volume migration: parent's request
  std::shared_ptr<StatusData> status;
  AdditionalInfo* extras = nullptr;
  std::uint64_t* estimateTotal = nullptr;     // estimate runs: sum of logical sizes
};

// The stage operations (names as the rest of the agent knows them), defined in their rooms.
void walkDir(const WalkInput& in);
bool ProcessUploadWorkRequest(int worker_id, FileRequest& item);
void ProcessRecallWorkRequest(int worker_id, FileRequest& item);
void UploadChunk(ChunkRequest& item);
void goFileStatusHandlerV2(TTLRequest& item);
void RemoveTTLRunningForThisFile(const TTLRequest& item);
base::Error RemovePXTStubAndRelatedData(const std::string& file, std::uint64_t run_id,
                                        std::shared_ptr<WaitCounter> wg);
void RenameFileEFLFunc(RenameFileEFL& item);
base::Result<std::string> StartEpoch(const std::string& shadow_volume);
void ManageEpoch(const std::string& shadow_volume, const std::string& epoch);
base::Error UpdatePXTData(const std::string& tier_id, const AdditionalInfo& extras);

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

// The table the callers go through. The stages still to come start as their stand-ins; the
// others are empty until the table is handed over (calling an empty one is a fault of the
// set-up, not a state of the agent).
struct RoadOps {
  std::function<void(const WalkInput&)> walk_dir;
  std::function<bool(int, FileRequest&)> process_upload;
  std::function<void(int, FileRequest&)> process_recall;
  std::function<void(ChunkRequest&)> upload_chunk;
  std::function<void(TTLRequest&)> file_status_v2;
  // Forgets a finished move-on-modify request (its entries in the running set).
  std::function<void(const TTLRequest&)> remove_ttl_running;
  // The directory completion tracking; the table owns it, and it stops with the last copy.
  std::shared_ptr<DirCompletion> dir_completion;
  std::function<base::Error(const std::string&, std::uint64_t, std::shared_ptr<WaitCounter>)> remove_pxt_stub;
  std::function<void(RenameFileEFL&)> rename_file_efl;
  std::function<base::Result<std::string>(const std::string&)> start_epoch;
  std::function<void(const std::string&, const std::string&)> manage_epoch;
  std::function<base::Error(const std::string&, const AdditionalInfo&)> update_pxt_data;
};

// The table of the installed agent context (agent_env.h). Replace it only before the threads
// that use it start (the entry, tests).
RoadOps& Road();

}  // namespace agents
