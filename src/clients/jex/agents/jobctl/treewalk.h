// agents/jobctl/treewalk.h: the tree walk of a run, shared by the migration's walk
// (migrate/walkDir.h) and the recall's (recall/walk.h), which say what happens at each
// directory and file.
//
// RunTreeWalk walks one directory and its sub-directories depth-first in name order. With a
// directory pool, each sub-directory found goes on the walk's pending list, which the job
// worker and idle directory workers (all but one of them, at most 63 per walk) take
// directories from; the walk returns once the list is empty and the last of them is done.
// Without a pool it walks on its own thread, each sub-directory's tree in the place of its
// name. Before each directory and file it asks IsJobValid and stops once the run failed,
// paused, stopped (or the agent shuts down) or its volume went offline; so does each helper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

class AgentEnv;

// The inputs of one walk.
struct WalkInput {
  ResolvedVolume vol;       // the run's volumes, as the run resolved them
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
  AgentEnv* env = nullptr;                    // the agent of the run: its flags, clock, directory workers
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of `dir` in name order (logged as the walk has always logged its listings, with
// `root` as the volume).
base::Result<std::vector<DirEntry>> ListDir(const std::string& dir, const std::string& root);

// The folder of `dir` below the walk root `root` as the policy names it: "/" + the rest.
std::string WalkFolder(const std::string& root, const std::string& dir);

bool IsPathSpecialDirectoryOrDuplicateWithNoFiles(const std::string& root, const std::string& path);
bool IsSpecialFile(const std::string& path);

// Whether a file is selected by the run's policy, and its logical size.
struct Selection {
  bool selected = false;
  std::uint64_t size = 0;
};
// The file's velmark.kbpstat record; a failure is logged under `prefix`.
base::Result<Yvk_kbpstat_v1> ReadSelectionRecord(const char* prefix, const std::string& path);
// The policy's verdict on a file of record `rec`; a failure is logged under `prefix`.
base::Result<Selection> EvaluateSelection(const char* prefix, const policyrules::Policy& policy,
                                          const std::string& folder, const std::string& name,
                                          const Yvk_kbpstat_v1& rec);

// One open directory of a walk.
struct WalkFrame {
  std::string dir{};
  std::string folder{};                          // "/" + dir below the root, for the policy
  std::shared_ptr<DirProcessRequest> request{};  // shadow-volume migration only
  std::vector<DirEntry> entries{};
  std::size_t next = 0;
};

// What one walk does at its directories and files. Its methods are called from every thread
// of the walk at once.
//
// A temporary file (IsVolumeTemporary) is skipped unless the walk OwnsTemporary. A file that
// is not special is selected (Select; a failure is logged with `side`, the walk
// goes on), counted in an estimate run, or else, if Wanted, queued on the run's FileQ.
class TreeWalk {
 public:
  // `walked`: the bare name of the walked volume, which the queued files carry; `side`: the
  // run's side in the log lines, "migration" or "recall".
  TreeWalk(const WalkInput& in, std::string walked, const char* side);
  virtual ~TreeWalk() = default;
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Reads `dir` and does what comes before its entries; no frame when the walk of `dir` ends
  // here.
  virtual std::optional<WalkFrame> OpenDir(const std::string& dir,
                                           const std::shared_ptr<DirProcessRequest>& parent) = 0;
  // Whether the run's policy selects the file `path` (named `name`) of `f`.
  virtual base::Result<Selection> Select(const WalkFrame& f, const std::string& path, const std::string& name) = 0;
  // A selected file of a run that is no estimate, before it is queued: false leaves it out.
  virtual bool Wanted(const WalkFrame& f, const std::string& path);
  // Whether the walk's per-file step takes a temporary file (IsVolumeTemporary) as its own to
  // deal with; every other temporary is skipped, never taken for a user's file or a stub.
  virtual bool OwnsTemporary(const std::string& path) const;

  const WalkInput& In() const { return in_; }
  recallType Kind() const { return in_.extras ? in_.extras->PolicyType : RecallTypeNone; }
  // Whether the run goes on (IsJobValid of the primary volume and the run).
  bool Valid() const;
  // Tells the directory's completion tracking (shadow-volume migration) about an entry.
  static void Report(const WalkFrame& f, const char* msg);
  // One file of `f` that is not special, as the class comment says. False once the run is no
  // longer valid.
  bool VisitFile(const WalkFrame& f, const std::string& path, const std::string& name);

 protected:
  // The line that starts each directory.
  void LogOpen(const std::string& dir) const;

 private:
  const WalkInput& in_;
  const std::string walked_;
  const char* const side_;
};

// Walks walk.In().dir and below, from walk.In().dirReq.
void RunTreeWalk(TreeWalk& walk);

}  // namespace agents
