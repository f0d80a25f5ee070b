/*
 * Builds this build's Stages for an agent context. Three small adapters turn the ChunkSink,
 * ModifyStage and FlipStage interfaces into calls of free functions that take the context, and
 * AgentStages puts them together with the migration and recall runs. Each stage keeps only a
 * reference to the context, so the context must outlive the Stages returned.
 */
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
  explicit ChunkUpload(AgentEnv& env) : env_(env) {}
  void UploadChunk(ChunkRequest& item) override { agents::UploadChunk(env_, item); }

 private:
  AgentEnv& env_;
};

class MoveOnModify final : public ModifyStage {
 public:
  explicit MoveOnModify(AgentEnv& env) : env_(env) {}
  // The status handler runs first, and only after it returns is this file's TTL running entry
  // removed.
  void FileStatusChanged(TTLRequest& item) override {
    goFileStatusHandlerV2(env_, item);
    RemoveTTLRunningForThisFile(env_, item);
  }

 private:
  AgentEnv& env_;
};

class FlipFiles final : public FlipStage {
 public:
  explicit FlipFiles(AgentEnv& env) : env_(env) {}
  // Failures are logged where they happen.
  void RemoveStub(PXTFileRequest& item) override {
    (void)RemovePXTStubAndRelatedData(env_.Clock(), item.File, item.RunID, item.Wg);
  }
  void RenameFile(RenameFileEFL& item) override { RenameFileEFLFunc(item); }

 private:
  AgentEnv& env_;
};

}  // namespace

Stages AgentStages(AgentEnv& env) {
  // The same TrackerService object goes to the migration run and is also set as dir_completion, so
  // both stages share it.
  auto dirs = std::make_shared<TrackerService>(env.Clock());
  return Stages{
      .migration = std::make_shared<MigrationRun>(env, dirs),
      .recall = std::make_shared<RecallRun>(env),
      .chunks = std::make_shared<ChunkUpload>(env),
      .modify = std::make_shared<MoveOnModify>(env),
      .flip = std::make_shared<FlipFiles>(env),
      .dir_completion = dirs,
  };
}

}  // namespace agents
