// agents/migrate/walkDir.h: the tree walk of a run and the selection of its files.
//
// walkDir walks one directory and its sub-directories depth-first in name order,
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
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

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
  std::shared_ptr<base::WaitGroup> wg;        // the run's counter of queued files
  std::shared_ptr<DirProcessRequest> dirReq;  // shadow-volume migration: parent's request
  std::shared_ptr<StatusData> status;
  AdditionalInfo* extras = nullptr;
  std::uint64_t* estimateTotal = nullptr;     // estimate runs: sum of logical sizes
  DirCompletion* dirs = nullptr;              // shadow-volume migration: the directory tracking
};

void walkDir(const WalkInput& in);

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
                      const std::shared_ptr<DirProcessRequest>& parent, bool shadow, DirCompletion* dirs);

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
