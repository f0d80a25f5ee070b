// agents/migrate/run.h: the migration run, the migration side of a job (jobctl/stages.h).
//
// A job worker runs the whole run on its thread: it checks the volumes (primary mounted,
// secondary found and a wuq volume), opens an epoch for a shadow-volume run, walks the tree
// (walkDir.h), waits until every queued file has been handled and reports the outcome
// (jobctl/jobrun.h).
#pragma once

#include <memory>
#include <string>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

// Migrations and migration estimates (root: the primary's mount path, or the shadow volume's)
// of the agent `env`. `dirs` tracks the directories of a shadow-volume run (null: no such run
// is given).
void MigrateFilesForVolumePath(AgentEnv& env, const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                               FileQueue* FileQ, AdditionalInfo extras, DirCompletion* dirs);

class MigrationRun final : public MigrationStage {
 public:
  // `env` outlives the run and every file of it.
  MigrationRun(AgentEnv& env, std::shared_ptr<DirCompletion> dirs);
  void RunJob(const JobRequest& job) override;
  bool MigrateFile(int worker_id, FileRequest& item) override;

 private:
  AgentEnv& env_;
  std::shared_ptr<DirCompletion> dirs_;
};

}  // namespace agents
