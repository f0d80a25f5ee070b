// agents/migrate/walkDir.h: the migration's walk of a run and the selection of its files.
//
// walkDir walks one directory of the primary (or the shadow volume) and its sub-directories
// with the run's tree walk (jobctl/treewalk.h), uploads each directory's metadata in a
// migration, and queues every selected file on FileQ (or adds its size to an estimate). In a
// shadow-volume migration it also reports each directory to the completion tracking
// (dircompletion.h) and skips what the journal or the secondary says is done.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/treewalk.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

// The walk of a migration or a migration estimate.
class MigrationWalk final : public TreeWalk {
 public:
  explicit MigrationWalk(const WalkInput& in);
  std::optional<WalkFrame> OpenDir(const std::string& dir, const std::shared_ptr<DirProcessRequest>& parent) override;
  base::Result<Selection> Select(const WalkFrame& f, const std::string& path, const std::string& name) override;
  // A file of a shadow-volume run in progress is left when it is on the secondary already.
  bool Wanted(const WalkFrame& f, const std::string& path) override;

 private:
  bool shadow_ = false;
  bool shadow_migration_ = false;
  bool two_pass_ = false;
};

// Walks in.dir and below as a migration (MigrationWalk).
void walkDir(const WalkInput& in);

struct Dirents {
  std::shared_ptr<DirProcessRequest> request;  // shadow-volume migration only
  std::vector<DirEntry> entries;               // in name order
};
// A directory's entries and, in a migration, its uploaded metadata. An error that says the
// metadata service was unreachable (IsMetadataUnreachable) pauses the run.
base::Result<Dirents> dirents(base::Clock& clock, const RunKey& run, const std::string& dir, const std::string& other_root,
                              const std::string& root, recallType kind, bool two_pass,
                      const std::shared_ptr<DirProcessRequest>& parent, bool shadow, DirCompletion* dirs);

base::Result<Selection> IsPathMatchingMigrationCriteria(const policyrules::Policy& policy, const std::string& folder,
                                                        const std::string& path, const std::string& name);

// Asks the journal whether a directory of a shadow-volume run is already done (1).
base::Result<int> GetIsPXTProcessed(const std::string& folder_id);

}  // namespace agents
