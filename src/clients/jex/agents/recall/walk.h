// agents/recall/walk.h: the recall's walk of a run and the selection of its stubs.
//
// RecallWalk walks one directory of the secondary and its sub-directories with the run's tree
// walk (jobctl/treewalk.h) and queues every selected stub on FileQ (or adds its size to an
// estimate): by the policy in a recall, every file in a recall-all run, none in a bare
// collection request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "clients/jex/agents/jobctl/treewalk.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

class RecallWalk final : public TreeWalk {
 public:
  explicit RecallWalk(const WalkInput& in);
  std::optional<WalkFrame> OpenDir(const std::string& dir, const std::shared_ptr<DirProcessRequest>& parent) override;
  base::Result<Selection> Select(const WalkFrame& f, const std::string& path, const std::string& name) override;
  // The agent's own temporary stubs: the recall of one removes what a killed run left.
  bool OwnsTemporary(const std::string& path) const override;
};

// Walks in.dir and below as a recall (RecallWalk).
void WalkForRecall(const WalkInput& in);

base::Result<Selection> IsPathMatchingRecallCriteria(const policyrules::Policy& policy, const std::string& folder,
                                                     const std::string& path, const std::string& name);

}  // namespace agents
