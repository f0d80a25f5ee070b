/*
 * Selects the stubs of a recall from the secondary. A file's selection record is read first; equal
 * physical and logical sizes leave it unselected, and anything else goes to the policy. RecallWalk
 * plugs into the tree walk: OpenDir lists a directory, Select decides each entry by the run's
 * kind, and OwnsTemporary claims leftover temporary stubs. WalkForRecall runs one such walk from
 * in.dir.
 */
#include "clients/jex/agents/recall/walk.h"

#include "shared/qlog/qlog.h"

namespace agents {

base::Result<Selection> IsPathMatchingRecallCriteria(const policyrules::Policy& policy, const std::string& folder,
                                                     const std::string& path, const std::string& name) {
  auto read = ReadSelectionRecord("IsPathMatchingRecallCriteria", path);
  // A record that cannot be read is an error for this path, not a plain non-selection.
  if (!read) return base::Fail(read.error());
  const Yvk_kbpstat_v1& rec = *read;
  // Equal sizes give an empty Selection, not an error, and the policy is never consulted.
  if (rec.Vkx_size_physical == rec.Vkx_size_logical) {
    qlog::Errorf(
        "IsPathMatchingMigrationCriteria for file %s: Logical size and physical size for file match, will not be "
        "recalled\n",
        path);
    return Selection{};
  }
  return EvaluateSelection("IsPathMatchingRecallCriteria", policy, folder, name, rec);
}

// The walked volume is the secondary; the run's validity is that of its primary.
RecallWalk::RecallWalk(const WalkInput& in) : TreeWalk(in, in.vol.secondary, "recall") {}

std::optional<WalkFrame> RecallWalk::OpenDir(const std::string& dir, const std::shared_ptr<DirProcessRequest>&) {
  const WalkInput& in = In();
  LogOpen(dir);
  auto entries = ListDir(dir, in.root);
  if (!entries) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job failed with error %v\n", dir, entries.error());
    // A directory that cannot be listed marks the whole run failed; the walk skips it.
    if (in.status) MarkStatusAsFailed(*in.status, "failed");
    return std::nullopt;
  }
  // An empty directory gives no frame and is not a failure.
  if (entries->empty()) return std::nullopt;
  return WalkFrame{.dir = dir, .folder = WalkFolder(in.root, dir),
                   .entries = std::move(*entries)};
}

base::Result<Selection> RecallWalk::Select(const WalkFrame& f, const std::string& path, const std::string& name) {
  // Recall and estimate runs go by the policy, recall-all selects every file, and any other kind
  // selects nothing.
  switch (Kind()) {
    case RecallTypeRecall:
    case RecallTypeEstimateRecall: return IsPathMatchingRecallCriteria(*In().policy, f.folder, path, name);
    case RecallTypeRecallAll: return Selection{.selected = true};
    default: return Selection{};
  }
}

bool RecallWalk::OwnsTemporary(const std::string& path) const {
  // Estimates never claim a temporary stub, so they leave it in place.
  return (Kind() == RecallTypeRecall || Kind() == RecallTypeRecallAll) &&
         TemporaryFormOf(path) == TemporaryForm::kAgentStub;
}

void WalkForRecall(const WalkInput& in) {
  RecallWalk walk(in);
  RunTreeWalk(walk);
}

}  // namespace agents
