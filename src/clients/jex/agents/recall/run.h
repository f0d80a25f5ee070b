// agents/recall/run.h: the recall run, the recall side of a job (jobctl/stages.h).
//
// A job worker runs the whole run on its thread: it checks the volumes (primary mounted,
// secondary found and a wuq volume), walks the secondary's tree (migrate/walkDir.h), waits
// until every queued stub has been handled and reports the outcome (jobctl/jobrun.h).
#pragma once

#include <string>

#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

// Recalls, recall-all runs, recall estimates and bare collection requests (root: the
// primary's mount path).
void RecallFilesForVolumePath(const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                              FileQueue* FileQ, AdditionalInfo extras);

// What a file worker does with one stub of a recall run (recallitem.cpp).
void ProcessRecallWorkRequest(int worker_id, FileRequest& item);

class RecallRun final : public RecallStage {
 public:
  void RunJob(const JobRequest& job) override;
  void RecallFile(int worker_id, FileRequest& item) override;
};

}  // namespace agents
