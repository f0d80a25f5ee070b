#include "clients/jex/agents/process/agent_context.h"

#include "clients/jex/agents/flip/metadata.h"
#include "clients/jex/agents/flip/pxtStub.h"
#include "clients/jex/agents/migrate/dircompletion.h"
#include "clients/jex/agents/migrate/run.h"
#include "clients/jex/agents/migrate/upload.h"
#include "clients/jex/agents/modify/move_on_modify.h"
#include "clients/jex/agents/modify/ttl_running.h"
#include "clients/jex/agents/recall/run.h"

namespace agents {
namespace {

class ChunkUpload final : public ChunkSink {
 public:
  void UploadChunk(ChunkRequest& item) override { agents::UploadChunk(item); }
};

class MoveOnModify final : public ModifyStage {
 public:
  void FileStatusChanged(TTLRequest& item) override {
    goFileStatusHandlerV2(item);
    RemoveTTLRunningForThisFile(item);
  }
};

class FlipFiles final : public FlipStage {
 public:
  // Failures are logged where they happen.
  void RemoveStub(PXTFileRequest& item) override { (void)RemovePXTStubAndRelatedData(item.File, item.RunID, item.Wg); }
  void RenameFile(RenameFileEFL& item) override { RenameFileEFLFunc(item); }
};

}  // namespace

Stages AgentStages() {
  auto dirs = std::make_shared<TrackerService>();
  return Stages{
      .migration = std::make_shared<MigrationRun>(dirs),
      .recall = std::make_shared<RecallRun>(),
      .chunks = std::make_shared<ChunkUpload>(),
      .modify = std::make_shared<MoveOnModify>(),
      .flip = std::make_shared<FlipFiles>(),
      .dir_completion = dirs,
  };
}

}  // namespace agents
