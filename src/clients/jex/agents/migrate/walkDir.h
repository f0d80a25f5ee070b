// agents/migrate/walkDir.h: the tree walk of a run and the selection of its files.
//
// walkDir (road.h) walks one directory and its sub-directories depth-first in name order,
// uploads each directory's metadata in a migration, and queues every selected file on FileQ
// (or adds its size to an estimate). With a directory pool, each sub-directory found goes on
// the walk's pending list, which the job worker and idle directory workers (all but one of
// them, at most 63 per walk) take directories from; the walk returns once the list is empty
// and the last of them is done. Without a pool it walks on its own thread, each
// sub-directory's tree in the place of its name. Before each directory and file it
// asks IsJobValid and stops once the run failed, paused, stopped (or the agent shuts down) or
// its volume went offline; so does each helper. In a shadow-volume migration it also reports
// each directory to the completion tracking (dircompletion.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct Dirents {
  std::shared_ptr<DirProcessRequest> request;  // shadow-volume migration only
  std::vector<DirEntry> entries;               // in name order
};
// A directory's entries and, in a migration, its uploaded metadata. An error that says the
// metadata service was unreachable (IsMetadataUnreachable) pauses the run.
base::Result<Dirents> dirents(const RunKey& run, const std::string& dir, const std::string& other_root,
                              const std::string& root, recallType kind, bool two_pass,
                      const std::shared_ptr<DirProcessRequest>& parent, bool shadow);

bool IsPathSpecialDirectoryOrDuplicateWithNoFiles(const std::string& root, const std::string& path);
bool IsSpecialFile(const std::string& path);

struct Selection {
  bool selected = false;
  std::uint64_t size = 0;
  base::Error err;
};
Selection IsPathMatchingMigrationCriteria(const policyrules::Policy& policy, const std::string& folder,
                                          const std::string& path, const std::string& name);
Selection IsPathMatchingRecallCriteria(const policyrules::Policy& policy, const std::string& folder,
                                       const std::string& path, const std::string& name);

// Asks the journal whether a directory of a shadow-volume run is already done (1).
base::Result<int> GetIsPXTProcessed(const std::string& folder_id);

}  // namespace agents
