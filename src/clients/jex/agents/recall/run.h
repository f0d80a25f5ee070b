// agents/recall/run.h: the recall run, the recall side of a job (jobctl/stages.h).
//
// A job worker runs the whole run on its thread: it checks the volumes (primary mounted,
// secondary found and a wuq volume), walks the secondary's tree (migrate/walkDir.h), waits
// until every queued stub has been handled and reports the outcome (jobctl/jobrun.h).
#pragma once

#include <string>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

// Recalls, recall-all runs, recall estimates and bare collection requests (root: the
// primary's mount path) of the agent `env`.
void RecallFilesForVolumePath(AgentEnv& env, const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                              FileQueue* FileQ, AdditionalInfo extras);

// What a file worker does with one stub of a recall run of the agent `env` (recallitem.cpp).
void ProcessRecallWorkRequest(AgentEnv& env, int worker_id, FileRequest& item);

class RecallRun final : public RecallStage {
 public:
  // `env` outlives the run and every file of it.
  explicit RecallRun(AgentEnv& env) : env_(env) {}
  void RunJob(const JobRequest& job) override;
  void RecallFile(int worker_id, FileRequest& item) override;

 private:
  AgentEnv& env_;
};

}  // namespace agents
