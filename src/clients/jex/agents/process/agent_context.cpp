#include "clients/jex/agents/process/agent_context.h"

#include "clients/jex/agents/flip/pxtStub.h"
#include "clients/jex/agents/migrate/dircompletion.h"
#include "clients/jex/agents/modify/ttl_running.h"

namespace agents {

RoadOps AgentStages() {
  RoadOps ops;
  ops.walk_dir = walkDir;
  ops.process_upload = ProcessUploadWorkRequest;
  ops.process_recall = ProcessRecallWorkRequest;
  ops.upload_chunk = UploadChunk;
  ops.file_status_v2 = goFileStatusHandlerV2;
  ops.remove_ttl_running = [](const TTLRequest& item) { RemoveTTLRunningForThisFile(item); };
  ops.dir_completion = std::make_shared<TrackerService>();
  ops.remove_pxt_stub = RemovePXTStubAndRelatedData;
  ops.rename_file_efl = RenameFileEFLFunc;
  ops.start_epoch = StartEpoch;
  ops.manage_epoch = ManageEpoch;
  ops.update_pxt_data = UpdatePXTData;
  return ops;
}

}  // namespace agents
